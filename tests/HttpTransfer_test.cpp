// SPDX-License-Identifier: GPL-3.0-or-later
#include "HttpTransfer.h"
#include "Publication.h"
#include "TestContent.h"
#include "TestHttpServer.h"
#include "TransferFixture.h"
#include "TransferSession.h"

#include <QBuffer>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using Fault = TestHttpServer::Fault;
using Error = HttpTransfer::Error;

// Drives HttpTransfer against an in-process HTTP server and checks how each transfer ends, what
// reached the output device and what the server saw. A test sets routes on m_server, often with a
// fault to misbehave by, starts get() into a QBuffer or file, then waits for done(), whose
// argument is true on failure, and compares error() with the expected cause. m_server and
// m_session are shared through the fixture; tests that need untouched connections or other limits
// make their own TransferSession. Transfers only advance while the event loop runs, so checks come
// after a wait.
class HttpTransferTest : public TransferTest
{
    Q_OBJECT

private slots:
    // Qt Test runs a slot ending in _data first and then the slot of the same name once per row,
    // so the columns there and the QFETCH names and types here must agree.
    void sendsEncodedPathOnTheWire_data();
    void sendsEncodedPathOnTheWire();
    void namesLauncherAndBypassesCaches_data();
    void namesLauncherAndBypassesCaches();
    void endsEachTransfer_data();
    void endsEachTransfer();
    void reportsProgressWithTotal();
    void abortIsTellable();
    void stallTimesOut();
    void refusedWriteFailsTransfer();
    void failsOnReusedConnection_data();
    void failsOnReusedConnection();
    void limitsRedirects_data();
    void limitsRedirects();
    void runsManyTransfersOnFewConnections();
    void waitingForConnectionIsNoStall();
    void receiverMayEndTheTransfer_data();
    void receiverMayEndTheTransfer();
    void endsWhileKeptBytesAreHashed_data();
    void endsWhileKeptBytesAreHashed();
    void checksExpectedContent_data();
    void checksExpectedContent();
    void trickleFailsLikeStall();
    void limitsBodySize_data();
    void limitsBodySize();
};

// Each row pairs a readable name with the exact request target expected on the wire. The blank
// becomes %20 and U+00E9 becomes its two UTF-8 bytes, C3 A9, while sub-delimiters that are legal
// in a path must stay as they are.
void HttpTransferTest::sendsEncodedPathOnTheWire_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("blank") << QStringLiteral("mon fichier.txt") << QByteArray("/Vellamoria/mon%20fichier.txt");
    QTest::newRow("e acute") << QStringLiteral("caf") + QChar(0xe9) << QByteArray("/Vellamoria/caf%C3%A9");
    // The question mark starts a query when the address is parsed, so the target is expected to
    // stop before it: "a?x=1" asks for "a".
    QTest::newRow("query not sent") << QStringLiteral("a?x=1") << QByteArray("/Vellamoria/a");
    QTest::newRow("sub-delimiters") << QStringLiteral("a+b,c;d=e@f:g") << QByteArray("/Vellamoria/a+b,c;d=e@f:g");
}

void HttpTransferTest::sendsEncodedPathOnTheWire()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, target);

    // The file is registered under the encoded target, whereas get() below receives the plain
    // name; the encoding in between is what is tested.
    m_server.setFile(target, "contenu");
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer transfer(&m_session);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/Vellamoria/") + name, &body);
    QVERIFY(done.wait());
    // Comparing the whole list also shows that a single request went out, with no second try under
    // another spelling.
    QCOMPARE(m_server.requests(), QList<QByteArray> { target });
    QCOMPARE(done.first().first().toBool(), false);
    QCOMPARE(body.data(), QByteArray("contenu"));
}

// The third row's first answer is cut short, so two requests are expected; the headers must be
// right on the retry as well as on the first.
void HttpTransferTest::namesLauncherAndBypassesCaches_data()
{
    QTest::addColumn<bool>("gameFile"); // statuses fail it and the checksum file vouches for it
    QTest::addColumn<Fault>("firstAnswer");
    QTest::addColumn<int>("requests");

    QTest::newRow("game file") << true << Fault::None << 1;
    QTest::newRow("manifest") << false << Fault::None << 1;
    QTest::newRow("retry asking for the rest") << true << Fault::ShortBody << 2;
}

// A cache on the way must not answer from its copy, and the server learns who asks.
void HttpTransferTest::namesLauncherAndBypassesCaches()
{
    QFETCH(bool, gameFile);
    QFETCH(Fault, firstAnswer);
    QFETCH(int, requests);

    const QByteArray content = numbered(24000);
    TestHttpServer::Route route;
    route.body = content;
    route.fault = firstAnswer;
    // Only the first answer misbehaves; the retry allowed by setRetries(1) gets a sound one, so
    // the transfer can still end with Error::None.
    route.faultyRequests = 1;
    // A validator and range support together let the retry ask for the missing part and know that
    // the file is still the same one.
    route.etag = "\"v1\"";
    route.ranges = true;
    m_server.setRoute("/file", route);
    QList<QList<TestHttpServer::Header>> heads;
    // Serves as the connection's context: it is destroyed on leaving the function, before heads,
    // which drops the connection. Without it the lambda would stay connected to m_server, which
    // lives on, and write to a list that is gone.
    QObject rowOnly;
    connect(
        &m_server, &TestHttpServer::requestReceived, &rowOnly, [&] { heads.append(m_server.lastRequestHeaders()); });

    // A file: only a file's bytes are continued by a retry.
    QTemporaryFile body;
    QVERIFY(body.open());
    HttpTransfer transfer(&m_session);
    transfer.setRetries(1);
    transfer.setFailOnHttpError(gameFile);
    // The two kinds of request are set up as they differ: a game file has a known size and hash, a
    // manifest only an upper bound, here 1 MiB against a body of 24000 bytes.
    if (gameFile)
        transfer.setExpectedContent(content.size(), sha256Of(content));
    else
        transfer.setMaximumBodySize(1 << 20);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/file"), &body);
    QVERIFY(done.wait());
    QCOMPARE(transfer.error(), Error::None);
    // Writing left the position at the end of the file, so reading must go back to the start.
    QVERIFY(body.seek(0));
    QCOMPARE(body.readAll(), content);

    QVERIFY(TransferSession::userAgent().startsWith("vellamoria-launcher/"));
    // Something must follow the slash: a bare prefix would pass the check above.
    QVERIFY(TransferSession::userAgent().size() > qsizetype(strlen("vellamoria-launcher/")));
    QCOMPARE(heads.size(), requests);
    for (const QList<TestHttpServer::Header> &head : std::as_const(heads)) {
        // Collects each value sent under a name, whatever its case. A header sent twice gives
        // "no-cache, no-cache" and a missing one gives an empty string, so both fail the
        // comparisons below.
        const auto valueOf = [&head](const QByteArray &name) {
            QByteArrayList values;
            for (const TestHttpServer::Header &header : head) {
                if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                    values.append(header.second);
            }
            return values.join(", ");
        };
        QCOMPARE(valueOf("Cache-Control"), QByteArray("no-cache"));
        QCOMPARE(valueOf("Pragma"), QByteArray("no-cache"));
        QCOMPARE(valueOf("User-Agent"), TransferSession::userAgent());
    }
    // The retry must ask for the rest instead of starting over. Only the presence of Range is
    // checked here; that the pieces fit together was shown by the content comparison above.
    if (requests > 1) {
        const auto range
            = std::find_if(heads.last().cbegin(), heads.last().cend(), [](const TestHttpServer::Header &header) {
                  return header.first.compare("Range", Qt::CaseInsensitive) == 0;
              });
        QVERIFY(range != heads.last().cend());
    }
}

// Rows differ in how the server answers and whether HTTP error statuses count as failures.
// "failed", "error" and "wholeBody" are separate columns because a transfer may succeed on a 404
// page, or fail after part of the body was written.
void HttpTransferTest::endsEachTransfer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QByteArray>("meant"); // what the body stands for: taken as arrived only when whole
    QTest::addColumn<bool>("failOnHttpError");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<Error>("error");
    QTest::addColumn<bool>("wholeBody");

    const QByteArray content = numbered(24000);
    // For rows without an extra header, where what is served is also what is meant.
    const auto row = [&](const char *name, int status, Fault fault, bool failOnHttpError, bool failed, Error error,
                         bool wholeBody) {
        QTest::newRow(name) << status << fault << QByteArray() << content << content << failOnHttpError << failed
                            << error << wholeBody;
    };
    // Bodies that are not whole, in ways a plain read would miss: the transfer fails.
    const auto notWhole = [](const char *name, Fault fault, int status, const QByteArray &header,
                              const QByteArray &served, const QByteArray &meant, bool failOnHttpError, Error error) {
        // failed is fixed to true and wholeBody to false: for these rows the output must differ
        // from what was meant, not merely come with an error.
        QTest::newRow(name) << status << fault << header << served << meant << failOnHttpError << true << error
                            << false;
    };
    row("ok", 200, Fault::None, true, false, Error::None, true);
    // Without setFailOnHttpError() a 404 is an ordinary answer: no error, and its page is
    // delivered whole.
    row("404 body kept by default", 404, Fault::Status, false, false, Error::None, true);
    // An error page is never taken for the file, nor for the start of it.
    row("404 fails when asked, page not written", 404, Fault::Status, true, true, Error::HttpStatus, false);
    row("500 fails when asked, page not written", 500, Fault::Status, true, true, Error::HttpStatus, false);
    // 204 is in the success range, yet it has no body, so accepting it would pass an empty result
    // off as the file.
    row("204 fails when asked: it carries no file", 204, Fault::Status, true, true, Error::HttpStatus, false);
    row("chunked body", 200, Fault::Chunked, true, false, Error::None, true);
    row("trickle", 200, Fault::Trickle, true, false, Error::None, true);
    row("redirect is followed", 200, Fault::Redirect, true, false, Error::None, true);
    row("reset mid-body", 200, Fault::DropMidBody, true, true, Error::Network, false);
    // The status setting must not hide a broken connection: a cut body is a network error either
    // way.
    row("reset mid-body even when statuses pass", 200, Fault::DropMidBody, false, true, Error::Network, false);
    row("body shorter than announced", 200, Fault::ShortBody, true, true, Error::Network, false);
    row("closed without response", 200, Fault::CloseWithoutResponse, true, true, Error::Network, false);

    // Claims to be the first half of something twice as long: for 24000 bytes it reads "bytes
    // 0-23999/48000". The body itself arrives complete, so only the status and this header tell
    // that it is a part.
    const QByteArray range = "Content-Range: bytes 0-" + QByteArray::number(content.size() - 1) + '/'
        + QByteArray::number(2 * content.size());
    // "contenu du fichier\n" as gzip writes it.
    const QByteArray gzipped
        = QByteArray::fromHex("1f8b08000000000000034bcecf2b49cd2b5548295548cb4ccec84c2de20200f5571f1b13000000");
    notWhole("broken chunk size", Fault::BrokenChunkSize, 200, QByteArray(), content, content, true, Error::Network);
    notWhole("two different lengths", Fault::DuplicateContentLength, 200, QByteArray(), content, content, true,
        Error::Protocol);
    notWhole("206 to a whole-file request", Fault::Status, 206, range, content, content, true, Error::Protocol);
    notWhole("206 even when statuses pass", Fault::Status, 206, range, content, content, false, Error::Protocol);
    // served is the gzip form and meant is the plain text. Were the body unpacked on the way, the
    // output would equal meant and the row would fail.
    notWhole("content encoding not asked for", Fault::None, 200, "Content-Encoding: gzip", gzipped,
        "contenu du fichier\n", false, Error::Protocol);
}

void HttpTransferTest::endsEachTransfer()
{
    QFETCH(int, status);
    QFETCH(Fault, fault);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, served);
    QFETCH(QByteArray, meant);
    QFETCH(bool, failOnHttpError);
    QFETCH(bool, failed);
    QFETCH(Error, error);
    QFETCH(bool, wholeBody);

    TestHttpServer::Route route;
    route.status = status;
    route.body = served;
    route.fault = fault;
    // In the trickle row 24000 bytes go out as five pieces of 4096 and a last one of 3520, so the
    // body has to be put together from several reads.
    route.trickleChunk = 4096;
    route.trickleIntervalMs = 1;
    // Splits at the first colon only, so a value that holds colons itself would stay whole; the
    // blank after the colon is trimmed off.
    if (!header.isEmpty()) {
        const int colon = header.indexOf(':');
        route.extraHeaders.append({ header.left(colon), header.mid(colon + 1).trimmed() });
    }
    // The body is also placed at the redirect's target, so the row can only succeed by following
    // the redirect there.
    if (route.fault == Fault::Redirect) {
        route.location = "/elsewhere";
        m_server.setFile("/elsewhere", served);
    }
    m_server.setRoute("/file", route);

    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer transfer(&m_session);
    transfer.setFailOnHttpError(failOnHttpError);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/file"), &body);
    QVERIFY(done.wait());
    // done() is posted to the event loop: a second one would be among the events posted since.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.first().first().toBool(), failed);
    QCOMPARE(transfer.error(), error);
    // Compares two booleans: the output equals the intended body exactly when the row says so. A
    // failed transfer may leave some bytes behind, but not the full content.
    QCOMPARE(body.data() == meant, wholeBody);
    // Stricter than the line above: for a refused status even a single byte of the error page in
    // the output is a failure.
    if (transfer.error() == HttpTransfer::Error::HttpStatus)
        QVERIFY(body.data().isEmpty());
}

void HttpTransferTest::reportsProgressWithTotal()
{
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
        // A chunked answer announces no length, and the total is then reported as 0, not as a
        // guess or a negative number.
        const qint64 expectedTotal = path == "/sized" ? content.size() : 0;
        qint64 previous = 0;
        for (const QList<QVariant> &report : std::as_const(progress)) {
            // Counts must rise strictly, beginning above 0: a repeated or empty report fails here.
            QVERIFY(report.at(0).toLongLong() > previous);
            previous = report.at(0).toLongLong();
            QCOMPARE(report.at(1).toLongLong(), expectedTotal);
        }
        // The last report has to reach the full 300000 bytes, so a display fed from this signal
        // ends at the true size.
        QCOMPARE(previous, qint64(content.size()));
    }
}

void HttpTransferTest::abortIsTellable()
{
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
    // Waits until some bytes have arrived, so that abort() hits a transfer in the middle of its
    // body and not one still connecting.
    QVERIFY(progress.wait());
    transfer.abort();
    // done() may come only after abort() has returned, so the event loop is given time to deliver
    // it.
    QTRY_COMPARE(done.size(), 1);
    QCOMPARE(done.first().first().toBool(), true);
    // The reason must be Aborted, which lets a caller tell its own cancellation from a network
    // failure.
    QCOMPARE(transfer.error(), Error::Aborted);
}

void HttpTransferTest::stallTimesOut()
{
    TestHttpServer::Route stall;
    stall.body = QByteArray(100000, 'x');
    stall.fault = Fault::Stall;
    m_server.setRoute("/stall", stall);

    // Confirms the starting value, since the test puts the default back afterwards and would
    // otherwise change the shared session.
    QCOMPARE(m_session.stallTimeoutMs(), TransferSession::defaultStallTimeoutMs);
    m_session.setStallTimeoutMs(300);
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer transfer(&m_session);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/stall"), &body);
    // The result is kept instead of checked at once: QVERIFY returns from the function on failure,
    // and the 300 ms limit would then stay set on the shared session.
    const bool ended = done.wait(5000);
    m_session.setStallTimeoutMs(TransferSession::defaultStallTimeoutMs);
    QVERIFY(ended);
    QCOMPARE(done.first().first().toBool(), true);
    QCOMPARE(transfer.error(), Error::TimedOut);
}

// The server does nothing wrong here; the failure comes from the output device, and it must be
// reported as LocalWrite so that it isn't mistaken for a network fault.
void HttpTransferTest::refusedWriteFailsTransfer()
{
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

// connections counts those the server accepted over both transfers. With 1, the second request
// travelled on the connection of the first.
void HttpTransferTest::failsOnReusedConnection_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("connections");

    QTest::newRow("short body then close") << Fault::ShortBody << 1;
    QTest::newRow("reset mid-body") << Fault::DropMidBody << 1;
    QTest::newRow("broken chunk size") << Fault::BrokenChunkSize << 1;
    // Nothing came back on the reused connection: the request is sent once more on a new one.
    QTest::newRow("closed without response") << Fault::CloseWithoutResponse << 2;
}

// A first, sound transfer leaves an open connection behind in the session; the second one then
// meets the fault on it. The failure must be noticed there just as on a fresh connection.
void HttpTransferTest::failsOnReusedConnection()
{
    QFETCH(Fault, fault);
    QFETCH(int, connections);

    TransferSession session; // no connection cached from other tests
    m_server.setFile("/first", "premier");
    TestHttpServer::Route route;
    route.body = numbered(24000);
    route.fault = fault;
    m_server.setRoute("/second", route);

    QBuffer first;
    first.open(QIODevice::WriteOnly);
    HttpTransfer firstTransfer(&session);
    QSignalSpy firstDone(&firstTransfer, &HttpTransfer::done);
    firstTransfer.get(m_server.baseUrl() + QStringLiteral("/first"), &first);
    // The first transfer must be over before the second starts: a connection still in use could
    // not be taken again, and the second would open its own.
    QVERIFY(firstDone.wait());
    QCOMPARE(first.data(), QByteArray("premier"));

    QBuffer second;
    second.open(QIODevice::WriteOnly);
    HttpTransfer secondTransfer(&session);
    QSignalSpy secondDone(&secondTransfer, &HttpTransfer::done);
    secondTransfer.get(m_server.baseUrl() + QStringLiteral("/second"), &second);
    QVERIFY(secondDone.wait());
    QCOMPARE(secondDone.first().first().toBool(), true);
    QCOMPARE(secondTransfer.error(), Error::Network);
    // Part of the body may have been written before the failure, but never all of it.
    QVERIFY(second.data() != route.body);
    QCOMPARE(m_server.connectionsAccepted(), connections);
}

void HttpTransferTest::limitsRedirects_data()
{
    QTest::addColumn<int>("hops");
    QTest::addColumn<QByteArray>("lastLocation");
    QTest::addColumn<bool>("failed");

    // The limit lies between these two rows. Five hops run from /hop0 through /hop4 to /file; a
    // sixth redirect ends the transfer before /file is asked for.
    QTest::newRow("five hops are followed") << 5 << QByteArray("/file") << false;
    QTest::newRow("six hops are too many") << 6 << QByteArray("/file") << true;
    // One hop is well within the limit, so these two rows fail for the scheme alone: a redirect
    // must not lead out of HTTP, least of all to a local file.
    QTest::newRow("to another scheme") << 1 << QByteArray("ftp://127.0.0.1/file") << true;
    QTest::newRow("to a file") << 1 << QByteArray("file:///etc/hostname") << true;
}

void HttpTransferTest::limitsRedirects()
{
    QFETCH(int, hops);
    QFETCH(QByteArray, lastLocation);
    QFETCH(bool, failed);

    m_server.setFile("/file", "contenu");
    for (int hop = 0; hop < hops; ++hop) {
        TestHttpServer::Route redirect;
        redirect.fault = Fault::Redirect;
        // Each hop points to the next and the last to the row's own location. With two hops, /hop0
        // leads to /hop1 and /hop1 to lastLocation.
        redirect.location = hop + 1 < hops ? "/hop" + QByteArray::number(hop + 1) : lastLocation;
        m_server.setRoute("/hop" + QByteArray::number(hop), redirect);
    }

    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer transfer(&m_session);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/hop0"), &body);
    QVERIFY(done.wait());
    QCOMPARE(done.first().first().toBool(), failed);
    // Too many hops and a forbidden scheme are both reported as Network.
    QCOMPARE(transfer.error(), failed ? Error::Network : Error::None);
    // The server's own count shows that a refused redirect was not followed at all, beyond the
    // result being thrown away.
    QCOMPARE(m_server.hits("/file"), failed ? 0 : 1);
    QCOMPARE(body.data(), failed ? QByteArray() : QByteArray("contenu"));
}

void HttpTransferTest::runsManyTransfersOnFewConnections()
{
    TransferSession session;
    constexpr int count = 200;
    // Sizes run from 0 to 9950 bytes, so no two bodies are alike and a mix-up between transfers
    // would show. Number 0 also checks that an empty file is a success.
    for (int i = 0; i < count; ++i)
        m_server.setFile("/many/" + QByteArray::number(i), numbered(i * 50));

    // Declared before the transfers and so destroyed after them, as each transfer holds a pointer
    // to its buffer. The unique_ptr keeps that address valid while the vector grows.
    std::vector<std::unique_ptr<QBuffer>> bodies;
    std::vector<std::unique_ptr<HttpTransfer>> transfers;
    int succeeded = 0;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        bodies.push_back(std::make_unique<QBuffer>());
        bodies.back()->open(QIODevice::WriteOnly);
        transfers.push_back(std::make_unique<HttpTransfer>(&session));
        connect(transfers.back().get(), &HttpTransfer::done, this, [&](bool error) { ++(error ? failed : succeeded); });
        transfers.back()->get(m_server.baseUrl() + QStringLiteral("/many/%1").arg(i), bodies.back().get());
    }
    // Waits on the sum, so failures end the wait too and are reported by the next check instead of
    // by a timeout.
    QTRY_COMPARE_WITH_TIMEOUT(succeeded + failed, count, 30000);
    QCOMPARE(failed, 0);
    for (int i = 0; i < count; ++i)
        QCOMPARE(bodies[i]->data(), numbered(i * 50));
    // All 200 transfers are started at once, yet the session must queue them on its few
    // connections and reuse those.
    QVERIFY2(m_server.connectionsAccepted() <= session.maxConnectionsPerHost(),
        QByteArray::number(m_server.connectionsAccepted()).constData());
}

void HttpTransferTest::waitingForConnectionIsNoStall()
{
    TransferSession session;
    // With a single connection the quick transfer has to queue behind the slow one for about a
    // second, over three times the stall limit. That waiting must not count as a stall.
    session.setMaxConnectionsPerHost(1);
    session.setStallTimeoutMs(300);
    TestHttpServer::Route slow; // about a second, never 300 ms without a byte
    // 40 pieces of 1 KiB, 25 ms apart, make about one second in all, with gaps far below the 300
    // ms limit.
    slow.body = QByteArray(40 * 1024, 's');
    slow.fault = Fault::Trickle;
    slow.trickleChunk = 1024;
    slow.trickleIntervalMs = 25;
    m_server.setRoute("/slow", slow);
    m_server.setFile("/quick", "rapide");

    QBuffer slowBody;
    slowBody.open(QIODevice::WriteOnly);
    QBuffer quickBody;
    quickBody.open(QIODevice::WriteOnly);
    HttpTransfer slowTransfer(&session);
    HttpTransfer quickTransfer(&session);
    QSignalSpy slowDone(&slowTransfer, &HttpTransfer::done);
    QSignalSpy quickDone(&quickTransfer, &HttpTransfer::done);
    slowTransfer.get(m_server.baseUrl() + QStringLiteral("/slow"), &slowBody);
    quickTransfer.get(m_server.baseUrl() + QStringLiteral("/quick"), &quickBody);
    QTRY_COMPARE_WITH_TIMEOUT(slowDone.size() + quickDone.size(), 2, 10000);
    QCOMPARE(slowTransfer.error(), Error::None);
    QCOMPARE(quickTransfer.error(), Error::None);
    QCOMPARE(quickBody.data(), QByteArray("rapide"));
    // Proves that the two really shared one connection; with a second one the quick transfer would
    // not have had to wait.
    QCOMPARE(m_server.connectionsAccepted(), 1);
}

void HttpTransferTest::receiverMayEndTheTransfer_data()
{
    QTest::addColumn<QString>("action");

    QTest::newRow("abort on progress") << QStringLiteral("abort on progress");
    QTest::newRow("delete later on progress") << QStringLiteral("delete later on progress");
    QTest::newRow("delete later on done") << QStringLiteral("delete later on done");
}

// Ends the transfer from inside a slot called by its own signal, the point where it may still be
// in the middle of handling received data.
void HttpTransferTest::receiverMayEndTheTransfer()
{
    QFETCH(QString, action);

    TestHttpServer::Route trickle;
    // About 49 pieces, 2 ms apart, so the first progress report comes while most of the body is
    // still to be sent.
    trickle.body = QByteArray(200000, 't');
    trickle.fault = Fault::Trickle;
    trickle.trickleChunk = 4096;
    trickle.trickleIntervalMs = 2;
    m_server.setRoute("/trickle", trickle);
    m_server.setFile("/file", "contenu");

    QBuffer body;
    body.open(QIODevice::WriteOnly);
    // On the heap because two of the rows delete it with deleteLater(); the QPointer below turns
    // null once that has happened.
    auto *transfer = new HttpTransfer(&m_session);
    const QPointer<HttpTransfer> alive(transfer);
    QSignalSpy done(transfer, &HttpTransfer::done);
    int reports = 0;
    // The transfer is also the context object, so the connection ends with it and the lambda
    // cannot run with a dangling pointer.
    connect(transfer, &HttpTransfer::dataReadProgress, transfer, [&] {
        ++reports;
        if (action == QLatin1String("abort on progress"))
            transfer->abort();
        else if (action == QLatin1String("delete later on progress"))
            transfer->deleteLater();
    });
    connect(transfer, &HttpTransfer::done, transfer, [&] {
        if (action == QLatin1String("delete later on done"))
            transfer->deleteLater();
    });
    transfer->get(m_server.baseUrl() + QStringLiteral("/trickle"), &body);

    if (action == QLatin1String("abort on progress")) {
        QVERIFY(done.wait());
    } else {
        // Keeps the event loop running until the deferred deletion has taken place. From here on
        // transfer may only be used in the abort row.
        QTRY_VERIFY(!alive);
        // A transfer deleted during progress never reports its end, while one deleted on done()
        // has reported it once. The spy keeps its records after the sender is gone.
        QCOMPARE(done.size(), action == QLatin1String("delete later on done") ? 1 : 0);
    }

    // The session goes on serving; by the end of the next transfer, a second done() or more
    // progress of an aborted one would have come.
    QBuffer next;
    next.open(QIODevice::WriteOnly);
    HttpTransfer nextTransfer(&m_session);
    QSignalSpy nextDone(&nextTransfer, &HttpTransfer::done);
    nextTransfer.get(m_server.baseUrl() + QStringLiteral("/file"), &next);
    QVERIFY(nextDone.wait());
    QCOMPARE(nextTransfer.error(), Error::None);
    QCOMPARE(next.data(), QByteArray("contenu"));
    if (action == QLatin1String("abort on progress")) {
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.first().first().toBool(), true);
        QCOMPARE(transfer->error(), Error::Aborted);
        // The slot aborted on the first report, so a second one would mean that data was still
        // handed on after abort().
        QCOMPARE(reports, 1);
        // Only in the abort row is the object still alive and owned by the test.
        delete transfer;
    }
}

void HttpTransferTest::endsWhileKeptBytesAreHashed_data()
{
    QTest::addColumn<bool>("deleted");

    QTest::newRow("aborted") << false;
    QTest::newRow("deleted") << true;
}

// The bytes an earlier run kept are hashed before the request goes out; a transfer that ends
// meanwhile sends nothing and reports nothing more.
void HttpTransferTest::endsWhileKeptBytesAreHashed()
{
    QFETCH(bool, deleted);

    m_server.setFile("/file", "x");
    // 256 MiB take long enough to hash that the transfer can be ended while this is still going
    // on.
    constexpr qint64 keptSize = qint64(256) << 20; // zeros, in a sparse file
    QTemporaryFile file;
    QVERIFY(file.open() && file.resize(keptSize));
    auto transfer = std::make_unique<HttpTransfer>(&m_session);
    // One byte more than was kept, so there is still something to ask the server for. Had the kept
    // part been complete, the absence of a request would prove nothing.
    transfer->setExpectedContent(keptSize + 1, QByteArray(32, '\0'));
    transfer->resumeFrom(keptSize, {});
    QSignalSpy done(transfer.get(), &HttpTransfer::done);
    transfer->get(m_server.baseUrl() + QStringLiteral("/file"), &file);
    if (deleted) {
        // Destroyed right after get(), with no turn of the event loop in between, while the
        // hashing may be under way.
        transfer.reset();
    } else {
        transfer->abort();
        QVERIFY(done.wait());
        QCOMPARE(transfer->error(), Error::Aborted);
    }
    // Lets another transfer run to its end first, so that a late request or signal of the ended
    // one has had time to appear before the counts are checked.
    QVERIFY(laterTransferEnds());
    QCOMPARE(m_server.hits("/file"), 0);
    QCOMPARE(done.size(), deleted ? 0 : 1);
}

// Separates two kinds of failure: Content when the answer arrived properly but isn't the expected
// file, Network when the answer itself was cut off.
void HttpTransferTest::checksExpectedContent_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<Error>("error");
    QTest::addColumn<qint64>("expectedSize"); // -1: the content's

    const QByteArray content = numbered(230000);

    QTest::newRow("exact") << content << Fault::None << Error::None << -1LL;
    // 50 MiB follow the expected bytes, some 3200 further pieces of 16 KiB. The transfer should
    // fail once the expected size is passed and not read on to the end.
    QTest::newRow("more than expected, endless")
        << content + QByteArray(50 << 20, 'y') << Fault::Trickle << Error::Content << -1LL;
    QTest::newRow("more than expected, at once") << content + 'y' << Fault::None << Error::Content << -1LL;
    // The size matches here, so only the checksum can tell the difference.
    QTest::newRow("same size, other bytes") << tampered(content) << Fault::None << Error::Content << -1LL;
    // One byte short, but a complete answer by HTTP's own rules; compare the next row, where the
    // connection ends before the announced length.
    QTest::newRow("shorter, whole") << content.chopped(1) << Fault::None << Error::Content << -1LL;
    QTest::newRow("cut short") << content << Fault::ShortBody << Error::Network << -1LL;
    // A checksum file's size is a number from the network too.
    QTest::newRow("size near 2^63") << content << Fault::None << Error::Content << std::numeric_limits<qint64>::max();
}

void HttpTransferTest::checksExpectedContent()
{
    QFETCH(QByteArray, served);
    QFETCH(Fault, fault);
    QFETCH(Error, error);
    QFETCH(qint64, expectedSize);

    const QByteArray content = numbered(230000);
    TestHttpServer::Route route;
    route.body = served;
    route.fault = fault;
    route.trickleChunk = 16384;
    route.trickleIntervalMs = 1;
    m_server.setRoute("/file", route);

    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer transfer(&m_session);
    // A negative size in the row stands for the real one, 230000 bytes; the checksum is that of
    // the true content in each row.
    transfer.setExpectedContent(expectedSize < 0 ? content.size() : expectedSize, sha256Of(content));
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/file"), &body);
    QVERIFY(done.wait());
    QCOMPARE(done.first().first().toBool(), error != Error::None);
    QCOMPARE(transfer.error(), error);
    // Surplus bytes must not reach the device even when the transfer fails: at most the true
    // content's size is ever written.
    QVERIFY(body.data().size() <= content.size());
    if (error == Error::None)
        QCOMPARE(body.data(), content);
}

// A byte now and then keeps the stall clock from running out, yet the body would never end
// usefully: far below any usable speed, it fails as a stall does.
void HttpTransferTest::trickleFailsLikeStall()
{
    TestHttpServer::Route trickle;
    trickle.body = QByteArray(200, 't');
    trickle.fault = Fault::Trickle;
    // One byte each 500 ms: four arrive within the 2000 ms stall limit, so the silence never lasts
    // long enough, and the 200 bytes would need 100 seconds.
    trickle.trickleChunk = 1;
    trickle.trickleIntervalMs = 500;
    m_server.setRoute("/trickle", trickle);

    TransferSession session;
    session.setStallTimeoutMs(2000);
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer transfer(&session);
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/trickle"), &body);
    QVERIFY(done.wait(10000));
    QCOMPARE(done.first().first().toBool(), true);
    QCOMPARE(transfer.error(), Error::TimedOut);
    // At two bytes a second, 20 bytes stand for about ten seconds; fewer show that the transfer
    // gave up early and did not wait for the body.
    QVERIFY2(body.data().size() < 20, QByteArray::number(body.data().size()).constData());
}

// The limit is 4096 bytes and inclusive: exactly 4096 pass and 4097 fail. Chunked rows announce no
// length, so there the excess can only be noticed by counting what arrives.
void HttpTransferTest::limitsBodySize_data()
{
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("failed");

    QTest::newRow("below the limit") << 1000 << Fault::None << false;
    QTest::newRow("at the limit") << 4096 << Fault::None << false;
    QTest::newRow("one byte beyond") << 4097 << Fault::None << true;
    QTest::newRow("one byte beyond, chunked") << 4097 << Fault::Chunked << true;
    QTest::newRow("far beyond, announced") << (16 << 20) << Fault::None << true;
    QTest::newRow("far beyond, chunked without end in sight") << (16 << 20) << Fault::Chunked << true;
}

// The body stops at the limit: what lies beyond is neither written nor waited for.
void HttpTransferTest::limitsBodySize()
{
    QFETCH(int, bodySize);
    QFETCH(Fault, fault);
    QFETCH(bool, failed);

    TestHttpServer::Route route;
    route.body = QByteArray(bodySize, 'b');
    route.fault = fault;
    route.trickleChunk = 1000;
    route.trickleIntervalMs = 1;
    m_server.setRoute("/body", route);

    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer transfer(&m_session);
    transfer.setMaximumBodySize(4096);
    qint64 mostReceived = 0;
    // Records the highest count reported, so that progress, too, is held to the limit and not only
    // the written bytes.
    connect(&transfer, &HttpTransfer::dataReadProgress, this,
        [&mostReceived](qint64 received, qint64) { mostReceived = qMax(mostReceived, received); });
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(m_server.baseUrl() + QStringLiteral("/body"), &body);
    // A chunked body of 16 MiB in pieces of 1000 bytes would take minutes to send.
    QVERIFY(done.wait(5000));
    QCOMPARE(done.first().first().toBool(), failed);
    // Going over the limit is reported as Content, the same error as for a body that doesn't match
    // what was expected.
    QCOMPARE(transfer.error(), failed ? Error::Content : Error::None);
    QVERIFY(mostReceived <= 4096);
    // Checked for failed rows as well: the device may hold the part up to the limit but nothing
    // beyond it.
    QVERIFY(body.data().size() <= 4096);
    if (!failed)
        QCOMPARE(body.data(), route.body);
}

// Runs the tests under a QCoreApplication, which supplies the event loop that sockets, timers and
// posted signals need, without requiring a display. The moc include after it belongs to a Q_OBJECT
// class declared in a source file.
QTEST_GUILESS_MAIN(HttpTransferTest)
#include "HttpTransfer_test.moc"
