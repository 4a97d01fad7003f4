// SPDX-License-Identifier: GPL-3.0-or-later
#include "RetryPolicy.h"

#include <QDateTime>
#include <QTest>

#include <limits>

using Failure = RetryPolicy::Failure;
using Waits = QList<int>;
using Bytes = QList<qint64>;

class RetryPolicyTest : public QObject
{
    Q_OBJECT

private slots:
    void tellsPassingFailures_data();
    void tellsPassingFailures();
    void tellsPassingStatuses_data();
    void tellsPassingStatuses();
    void readsRetryAfter_data();
    void readsRetryAfter();
    void waitsBeforeEachRetry_data();
    void waitsBeforeEachRetry();
    void boundsSilence_data();
    void boundsSilence();
};

void RetryPolicyTest::tellsPassingFailures_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<bool>("passes");

    QTest::newRow("connection refused") << Failure::ConnectionRefused << true;
    QTest::newRow("connection reset") << Failure::ConnectionBroken << true;
    QTest::newRow("closed without an answer") << Failure::NoAnswer << true;
    QTest::newRow("body cut short") << Failure::BodyCutShort << true;
    QTest::newRow("HTTP/2 stream error") << Failure::Http2Stream << true;
    QTest::newRow("stall") << Failure::Stall << true;
    QTest::newRow("anything else") << Failure::Other << false;
}

void RetryPolicyTest::tellsPassingFailures()
{
    QFETCH(Failure, failure);
    QFETCH(bool, passes);

    QCOMPARE(RetryPolicy::passes(failure), passes);
}

void RetryPolicyTest::tellsPassingStatuses_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("passes");

    for (int status : { 408, 429, 500, 502, 503, 504 })
        QTest::addRow("%d", status) << status << true;
    for (int status : { 200, 206, 301, 400, 401, 403, 404, 410, 416, 501, 505 })
        QTest::addRow("%d", status) << status << false;
}

void RetryPolicyTest::tellsPassingStatuses()
{
    QFETCH(int, status);
    QFETCH(bool, passes);

    QCOMPARE(RetryPolicy::passesStatus(status), passes);
}

void RetryPolicyTest::readsRetryAfter_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("waitMs");

    QTest::newRow("seconds") << QByteArray("1") << 1000;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("two minutes") << QByteArray("120") << 120000;
    QTest::newRow("far too long is held at a day") << QByteArray("99999999999999999") << 24 * 3600 * 1000;
    QTest::newRow("beyond 64 bits, held at a day too") << QByteArray(40, '9') << 24 * 3600 * 1000;
    QTest::newRow("negative") << QByteArray("-1") << -1;
    QTest::newRow("fraction") << QByteArray("1.5") << -1;
    QTest::newRow("words") << QByteArray("soon") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
    // The clock of the test stands at 12:00:00 UTC on 1 March 2024.
    QTest::newRow("date 10 s ahead") << QByteArray("Fri, 01 Mar 2024 12:00:10 +0000") << 10000;
    QTest::newRow("date in another zone") << QByteArray("Fri, 01 Mar 2024 13:00:05 +0100") << 5000;
    QTest::newRow("date in the past") << QByteArray("Fri, 01 Mar 2024 11:00:00 +0000") << 0;
    QTest::newRow("date a year ahead is held at a day")
        << QByteArray("Sat, 01 Mar 2025 12:00:00 +0000") << 24 * 3600 * 1000;
    QTest::newRow("HTTP date 10 s ahead") << QByteArray("Fri, 01 Mar 2024 12:00:10 GMT") << 10000;
    QTest::newRow("HTTP date in the past") << QByteArray("Fri, 01 Mar 2024 11:59:00 GMT") << 0;
    QTest::newRow("not quite a date") << QByteArray("Fri, 32 Mar 2024 12:00:00 +0000") << -1;
}

void RetryPolicyTest::readsRetryAfter()
{
    QFETCH(QByteArray, value);
    QFETCH(int, waitMs);

    const QDateTime now(QDate(2024, 3, 1), QTime(12, 0), Qt::UTC);
    QCOMPARE(RetryPolicy::retryAfterMs(value, now), waitMs);
}

void RetryPolicyTest::waitsBeforeEachRetry_data()
{
    QTest::addColumn<int>("retries");
    // One failed attempt after another: the bytes it brought and the Retry-After of its answer.
    QTest::addColumn<Bytes>("brought");
    QTest::addColumn<Waits>("retryAfterMs");
    QTest::addColumn<Waits>("waitsMs"); // -1: the transfer fails
    QTest::addColumn<int>("firstDelayMs");

    constexpr qint64 mebibyte = RetryPolicy::progressBytes;
    QTest::newRow("no retries") << 0 << Bytes { 0 } << Waits { -1 } << Waits { -1 } << 100;
    QTest::newRow("waits double until the retries are spent")
        << 3 << Bytes { 0, 0, 0, 0 } << Waits { -1, -1, -1, -1 } << Waits { 100, 200, 400, -1 } << 100;
    QTest::newRow("doubling stops after sixteen")
        << 20 << Bytes(19, 0) << Waits(19, -1)
        << Waits { 100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200, 102400, 204800, 409600, 819200, 1638400,
               3276800, 6553600, 6553600, 6553600 }
        << 100;
    QTest::newRow("Retry-After replaces the wait")
        << 3 << Bytes { 0, 0, 0 } << Waits { 1000, -1, 0 } << Waits { 1000, 200, 0 } << 100;
    QTest::newRow("Retry-After at the longest honoured")
        << 1 << Bytes { 0 } << Waits { 30000 } << Waits { 30000 } << 100;
    QTest::newRow("Retry-After longer ends the retries") << 5 << Bytes { 0 } << Waits { 30001 } << Waits { -1 } << 100;
    QTest::newRow("Retry-After does not outlast the retries")
        << 1 << Bytes { 0, 0 } << Waits { 1000, 1000 } << Waits { 1000, -1 } << 100;
    QTest::newRow("an attempt that brought 1 MiB starts the count again")
        << 1 << Bytes { 0, mebibyte, mebibyte, 0 } << Waits { -1, -1, -1, -1 } << Waits { 100, 100, 100, -1 } << 100;
    QTest::newRow("a byte less does not")
        << 1 << Bytes { 0, mebibyte - 1 } << Waits { -1, -1 } << Waits { 100, -1 } << 100;
    constexpr int day = 24 * 3600 * 1000;
    QTest::newRow("a long first delay doubled is held at a day")
        << 20 << Bytes(18, 0) << Waits(18, -1)
        << Waits { 60000, 120000, 240000, 480000, 960000, 1920000, 3840000, 7680000, 15360000, 30720000, 61440000, day,
               day, day, day, day, day, day }
        << 60000;
}

void RetryPolicyTest::waitsBeforeEachRetry()
{
    QFETCH(int, retries);
    QFETCH(Bytes, brought);
    QFETCH(Waits, retryAfterMs);
    QFETCH(Waits, waitsMs);

    QFETCH(int, firstDelayMs);

    RetryPolicy policy;
    policy.setRetries(retries);
    Waits waits;
    for (qsizetype attempt = 0; attempt < brought.size(); ++attempt)
        waits.append(policy.waitBeforeRetryMs(brought.at(attempt), retryAfterMs.at(attempt), firstDelayMs));
    QCOMPARE(waits, waitsMs);
}

void RetryPolicyTest::boundsSilence_data()
{
    QTest::addColumn<qint64>("silentForMs");
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<bool>("endsInTime");

    // With a stall time of 30 s and a limit of 90 s.
    QTest::newRow("first stall, first wait") << 30000LL << 1000 << true;
    QTest::newRow("second stall, second wait: could end at 93 s") << 61000LL << 2000 << false;
    QTest::newRow("nothing heard yet") << 0LL << 16000 << true;
    QTest::newRow("ends at the limit") << 30000LL << 30000 << true;
    QTest::newRow("a millisecond past it") << 30001LL << 30000 << false;
    QTest::newRow("a clock far off does not wrap") << std::numeric_limits<qint64>::max() << 1000 << false;
}

void RetryPolicyTest::boundsSilence()
{
    QFETCH(qint64, silentForMs);
    QFETCH(int, waitMs);
    QFETCH(bool, endsInTime);

    QCOMPARE(RetryPolicy::retryEndsInTime(silentForMs, waitMs, 30000, 90000), endsInTime);
}

QTEST_GUILESS_MAIN(RetryPolicyTest)
#include "RetryPolicy_test.moc"
