// SPDX-License-Identifier: GPL-3.0-or-later
#include "HttpTransfer.h"
#include "TestContent.h"
#include "TestHttpServer.h"
#include "TransferFixture.h"
#include "TransferSession.h"
#include "WorkingDirectory.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using Error = HttpTransfer::Error;
using Fault = TestHttpServer::Fault;

namespace {

const QByteArray content = numbered(200 * 1024);
const QByteArray etag = "\"v1-200k\"";

// One download of /file into the file "file" of a fresh working directory, with retries.
struct Download
{
    Download(TransferSession *session, int retries)
        : transfer(session)
    {
        transfer.setRetries(retries);
    }
    QByteArray saved() const { return directory.read(QStringLiteral("file")); }

    WorkingDirectory directory;
    QFile file { QStringLiteral("file") };
    HttpTransfer transfer;
};

} // namespace

// Transient failures retried, the bytes already received kept, and what is never retried.
class TransferRetryTest : public TransferTest
{
    Q_OBJECT

private slots:
    void retriesTransientFailures_data();
    void retriesTransientFailures();
    void refusedConnectionIsRetried();
    void serverIgnoringRangeStartsOver();
    void busyAnswerToRangeKeepsBytes_data();
    void busyAnswerToRangeKeepsBytes();
    void misplacedRangeFails();
    void honoursShortRetryAfter_data();
    void honoursShortRetryAfter();
    void abortDuringWaitEndsAtOnce();
    void silentServerIsToldInTime();
    void fileStandingStillIsToldInTime_data();
    void fileStandingStillIsToldInTime();
    void attemptsThatBringBytesStartTheCountAgain();
    void knownContentResumesWithoutValidator();
    void errorPageIsTheAnswerWhenStatusesPass_data();
    void errorPageIsTheAnswerWhenStatusesPass();

private:
    // Runs the download to its end, statuses other than 2xx failing it.
    void fetch(Download &download);
    // The same; how long it took, in milliseconds.
    qint64 timedFetch(Download &download);
};

void TransferRetryTest::fetch(Download &download)
{
    HttpTransfer &transfer = download.transfer;
    QFile &file = download.file;
    QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
    transfer.setFailOnHttpError(true);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/file"), &file);
    QVERIFY(done.wait(20000));
    // done() is posted to the event loop: a second one would be among the events posted since.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(done.size(), 1);
    file.close();
}

qint64 TransferRetryTest::timedFetch(Download &download)
{
    QElapsedTimer clock;
    clock.start();
    fetch(download);
    return clock.elapsed();
}

void TransferRetryTest::retriesTransientFailures_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("faultyRequests");
    QTest::addColumn<bool>("validator");
    QTest::addColumn<Error>("error");
    QTest::addColumn<int>("attempts");
    // Where the second request asks the body from: 0 for the whole body, -1 for either.
    QTest::addColumn<qint64>("secondFrom");

    const qint64 half = content.size() / 2;
    for (int status : { 408, 429, 500, 502, 503, 504 }) {
        QTest::addRow("%d once, then whole", status) << Fault::Status << status << 1 << true << Error::None << 2 << 0LL;
        QTest::addRow("%d always, retries spent", status)
            << Fault::Status << status << -1 << true << Error::HttpStatus << 6 << 0LL;
    }
    QTest::newRow("404 is not retried") << Fault::Status << 404 << -1 << true << Error::HttpStatus << 1 << 0LL;
    QTest::newRow("403 is not retried") << Fault::Status << 403 << -1 << true << Error::HttpStatus << 1 << 0LL;
    // A reset may take with it bytes the client had not read yet: where the retry starts varies.
    QTest::newRow("reset mid-body") << Fault::DropMidBody << 200 << 1 << true << Error::None << 2 << -1LL;
    QTest::newRow("reset mid-body, no validator: whole again")
        << Fault::DropMidBody << 200 << 1 << false << Error::None << 2 << 0LL;
    QTest::newRow("reset mid-body always, retries spent")
        << Fault::DropMidBody << 200 << -1 << false << Error::Network << 6 << 0LL;
    QTest::newRow("body cut short, resumed") << Fault::ShortBody << 200 << 1 << true << Error::None << 2 << half;
    QTest::newRow("stall, resumed") << Fault::Stall << 200 << 1 << true << Error::None << 2 << half;
    QTest::newRow("stall always, retries spent") << Fault::Stall << 200 << -1 << true << Error::TimedOut << 6 << half;
    QTest::newRow("closed without answer")
        << Fault::CloseWithoutResponse << 200 << 2 << true << Error::None << 3 << 0LL;
    // A server that breaks its own framing is not having a bad moment.
    QTest::newRow("two lengths are not retried")
        << Fault::DuplicateContentLength << 200 << -1 << true << Error::Protocol << 1 << 0LL;
}

void TransferRetryTest::retriesTransientFailures()
{
    QFETCH(Fault, fault);
    QFETCH(int, status);
    QFETCH(int, faultyRequests);
    QFETCH(bool, validator);
    QFETCH(Error, error);
    QFETCH(int, attempts);
    QFETCH(qint64, secondFrom);

    TestHttpServer::Route route;
    route.body = content;
    route.status = status;
    route.fault = fault;
    route.faultyRequests = faultyRequests;
    route.ranges = true;
    if (validator)
        route.etag = etag;
    m_server.setRoute("/file", route);
    if (fault == Fault::Stall)
        m_session.setStallTimeoutMs(300);

    Download download(&m_session, 5);
    HttpTransfer &transfer = download.transfer;
    QVector<QByteArray> ranges;
    QObject rowOnly;
    connect(&m_server, &TestHttpServer::requestReceived, &rowOnly,
        [&] { ranges.append(m_server.lastRequestHeader("Range")); });
    fetch(download);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(transfer.error(), error);
    QCOMPARE(m_server.hits("/file"), attempts);
    QCOMPARE(transfer.attempts(), attempts);
    QCOMPARE(ranges.first(), QByteArray());
    if (attempts > 1 && secondFrom >= 0)
        QCOMPARE(ranges.at(1), secondFrom > 0 ? "bytes=" + QByteArray::number(secondFrom) + '-' : QByteArray());
    if (error == Error::None)
        QCOMPARE(download.saved(), content);
    else if (error == Error::HttpStatus)
        QCOMPARE(download.saved(), QByteArray()); // no error page taken for the file
}

void TransferRetryTest::refusedConnectionIsRetried()
{
    // A port that was just free: nothing listens there.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();

    Download download(&m_session, 3);
    HttpTransfer &transfer = download.transfer;
    QVERIFY(download.file.open(QIODevice::ReadWrite));
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(QStringLiteral("http://127.0.0.1:%1/file").arg(port), &download.file);
    QVERIFY(done.wait(10000));
    QCOMPARE(transfer.error(), Error::Network);
    QCOMPARE(transfer.attempts(), 4);
}

void TransferRetryTest::serverIgnoringRangeStartsOver()
{
    TestHttpServer::Route route;
    route.body = content;
    route.fault = Fault::DropMidBody;
    route.faultyRequests = 1;
    route.etag = etag; // a validator, but no ranges
    m_server.setRoute("/file", route);

    Download download(&m_session, 2);
    HttpTransfer &transfer = download.transfer;
    fetch(download);
    QCOMPARE(transfer.error(), Error::None);
    QCOMPARE(m_server.lastRequestHeader("Range"), QByteArray("bytes=" + QByteArray::number(content.size() / 2) + '-'));
    QCOMPARE(m_server.lastRequestHeader("If-Range"), etag);
    // The whole body once, not the first half twice.
    QCOMPARE(download.saved(), content);
}

void TransferRetryTest::busyAnswerToRangeKeepsBytes_data()
{
    QTest::addColumn<int>("status");

    for (int status : { 429, 500, 503 })
        QTest::addRow("%d", status) << status;
}

// The body is cut short; the request for the rest is answered by a busy server; the next one
// asks for the same rest again, the bytes received before kept.
void TransferRetryTest::busyAnswerToRangeKeepsBytes()
{
    QFETCH(int, status);

    TestHttpServer::Route route;
    route.body = content;
    route.fault = Fault::ShortBody;
    route.faultyRequests = 1;
    route.etag = etag;
    route.ranges = true;
    m_server.setRoute("/file", route);
    QList<QByteArray> ranges;
    QObject rowOnly;
    connect(&m_server, &TestHttpServer::requestReceived, &rowOnly, [&] {
        ranges.append(m_server.lastRequestHeader("Range"));
        if (m_server.hits("/file") != 2)
            return;
        TestHttpServer::Route busy = route;
        busy.fault = Fault::Status;
        busy.status = status;
        busy.faultyRequests = 2;
        m_server.setRoute("/file", busy);
    });

    Download download(&m_session, 5);
    fetch(download);
    QCOMPARE(download.transfer.error(), Error::None);
    const QByteArray rest = "bytes=" + QByteArray::number(content.size() / 2) + '-';
    QCOMPARE(ranges, QList<QByteArray>({ QByteArray(), rest, rest }));
    QVERIFY(download.saved() == content);
}

void TransferRetryTest::misplacedRangeFails()
{
    TestHttpServer::Route route;
    route.body = content;
    route.fault = Fault::DropMidBody;
    route.etag = etag;
    route.ranges = true;
    m_server.setRoute("/file", route);
    QObject testOnly;
    connect(&m_server, &TestHttpServer::requestReceived, &testOnly, [&] {
        if (m_server.hits("/file") < 2)
            return;
        TestHttpServer::Route misplaced = route;
        misplaced.fault = Fault::MisplacedRange;
        m_server.setRoute("/file", misplaced);
    });

    Download download(&m_session, 5);
    HttpTransfer &transfer = download.transfer;
    fetch(download);
    QCOMPARE(transfer.error(), Error::Protocol);
    QVERIFY2(transfer.errorString().contains(QLatin1String("part")), qPrintable(transfer.errorString()));
    QCOMPARE(m_server.hits("/file"), 2); // not a passing fault: no third attempt
}

void TransferRetryTest::honoursShortRetryAfter_data()
{
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<Error>("error");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("leastMs");

    QTest::newRow("1 s, honoured") << QByteArray("1") << Error::None << 2 << 900;
    QTest::newRow("2 min, too long: fails now") << QByteArray("120") << Error::HttpStatus << 1 << 0;
    const QByteArray inTwoMinutes
        = QLocale::c()
              .toString(QDateTime::currentDateTimeUtc().addSecs(120), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
              .toLatin1();
    QTest::newRow("date 2 min ahead, too long: fails now") << inTwoMinutes << Error::HttpStatus << 1 << 0;
    QTest::newRow("unreadable: the usual wait") << QByteArray("soon") << Error::None << 2 << 0;
}

void TransferRetryTest::honoursShortRetryAfter()
{
    QFETCH(QByteArray, retryAfter);
    QFETCH(Error, error);
    QFETCH(int, attempts);
    QFETCH(int, leastMs);

    TestHttpServer::Route route;
    route.body = content;
    route.status = 503;
    route.fault = Fault::Status;
    route.faultyRequests = 1;
    route.extraHeaders = { { "Retry-After", retryAfter } };
    m_server.setRoute("/file", route);

    Download download(&m_session, 5);
    HttpTransfer &transfer = download.transfer;
    const qint64 elapsedMs = timedFetch(download);
    QCOMPARE(transfer.error(), error);
    QCOMPARE(m_server.hits("/file"), attempts);
    QVERIFY2(elapsedMs >= leastMs, qPrintable(QString::number(elapsedMs)));
}

void TransferRetryTest::abortDuringWaitEndsAtOnce()
{
    // A wait of a minute, and a silence limit that leaves room for it however slow the machine:
    // the transfer must be waiting when it is aborted.
    m_session.setFirstRetryDelayMs(60000);
    m_session.setSilenceLimitMs(10 * 60000);
    TestHttpServer::Route route;
    route.status = 503;
    route.fault = Fault::Status;
    m_server.setRoute("/file", route);

    Download download(&m_session, 5);
    HttpTransfer &transfer = download.transfer;
    QVERIFY(download.file.open(QIODevice::ReadWrite));
    transfer.setFailOnHttpError(true);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/file"), &download.file);
    // The 503 and its empty body come in one piece: once its status is in, the wait has begun.
    QTRY_COMPARE(transfer.httpStatus(), 503);
    QVERIFY(done.isEmpty());

    QElapsedTimer clock;
    clock.start();
    transfer.abort();
    QVERIFY(done.wait(1000));
    QVERIFY(clock.elapsed() < 1000);
    QCOMPARE(transfer.error(), Error::Aborted);
    QCOMPARE(m_server.hits("/file"), 1);
}

// A server that stops sending mid-file, and sends nothing to the retries either, is told within
// the silence limit of its last byte, the stall detection left as it is. The times are the
// defaults (30 s stall, 1 s first wait, 90 s limit) a hundred times shorter.
void TransferRetryTest::silentServerIsToldInTime()
{
    m_session.setStallTimeoutMs(TransferSession::defaultStallTimeoutMs / 100);
    m_session.setFirstRetryDelayMs(TransferSession::defaultFirstRetryDelayMs / 100);
    m_session.setSilenceLimitMs(TransferSession::defaultSilenceLimitMs / 100);
    TestHttpServer::Route route;
    route.body = content;
    route.fault = Fault::Stall;
    route.etag = etag;
    route.ranges = true;
    m_server.setRoute("/file", route);
    QObject testOnly;
    connect(&m_server, &TestHttpServer::requestReceived, &testOnly, [&] {
        if (m_server.hits("/file") < 2)
            return;
        TestHttpServer::Route silent = route;
        silent.dropAfter = 0;
        m_server.setRoute("/file", silent);
    });

    Download download(&m_session, 5);
    HttpTransfer &transfer = download.transfer;
    QElapsedTimer sinceLastByte;
    qint64 silentMs = -1;
    connect(&transfer, &HttpTransfer::dataReadProgress, &testOnly, [&] { sinceLastByte.start(); });
    connect(&transfer, &HttpTransfer::done, &testOnly, [&] { silentMs = sinceLastByte.elapsed(); });
    fetch(download);

    QCOMPARE(transfer.error(), Error::TimedOut);
    QVERIFY2(transfer.errorString().contains(QLatin1String("sent nothing")), qPrintable(transfer.errorString()));
    // Stalls at 30 and 61 s; a third attempt could end at 93 s: none is made, retries left or not.
    QCOMPARE(transfer.attempts(), 2);
    QVERIFY(sinceLastByte.isValid());
    QVERIFY2(silentMs >= 2 * m_session.stallTimeoutMs() && silentMs <= TransferSession::defaultSilenceLimitMs / 100,
        QByteArray::number(silentMs).constData());
}

void TransferRetryTest::fileStandingStillIsToldInTime_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("10 bytes, then silence, at every attempt") << Fault::Stall;
    QTest::newRow("a trickle at every attempt") << Fault::Trickle;
}

// A file whose furthest byte stands still is told within the silence limit of the first request,
// whatever each attempt brings before its stall: a few bytes, or a trickle below the floor. The
// times are the defaults ten times shorter (libcurl counts a trickle's time in whole seconds).
void TransferRetryTest::fileStandingStillIsToldInTime()
{
    QFETCH(Fault, fault);
    m_session.setStallTimeoutMs(TransferSession::defaultStallTimeoutMs / 10);
    m_session.setFirstRetryDelayMs(TransferSession::defaultFirstRetryDelayMs / 10);
    m_session.setSilenceLimitMs(TransferSession::defaultSilenceLimitMs / 10);
    TestHttpServer::Route route;
    route.body = content;
    route.fault = fault;
    route.dropAfter = 10;
    route.trickleChunk = 1;
    route.trickleIntervalMs = 100; // 10 bytes a second, under the floor of 16
    route.etag = etag;
    route.ranges = true;
    m_server.setRoute("/file", route);

    Download download(&m_session, 5);
    HttpTransfer &transfer = download.transfer;
    const qint64 elapsedMs = timedFetch(download);

    QCOMPARE(transfer.error(), Error::TimedOut);
    QVERIFY2(transfer.errorString().contains(QLatin1String("sent nothing new")), qPrintable(transfer.errorString()));
    // Two stalls and the wait between them; a third attempt could end past the limit. Retries were left.
    QCOMPARE(transfer.attempts(), 2);
    // Told within 100 s of the start at full scale (about 61 s); the five retries would take 210 s.
    QVERIFY2(elapsedMs <= 100000 / 10, QByteArray::number(elapsedMs).constData());
}

void TransferRetryTest::attemptsThatBringBytesStartTheCountAgain()
{
    // Every answer ends after 1.5 MiB: four attempts bring the file with one retry allowed.
    const QByteArray large = numbered(6 << 20);
    TestHttpServer::Route route;
    route.body = large;
    route.fault = Fault::ShortBody;
    route.dropAfter = 3 << 19;
    route.etag = etag;
    route.ranges = true;
    m_server.setRoute("/file", route);

    Download download(&m_session, 1);
    HttpTransfer &transfer = download.transfer;
    fetch(download);
    QCOMPARE(transfer.error(), Error::None);
    QCOMPARE(m_server.hits("/file"), 4);
    QVERIFY(download.saved() == large);
}

void TransferRetryTest::knownContentResumesWithoutValidator()
{
    // No validator, but the checksum file vouches for the content: the rest is asked for, and the
    // whole is checked at the end.
    TestHttpServer::Route route;
    route.body = content;
    route.fault = Fault::DropMidBody;
    route.faultyRequests = 1;
    route.ranges = true;
    m_server.setRoute("/file", route);

    Download download(&m_session, 2);
    HttpTransfer &transfer = download.transfer;
    transfer.setExpectedContent(content.size(), sha256Of(content));
    fetch(download);
    QCOMPARE(transfer.error(), Error::None);
    QCOMPARE(m_server.hits("/file"), 2);
    QCOMPARE(m_server.lastRequestHeader("If-Range"), QByteArray());
    QCOMPARE(m_server.lastRequestHeader("Range"), QByteArray("bytes=" + QByteArray::number(content.size() / 2) + '-'));
    QCOMPARE(download.saved(), content);
}

void TransferRetryTest::errorPageIsTheAnswerWhenStatusesPass_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("attempts");

    // The manifest's way: an error page is its body at once; only the connection is retried.
    QTest::newRow("503 page, one request") << Fault::Status << 503 << 1;
    QTest::newRow("500 page, one request") << Fault::Status << 500 << 1;
    QTest::newRow("reset, then whole") << Fault::DropMidBody << 200 << 2;
    QTest::newRow("closed without answer, then whole") << Fault::CloseWithoutResponse << 200 << 2;
}

void TransferRetryTest::errorPageIsTheAnswerWhenStatusesPass()
{
    QFETCH(Fault, fault);
    QFETCH(int, status);
    QFETCH(int, attempts);

    TestHttpServer::Route route;
    route.body = content;
    route.status = status;
    route.fault = fault;
    route.faultyRequests = 1;
    m_server.setRoute("/file", route);

    Download download(&m_session, 2);
    HttpTransfer &transfer = download.transfer;
    QVERIFY(download.file.open(QIODevice::WriteOnly));
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/file"), &download.file);
    QVERIFY(done.wait(10000));
    download.file.close();
    QCOMPARE(transfer.error(), Error::None);
    QCOMPARE(transfer.httpStatus(), status);
    QCOMPARE(m_server.hits("/file"), attempts);
    QVERIFY(download.saved() == content);
}

QTEST_GUILESS_MAIN(TransferRetryTest)
#include "TransferRetry_test.moc"
