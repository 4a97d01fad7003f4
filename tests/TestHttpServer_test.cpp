// SPDX-License-Identifier: GPL-3.0-or-later
// The test server checked through the same client the launcher uses, so other tests can rely on
// what each fault looks like from the client's side.
#include "TestHttpServer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

namespace {

// What the client saw of one exchange, kept after the reply is gone. The defaults describe an
// exchange with no answer: status 0 and an empty body.
struct Fetched
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    bool lengthAnnounced = false;
    // Counting these signals shows whether a body came in pieces, which the joined bytes in body
    // cannot tell.
    int arrivals = 0; // readyRead signals; downloadProgress is rate-limited by Qt, so not used here
    QUrl finalUrl;
};

// Sends one GET and runs the event loop until the reply finishes or ten seconds pass. After a
// timeout it only warns and returns what has arrived so far, so it is the caller's comparisons
// that fail the test.
Fetched fetch(QNetworkAccessManager &manager, const QUrl &url)
{
    Fetched fetched;
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    // The lambda captures locals by reference, which holds because the reply is deleted before
    // this function returns.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        fetched.body += reply->readAll();
        ++fetched.arrivals;
    });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(10000))
        qWarning("no answer from the test server");
    // Takes whatever was still buffered when the reply finished; it does not count as an arrival.
    fetched.body += reply->readAll();
    fetched.error = reply->error();
    // With no response at all the attribute is an invalid variant, which converts to 0.
    fetched.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    fetched.lengthAnnounced = reply->hasRawHeader("Content-Length");
    // After a followed redirect this is the address of the target, not the one asked for.
    fetched.finalUrl = reply->url();
    delete reply;
    return fetched;
}

// Repeats the alphabet, so a lost or shifted piece shows up in a comparison: byte 0 is 'a', byte
// 26 is 'a' again and byte 2000 is 'y' (2000 % 26 = 24).
QByteArray patternBody(int size)
{
    // The bytes start out undefined, so the loop has to write each one.
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = char('a' + i % 26);
    return body;
}

} // namespace

class TestHttpServerTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void faultsAsTheClientSeesThem_data();
    void faultsAsTheClientSeesThem();
    void stalledBodyWaitsUntilTheClientAborts();
    void matchesRawPathWithoutQueryAndRecordsTargets();
    void keepsOneConnectionAcrossRequests();
    void readsPipelinedAndFragmentedRequests();

private:
    TestHttpServer *m_server = nullptr;
};

// Qt Test runs this before each test function and each data row, so request lists, hit counts and
// connection counts start afresh every time.
void TestHttpServerTest::init()
{
    m_server = new TestHttpServer;
    QVERIFY(m_server->listen());
}

void TestHttpServerTest::cleanup()
{
    delete m_server;
    m_server = nullptr;
}

void TestHttpServerTest::faultsAsTheClientSeesThem_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<TestHttpServer::Fault>("fault");
    QTest::addColumn<int>("routeStatus");
    QTest::addColumn<QNetworkReply::NetworkError>("expectedError");
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<QByteArray>("expectedBody"); // checked as a prefix when partial is set
    QTest::addColumn<bool>("partial");
    QTest::addColumn<bool>("lengthAnnounced");

    using Fault = TestHttpServer::Fault;
    // Must be the same pattern and size as the route body built in faultsAsTheClientSeesThem(),
    // since the expected bodies are taken from it.
    const QByteArray body = patternBody(4000);
    // The rows that cut the body expect half of it. The test leaves dropAfter unset, so this
    // relies on the server's default cut for a body of 4000 bytes.
    const QByteArray half = body.left(2000);

    QTest::newRow("whole file") << QByteArray("/f") << Fault::None << 200 << QNetworkReply::NoError << 200 << body
                                << false << true;
    QTest::newRow("error status keeps its body") << QByteArray("/f") << Fault::Status << 500
                                                 << QNetworkReply::InternalServerError << 500 << body << false << true;
    // The route exists only at /f, so its status of 200 plays no part here; the 404 comes from the
    // server itself.
    QTest::newRow("unknown path") << QByteArray("/missing") << Fault::None << 200 << QNetworkReply::ContentNotFoundError
                                  << 404 << QByteArray("<html><head><title>404 Not Found</title></head>") << true
                                  << true;
    // A reset can discard bytes the client has not read yet, so the body is only compared as a
    // prefix. The short body row has to deliver exactly 2000 bytes.
    QTest::newRow("reset mid body") << QByteArray("/f") << Fault::DropMidBody << 200
                                    << QNetworkReply::RemoteHostClosedError << 200 << half << true << true;
    QTest::newRow("short body") << QByteArray("/f") << Fault::ShortBody << 200 << QNetworkReply::RemoteHostClosedError
                                << 200 << half << false << true;
    // Chunked framing carries no Content-Length, hence the last column is false although the body
    // is whole.
    QTest::newRow("chunked") << QByteArray("/f") << Fault::Chunked << 200 << QNetworkReply::NoError << 200 << body
                             << false << false;
    QTest::newRow("trickle") << QByteArray("/f") << Fault::Trickle << 200 << QNetworkReply::NoError << 200 << body
                             << false << true;
    QTest::newRow("redirect") << QByteArray("/f") << Fault::Redirect << 200 << QNetworkReply::NoError << 200
                              << QByteArray("target body") << false << true;
    QTest::newRow("close without response")
        << QByteArray("/f") << Fault::CloseWithoutResponse << 200 << QNetworkReply::RemoteHostClosedError << 0
        << QByteArray() << false << false;
}

void TestHttpServerTest::faultsAsTheClientSeesThem()
{
    QFETCH(QByteArray, path);
    QFETCH(TestHttpServer::Fault, fault);
    QFETCH(int, routeStatus);
    QFETCH(QNetworkReply::NetworkError, expectedError);
    QFETCH(int, expectedStatus);
    QFETCH(QByteArray, expectedBody);
    QFETCH(bool, partial);
    QFETCH(bool, lengthAnnounced);

    // One route serves all the rows: the redirect and trickle settings are filled in whatever the
    // fault, and the row supplies only the status and the fault.
    TestHttpServer::Route route;
    route.status = routeStatus;
    route.body = patternBody(4000);
    route.fault = fault;
    route.location = "/target";
    route.trickleChunk = 1000;
    route.trickleIntervalMs = 20;
    m_server->setRoute("/f", route);
    m_server->setFile("/target", "target body");

    // A new manager for each row, so no pooled connection carries over from the row before.
    QNetworkAccessManager manager;
    const Fetched fetched = fetch(manager, m_server->url(path));

    // Under load, the toolkit's client may see the reset before it has read the body and then
    // report no error at all: the server's fault shows as a body cut short all the same.
    if (fault == TestHttpServer::Fault::DropMidBody && fetched.error == QNetworkReply::NoError)
        QVERIFY2(fetched.body.size() < route.body.size(), QByteArray::number(fetched.body.size()).constData());
    else
        QCOMPARE(fetched.error, expectedError);
    QCOMPARE(fetched.status, expectedStatus);
    // The prefix may run either way: a reset can leave fewer bytes than the expected 2000, while
    // the 404 page goes on after the expected opening.
    if (partial)
        QVERIFY2(expectedBody.startsWith(fetched.body) || fetched.body.startsWith(expectedBody),
            fetched.body.left(80).constData());
    else
        QCOMPARE(fetched.body, expectedBody);
    // Without a response there are no headers to check.
    if (expectedStatus != 0)
        QCOMPARE(fetched.lengthAnnounced, lengthAnnounced);

    // Trickle sends 4000 bytes as four pieces of 1000, but the client may see several at once, so
    // only two arrivals are required.
    if (fault == TestHttpServer::Fault::Trickle || fault == TestHttpServer::Fault::Chunked)
        QVERIFY2(fetched.arrivals >= 2, QByteArray::number(fetched.arrivals).constData());
    if (fault == TestHttpServer::Fault::Redirect) {
        // Qt 6.4 sometimes sends the redirecting request twice, so only the target is counted.
        QCOMPARE(fetched.finalUrl, m_server->url("/target"));
        QCOMPARE(m_server->requests().last(), QByteArray("/target"));
        QCOMPARE(m_server->hits("/target"), 1);
    }
}

void TestHttpServerTest::stalledBodyWaitsUntilTheClientAborts()
{
    TestHttpServer::Route route;
    route.body = patternBody(4000);
    route.fault = TestHttpServer::Fault::Stall;
    // The server sends 1000 of the 4000 bytes and then goes quiet with the connection open.
    route.dropAfter = 1000;
    m_server->setRoute("/stall", route);

    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(m_server->url("/stall")));
    QByteArray received;
    connect(reply, &QNetworkReply::readyRead, reply, [&] { received += reply->readAll(); });
    QTRY_COMPARE(received, route.body.left(1000));
    // The full length is announced although only a quarter has come, so the client has reason to
    // keep waiting.
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(4000));
    QVERIFY(!reply->isFinished());
    QCOMPARE(m_server->openConnections(), 1);

    // abort() finishes the reply at once, so the error can be read on the next line. The server
    // learns of the closed connection later, through the event loop, hence the retried comparison.
    reply->abort();
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    QTRY_COMPARE(m_server->openConnections(), 0);
    delete reply;
}

void TestHttpServerTest::matchesRawPathWithoutQueryAndRecordsTargets()
{
    // The route is registered in the percent-encoded form that travels on the wire, without the
    // query.
    m_server->setFile("/Fichiers_jeu/Vellamoria/caf%C3%A9%20bleu.txt", "accented");

    QNetworkAccessManager manager;
    // QUrl encodes the accent as UTF-8 (%C3%A9) and the space as %20 when the request is sent.
    const QUrl url(m_server->baseUrl() + QStringLiteral("/Fichiers_jeu/Vellamoria/café bleu.txt?v=2"));
    const Fetched fetched = fetch(manager, url);

    QCOMPARE(fetched.error, QNetworkReply::NoError);
    QCOMPARE(fetched.body, QByteArray("accented"));
    // Recorded targets keep the query, whereas hits() below counts by the path alone.
    QCOMPARE(m_server->requests(), QList<QByteArray> { "/Fichiers_jeu/Vellamoria/caf%C3%A9%20bleu.txt?v=2" });
    QCOMPARE(m_server->requestLines().value(0),
        QByteArray("GET /Fichiers_jeu/Vellamoria/caf%C3%A9%20bleu.txt?v=2 HTTP/1.1"));
    QCOMPARE(m_server->hits("/Fichiers_jeu/Vellamoria/caf%C3%A9%20bleu.txt"), 1);
    QCOMPARE(m_server->lastRequestHeader("host"), QByteArray("127.0.0.1:") + QByteArray::number(m_server->port()));
}

// The client can reuse a connection only if it can tell where each response ends, so a trickled
// body and a 404 are placed between two plain files.
void TestHttpServerTest::keepsOneConnectionAcrossRequests()
{
    TestHttpServer::Route trickled;
    trickled.body = patternBody(3000);
    trickled.fault = TestHttpServer::Fault::Trickle;
    trickled.trickleIntervalMs = 1;
    m_server->setRoute("/slow", trickled);
    m_server->setFile("/a", "first");
    TestHttpServer::Route missing;
    missing.status = 404;
    missing.body = "no such file";
    m_server->setRoute("/gone", missing);

    // Connections are pooled per manager, so all four requests must share this one. They also run
    // one after another, because parallel requests could open more connections.
    QNetworkAccessManager manager;
    QCOMPARE(fetch(manager, m_server->url("/a")).body, QByteArray("first"));
    QCOMPARE(fetch(manager, m_server->url("/slow")).body, trickled.body);
    QCOMPARE(fetch(manager, m_server->url("/gone")).status, 404);
    QCOMPARE(fetch(manager, m_server->url("/a")).body, QByteArray("first"));
    QCOMPARE(m_server->connectionsAccepted(), 1);
}

void TestHttpServerTest::readsPipelinedAndFragmentedRequests()
{
    m_server->setFile("/a", "alpha");
    m_server->setFile("/b", "bravo");

    // A raw socket, because the network manager gives no control over how requests are split
    // across writes.
    QTcpSocket socket;
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, m_server->port());
    QVERIFY(socket.waitForConnected(5000));

    // Two whole requests (the second with a body to skip) and the start of a third, in one write.
    socket.write("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"
                 "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
                 "GET /a HT");
    // Two answers are due, and the unfinished "GET /a HT" must not be recorded yet.
    QTRY_COMPARE(received.count("HTTP/1.1 200 OK"), 2);
    QCOMPARE(m_server->requests(), QList<QByteArray>({ "/a", "/b" }));

    // Completes the request line to "GET /a HTTP/1.1". Asking for close makes the server end the
    // connection, which tells the test that everything has arrived.
    socket.write("TP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(m_server->requests(), QList<QByteArray>({ "/a", "/b", "/a" }));
    QCOMPARE(received.count("HTTP/1.1 200 OK"), 3);
    // Pipelined answers must come back in the order of the requests.
    QVERIFY(received.indexOf("alpha") < received.indexOf("bravo"));
    QVERIFY(received.endsWith("Connection: close\r\n\r\nalpha"));
}

// Supplies a main() with a QCoreApplication, whose event loop the sockets and the waits need, and
// no display.
QTEST_GUILESS_MAIN(TestHttpServerTest)
#include "TestHttpServer_test.moc"
