// SPDX-License-Identifier: GPL-3.0-or-later
#include "HttpTransfer.h"
#include "TestHttpServer.h"
#include "TransferSession.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QTest>

using Fault = TestHttpServer::Fault;
using Error = HttpTransfer::Error;

class HttpTransferTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void buildsRequestUrl_data();
    void buildsRequestUrl();
    void sendsEncodedPathOnTheWire_data();
    void sendsEncodedPathOnTheWire();
    void endsEachTransfer_data();
    void endsEachTransfer();
    void reportsProgressWithTotal();
    void abortIsTellable();
    void stallTimesOut();
    void refusedWriteFailsTransfer();
    void failWithoutRequestEndsLater();

private:
    TestHttpServer m_server;
    TransferSession m_session;
};

void HttpTransferTest::initTestCase()
{
    QVERIFY(m_server.listen());
}

void HttpTransferTest::buildsRequestUrl_data()
{
    QTest::addColumn<QString>("urlText");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("encodedPath");

    QTest::newRow("plain") << QStringLiteral("http://jeu.example/Fichiers_jeu/maj.txt") << QStringLiteral("http") << -1
                           << QByteArray("/Fichiers_jeu/maj.txt");
    QTest::newRow("https in mixed case") << QStringLiteral("HtTpS://jeu.example/a") << QStringLiteral("https") << -1
                                         << QByteArray("/a");
    QTest::newRow("explicit port") << QStringLiteral("https://jeu.example:8443/a") << QStringLiteral("https") << 8443
                                   << QByteArray("/a");
    QTest::newRow("other scheme is plain http")
        << QStringLiteral("ftp://jeu.example/a") << QStringLiteral("http") << -1 << QByteArray("/a");
    QTest::newRow("blank") << QStringLiteral("http://h/Vellamoria/mon fichier.txt") << QStringLiteral("http") << -1
                           << QByteArray("/Vellamoria/mon%20fichier.txt");
    QTest::newRow("Latin-1 e acute as UTF-8") << QStringLiteral("http://h/caf") + QChar(0xe9) + QStringLiteral(".txt")
                                              << QStringLiteral("http") << -1 << QByteArray("/caf%C3%A9.txt");
    QTest::newRow("question mark cuts the request")
        << QStringLiteral("http://h/a?b.txt") << QStringLiteral("http") << -1 << QByteArray("/a");
    QTest::newRow("number sign cuts the request")
        << QStringLiteral("http://h/a#b.txt") << QStringLiteral("http") << -1 << QByteArray("/a");
    QTest::newRow("sub-delimiters stay") << QStringLiteral("http://h/!$&'()*+,;=:@/x") << QStringLiteral("http") << -1
                                         << QByteArray("/!$&'()*+,;=:@/x");
    QTest::newRow("other characters are encoded")
        << QStringLiteral("http://h/a[b]{c}\"d<e>^`|") << QStringLiteral("http") << -1
        << QByteArray("/a%5Bb%5D%7Bc%7D%22d%3Ce%3E%5E%60%7C");
    QTest::newRow("lone percent") << QStringLiteral("http://h/100%.txt") << QStringLiteral("http") << -1
                                  << QByteArray("/100%25.txt");
}

void HttpTransferTest::buildsRequestUrl()
{
    QFETCH(QString, urlText);
    QFETCH(QString, scheme);
    QFETCH(int, port);
    QFETCH(QByteArray, encodedPath);

    const QUrl url = HttpTransfer::requestUrl(urlText);
    QCOMPARE(url.scheme(), scheme);
    QCOMPARE(url.port(), port);
    QCOMPARE(url.path(QUrl::FullyEncoded).toLatin1(), encodedPath);
    QVERIFY(!url.hasQuery());
    QVERIFY(!url.hasFragment());
}

void HttpTransferTest::sendsEncodedPathOnTheWire_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("blank") << QStringLiteral("mon fichier.txt") << QByteArray("/Vellamoria/mon%20fichier.txt");
    QTest::newRow("e acute") << QStringLiteral("caf") + QChar(0xe9) << QByteArray("/Vellamoria/caf%C3%A9");
    QTest::newRow("query not sent") << QStringLiteral("a?x=1") << QByteArray("/Vellamoria/a");
    QTest::newRow("sub-delimiters") << QStringLiteral("a+b,c;d=e@f:g") << QByteArray("/Vellamoria/a+b,c;d=e@f:g");
}

void HttpTransferTest::sendsEncodedPathOnTheWire()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, target);

    m_server.clear();
    m_server.setFile(target, "contenu");
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer transfer(&m_session);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/Vellamoria/") + name, &body);
    QVERIFY(done.wait());
    QCOMPARE(m_server.requests(), QList<QByteArray> { target });
    QCOMPARE(done.first().first().toBool(), false);
    QCOMPARE(body.data(), QByteArray("contenu"));
}

void HttpTransferTest::endsEachTransfer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("failOnHttpError");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("wholeBody");

    const auto row = [](const char *name, int status, Fault fault, bool failOnHttpError, bool failed, Error error,
                         bool wholeBody) {
        QTest::newRow(name) << status << int(fault) << failOnHttpError << failed << int(error) << wholeBody;
    };
    row("ok", 200, Fault::None, true, false, Error::None, true);
    row("404 body kept by default", 404, Fault::Status, false, false, Error::None, true);
    row("404 fails when asked", 404, Fault::Status, true, true, Error::HttpStatus, true);
    row("500 fails when asked", 500, Fault::Status, true, true, Error::HttpStatus, true);
    row("chunked body", 200, Fault::Chunked, true, false, Error::None, true);
    row("trickle", 200, Fault::Trickle, true, false, Error::None, true);
    row("redirect is followed", 200, Fault::Redirect, true, false, Error::None, true);
    row("reset mid-body", 200, Fault::DropMidBody, true, true, Error::Network, false);
    row("reset mid-body even when statuses pass", 200, Fault::DropMidBody, false, true, Error::Network, false);
    row("body shorter than announced", 200, Fault::ShortBody, true, true, Error::Network, false);
    row("closed without response", 200, Fault::CloseWithoutResponse, true, true, Error::Network, false);
}

void HttpTransferTest::endsEachTransfer()
{
    QFETCH(int, status);
    QFETCH(int, fault);
    QFETCH(bool, failOnHttpError);
    QFETCH(bool, failed);
    QFETCH(int, error);
    QFETCH(bool, wholeBody);

    QByteArray content;
    for (int i = 0; i < 5000; ++i)
        content += QByteArray::number(i) + ' ';

    m_server.clear();
    TestHttpServer::Route route;
    route.status = status;
    route.body = content;
    route.fault = Fault(fault);
    route.trickleChunk = 4096;
    route.trickleIntervalMs = 1;
    if (route.fault == Fault::Redirect) {
        route.location = "/elsewhere";
        m_server.setFile("/elsewhere", content);
    }
    m_server.setRoute("/file", route);

    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer transfer(&m_session);
    transfer.setFailOnHttpError(failOnHttpError);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/file"), &body);
    QVERIFY(done.wait());
    QTest::qWait(20); // a second done() would arrive meanwhile
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.first().first().toBool(), failed);
    QCOMPARE(int(transfer.error()), error);
    QCOMPARE(body.data() == content, wholeBody);
}

void HttpTransferTest::reportsProgressWithTotal()
{
    m_server.clear();
    const QByteArray content(300000, 'x');
    m_server.setFile("/sized", content);
    TestHttpServer::Route chunked;
    chunked.body = content;
    chunked.fault = Fault::Chunked;
    m_server.setRoute("/unsized", chunked);

    for (const QByteArray &path : { QByteArray("/sized"), QByteArray("/unsized") }) {
        QBuffer body;
        body.open(QIODevice::WriteOnly);
        HttpTransfer transfer(&m_session);
        QSignalSpy progress(&transfer, &HttpTransfer::dataReadProgress);
        QSignalSpy done(&transfer, &HttpTransfer::done);
        transfer.get(m_server.baseUrl() + QString::fromLatin1(path), &body);
        QVERIFY(done.wait());
        QVERIFY(!progress.isEmpty());
        const qint64 expectedTotal = path == "/sized" ? content.size() : 0;
        qint64 previous = 0;
        for (const QList<QVariant> &report : std::as_const(progress)) {
            QVERIFY(report.at(0).toLongLong() > previous);
            previous = report.at(0).toLongLong();
            QCOMPARE(report.at(1).toLongLong(), expectedTotal);
        }
        QCOMPARE(previous, qint64(content.size()));
    }
}

void HttpTransferTest::abortIsTellable()
{
    m_server.clear();
    TestHttpServer::Route stall;
    stall.body = QByteArray(100000, 'x');
    stall.fault = Fault::Stall;
    m_server.setRoute("/stall", stall);

    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer transfer(&m_session);
    QSignalSpy progress(&transfer, &HttpTransfer::dataReadProgress);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/stall"), &body);
    QVERIFY(progress.wait());
    transfer.abort();
    QTRY_COMPARE(done.size(), 1);
    QCOMPARE(done.first().first().toBool(), true);
    QCOMPARE(transfer.error(), Error::Aborted);
}

void HttpTransferTest::stallTimesOut()
{
    m_server.clear();
    TestHttpServer::Route stall;
    stall.body = QByteArray(100000, 'x');
    stall.fault = Fault::Stall;
    m_server.setRoute("/stall", stall);

    QCOMPARE(m_session.stallTimeoutMs(), TransferSession::defaultStallTimeoutMs);
    m_session.setStallTimeoutMs(300);
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer transfer(&m_session);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/stall"), &body);
    const bool ended = done.wait(5000);
    m_session.setStallTimeoutMs(TransferSession::defaultStallTimeoutMs);
    QVERIFY(ended);
    QCOMPARE(done.first().first().toBool(), true);
    QCOMPARE(transfer.error(), Error::TimedOut);
}

void HttpTransferTest::refusedWriteFailsTransfer()
{
    m_server.clear();
    m_server.setFile("/file", QByteArray(1000, 'x'));
    QBuffer closed; // never opened: every write is refused
    HttpTransfer transfer(&m_session);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/file"), &closed);
    QVERIFY(done.wait());
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.first().first().toBool(), true);
    QCOMPARE(transfer.error(), Error::LocalWrite);
}

void HttpTransferTest::failWithoutRequestEndsLater()
{
    m_server.clear();
    HttpTransfer transfer(&m_session);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.failWithoutRequest(Error::LocalOpen);
    QCOMPARE(done.size(), 0); // not before the caller has connected to it
    QVERIFY(done.wait());
    QCOMPARE(done.first().first().toBool(), true);
    QCOMPARE(transfer.error(), Error::LocalOpen);
    QVERIFY(m_server.requests().isEmpty());
}

QTEST_GUILESS_MAIN(HttpTransferTest)
#include "HttpTransfer_test.moc"
