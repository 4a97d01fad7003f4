// SPDX-License-Identifier: GPL-3.0-or-later
// The rate limit as update-game's --limit-rate takes it, and the reads of the session that holds it.
#include "RateText.h"
#include "TransferSession.h"

#include <QTest>

#include <limits>
#include <optional>

using Rate = std::optional<qint64>;

class RateLimitTest : public QObject
{
    Q_OBJECT

private slots:
    void parsesAsCurl_data();
    void parsesAsCurl();
    void readsAFewMillisecondsAtOnce_data();
    void readsAFewMillisecondsAtOnce();
};

void RateLimitTest::parsesAsCurl_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Rate>("rate");

    constexpr qint64 max = std::numeric_limits<qint64>::max();
    QTest::newRow("bytes") << QStringLiteral("1500") << Rate(1500);
    QTest::newRow("leading zeros") << QStringLiteral("007") << Rate(7);
    QTest::newRow("K") << QStringLiteral("500K") << Rate(500 * 1024);
    QTest::newRow("k") << QStringLiteral("500k") << Rate(500 * 1024);
    QTest::newRow("M") << QStringLiteral("2M") << Rate(2 << 20);
    QTest::newRow("g") << QStringLiteral("1g") << Rate(qint64(1) << 30);
    QTest::newRow("largest plain") << QStringLiteral("9223372036854775807") << Rate(max);
    QTest::newRow("largest in G") << QStringLiteral("8589934591G") << Rate((max >> 30) << 30);
    QTest::newRow("one past the largest") << QStringLiteral("9223372036854775808") << Rate();
    QTest::newRow("G beyond 63 bits") << QStringLiteral("8589934592G") << Rate();
    QTest::newRow("far beyond") << QStringLiteral("99999999999999999999999M") << Rate();
    QTest::newRow("zero") << QStringLiteral("0") << Rate();
    QTest::newRow("zero K") << QStringLiteral("0K") << Rate();
    QTest::newRow("negative") << QStringLiteral("-5") << Rate();
    QTest::newRow("plus sign") << QStringLiteral("+5") << Rate();
    QTest::newRow("empty") << QString() << Rate();
    QTest::newRow("unit alone") << QStringLiteral("K") << Rate();
    QTest::newRow("other unit") << QStringLiteral("5T") << Rate();
    QTest::newRow("two units") << QStringLiteral("5KK") << Rate();
    QTest::newRow("decimal") << QStringLiteral("1.5M") << Rate();
    QTest::newRow("blank") << QStringLiteral(" 5") << Rate();
    QTest::newRow("other digits") << QStringLiteral("\u0665") << Rate();
}

void RateLimitTest::parsesAsCurl()
{
    QFETCH(QString, text);
    QFETCH(Rate, rate);
    QCOMPARE(RateText::parse(text), rate);
}

void RateLimitTest::readsAFewMillisecondsAtOnce_data()
{
    QTest::addColumn<qint64>("rateLimit");
    QTest::addColumn<long>("bufferSize");

    constexpr long wanted = 512L * 1024;
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    QTest::newRow("no limit") << qint64(0) << wanted;
    QTest::newRow("slow: libcurl's smallest") << qint64(1000) << 16L * 1024;
    QTest::newRow("1 MiB/s: 50 ms") << (qint64(1) << 20) << long((qint64(1) << 20) * 50 / 1000);
    QTest::newRow("fast: what the transfer wants") << (qint64(1) << 30) << wanted;
    QTest::newRow("largest --limit-rate") << max << wanted;
    QTest::newRow("where 50 times overflows") << max / 50 + 1 << wanted;
    QTest::newRow("largest in G") << ((max >> 30) << 30) << wanted;
}

void RateLimitTest::readsAFewMillisecondsAtOnce()
{
    QFETCH(qint64, rateLimit);
    QFETCH(long, bufferSize);
    QCOMPARE(TransferSession::receiveBufferSize(rateLimit, 512L * 1024), bufferSize);
}

QTEST_GUILESS_MAIN(RateLimitTest)
#include "RateLimit_test.moc"
