// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestHttpServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

// Answers HTTP requests on a loopback port from a table of routes, and can spoil the answers in
// chosen ways. Each accepted socket gets a TestHttpConnection, a child of the server, which
// gathers bytes in a buffer, cuts one request at a time from it, has the server record it and
// announce it by signal, and only then looks up the route. The route comes back as a copy, so
// range handling and expired faults change it for one response without touching the table.
// Responses are either written whole or fed out piece by piece from a timer, and the connection's
// flags decide whether the next buffered request may start.
const QByteArray notFoundPage
    = QByteArrayLiteral("<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n");

// A status missing from the list still gives a well-formed status line: 418 becomes "HTTP/1.1 418
// Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 416:
        return "Range Not Satisfiable";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 410:
        return "Gone";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Cuts at the first question mark, so "/a?x=1" gives "/a". Percent-encoding is left as it came,
// because routes are keyed by the raw path.
QByteArray pathOf(const QByteArray &target)
{
    const int query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

// Compares whole list items after trimming, so "Keep-Alive, Upgrade" contains "keep-alive", while
// "closed" does not count as "close".
bool headerHasToken(const QByteArray &value, const QByteArray &token)
{
    const QList<QByteArray> parts = value.split(',');
    for (const QByteArray &part : parts) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

struct Request
{
    QByteArray method;
    QByteArray target;
    QByteArray version;
    QByteArray line;
    QList<TestHttpServer::Header> headers;

    // The first of several headers with the same name wins. An absent header and one with an empty
    // value both give an empty result, so callers cannot tell them apart.
    QByteArray header(const QByteArray &name) const
    {
        for (const TestHttpServer::Header &header : headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return header.second;
        }
        return {};
    }
};

} // namespace

// One accepted socket. Requests are answered one after the other: while a response is still
// being written (trickle, chunks), later requests wait in the buffer.
class TestHttpConnection : public QObject
{
    Q_OBJECT

public:
    // The connection belongs to the server and takes the socket as its own child, so deleting
    // either parent cleans up what is below it. When the peer disconnects, the connection deletes
    // itself through the event loop.
    TestHttpConnection(QTcpSocket *socket, TestHttpServer *server)
        : QObject(server)
        , m_server(server)
        , m_socket(socket)
        , m_streamTimer(new QTimer(this))
    {
        m_socket->setParent(this);
        connect(m_socket, &QTcpSocket::readyRead, this, &TestHttpConnection::onReadyRead);
        connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        connect(m_streamTimer, &QTimer::timeout, this, &TestHttpConnection::streamNextPiece);
        // Bytes may have arrived before readyRead was connected, and no signal would come again
        // for them, so the buffer is filled once by hand.
        onReadyRead();
    }

    // A socket that is still closing, with data left to send, counts as open.
    bool isOpen() const { return m_socket->state() != QAbstractSocket::UnconnectedState; }

private:
    // NeedMore leaves the partial request in the buffer for the next readyRead; Malformed ends the
    // connection after a 400.
    enum class Parse { NeedMore, Complete, Malformed };

    void onReadyRead()
    {
        m_buffer += m_socket->readAll();
        serveBufferedRequests();
    }

    // Runs until the buffer holds no complete request, a response is left streaming, or the
    // connection is finished. It is entered from onReadyRead and again from streamNextPiece when a
    // streamed response ends.
    void serveBufferedRequests()
    {
        // A receiver of requestReceived may run a nested event loop that delivers more bytes. They
        // are only appended then; the outer loop picks them up, which keeps responses in request
        // order.
        if (m_serving)
            return;
        m_serving = true;
        // respond() emits a signal whose receiver may destroy the server, and this connection with
        // it. After that not even m_serving may be touched, hence the return below without
        // resetting it.
        const QPointer<TestHttpConnection> self(this);
        while (!m_busy && !m_finished) {
            Request request;
            const Parse parse = takeRequest(&request);
            if (parse == Parse::NeedMore)
                break;
            if (parse == Parse::Malformed) {
                // After a malformed head there is no telling where the next request starts, so the
                // connection closes. The head-only flag is cleared because it may still be set
                // from an earlier HEAD request, which would suppress the error text.
                m_closeAfterResponse = true;
                m_headOnly = false;
                m_busy = true;
                sendWhole(400, "text/plain", "Bad Request\n");
                break;
            }
            // Set before responding because a response written whole clears it again within the
            // call. If it is still set afterwards, the loop stops and later requests stay
            // buffered.
            m_busy = true;
            respond(request);
            if (!self)
                return;
        }
        m_serving = false;
    }

    // Apart from leading line breaks, nothing leaves the buffer until the whole request, body
    // included, has arrived. A fragmented request is therefore parsed again from its start each
    // time more bytes come in.
    Parse takeRequest(Request *request)
    {
        // Empty lines before a request line are allowed and skipped.
        int start = 0;
        while (start < m_buffer.size() && (m_buffer.at(start) == '\r' || m_buffer.at(start) == '\n'))
            ++start;
        m_buffer.remove(0, start);

        const int headEnd = m_buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return Parse::NeedMore;
        // Splitting at LF leaves a CR at the end of the lines; the trimming below removes it.
        const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');

        request->line = lines.first().trimmed();
        const QList<QByteArray> parts = request->line.split(' ');
        // Exactly three parts separated by single spaces are accepted: "GET /a b HTTP/1.1" has
        // four and is malformed, so a space in a path must arrive encoded.
        if (parts.size() != 3 || parts.at(0).isEmpty() || parts.at(1).isEmpty() || !parts.at(2).startsWith("HTTP/")) {
            return Parse::Malformed;
        }
        request->method = parts.at(0);
        request->target = parts.at(1);
        request->version = parts.at(2);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            // Rejects both a line without a colon (-1) and one with an empty name (0).
            if (colon <= 0)
                return Parse::Malformed;
            request->headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
        }

        // Bodies are not used, but they must be skipped to find the next request.
        bool lengthValid = true;
        const QByteArray lengthText = request->header("Content-Length");
        // Without the header the body is empty. Text that is not a number clears lengthValid and
        // makes the request malformed.
        const qint64 bodyLength = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&lengthValid);
        if (!lengthValid || bodyLength < 0)
            return Parse::Malformed;
        // The 4 is the CR LF CR LF that ends the head: with headEnd 40 and a body of 10 bytes, 54
        // bytes must be present and are removed together. Whatever follows belongs to the next
        // request.
        const qint64 consumed = headEnd + 4 + bodyLength;
        if (m_buffer.size() < consumed)
            return Parse::NeedMore;
        m_buffer.remove(0, consumed);
        return Parse::Complete;
    }

    // Settles how the connection goes on, records the request, picks the route, applies its range
    // rules and then carries out its fault. Branches that call sendWhole() or stream leave m_busy
    // to responseComplete(); the ones that break the connection set m_finished themselves.
    void respond(const Request &request)
    {
        const QByteArray connectionHeader = request.header("Connection");
        // HTTP/1.0 closes unless keep-alive is asked for; other versions stay open unless the
        // client sends close.
        m_closeAfterResponse = request.version == "HTTP/1.0" ? !headerHasToken(connectionHeader, "keep-alive")
                                                             : headerHasToken(connectionHeader, "close");
        m_headOnly = request.method == "HEAD";

        const QPointer<TestHttpConnection> self(this);
        // Recording comes before the signal, so a receiver already sees this request in requests()
        // and hits(), and the count used below includes it.
        m_server->record(request.line, request.target, request.headers);
        emit m_server->requestReceived(request.target);
        if (!self)
            return;

        bool found = false;
        TestHttpServer::Route route = m_server->routeFor(request.target, &found);
        if (!found) {
            sendWhole(404, "text/html", notFoundPage);
            return;
        }
        // With faultyRequests 2, the first two requests have hits 1 and 2 and keep the fault; the
        // third has 3 and gets a plain 200. With 0 even the first request is answered normally.
        if (route.faultyRequests >= 0 && m_server->hits(pathOf(request.target)) > route.faultyRequests) {
            route.fault = TestHttpServer::Fault::None;
            route.status = 200;
        }
        if (!route.etag.isEmpty())
            route.extraHeaders.append({ "ETag", route.etag });
        const QByteArray range = request.header("Range");
        const QByteArray ifRange = request.header("If-Range");
        // Only the open-ended form "bytes=N-" is treated as a range; "bytes=0-99" falls through to
        // the whole body. The status test comes after the reset above, so a route whose faulty
        // requests are used up serves ranges again.
        if (route.ranges && range.startsWith("bytes=") && range.endsWith('-') && route.status == 200
            && (ifRange.isEmpty() || ifRange == route.etag)) {
            // Drops the 6 characters of "bytes=" and the final dash: "bytes=100-" has 10
            // characters, so 3 are taken, giving 100.
            const qint64 from = range.mid(6, range.size() - 7).toLongLong();
            // Offsets count the zero prefix too, although it is held nowhere.
            const qint64 size = route.zeroPrefix + route.body.size();
            // The last valid offset is size - 1, so a client that already has the whole file and
            // asks from its end gets a 416 that tells it the size.
            if (from >= size) {
                m_extraHeaders = "Content-Range: bytes */" + QByteArray::number(size) + "\r\n";
                sendWhole(416, "text/html", "<html><body>Range Not Satisfiable</body></html>\n");
                return;
            }
            const qint64 first = route.fault == TestHttpServer::Fault::MisplacedRange ? 0 : from;
            // A start inside the prefix would need bytes that do not exist here. A misplaced range
            // starts at 0, so it ends here whenever the route has a prefix.
            if (first < route.zeroPrefix) {
                sendWhole(500, "text/plain", "the zero prefix is not served\n");
                return;
            }
            // With a prefix of 1000, a body of 500 and "bytes=1200-", the header says "bytes
            // 1200-1499/1500" and the body is cut from its offset 200, leaving 300 bytes.
            route.extraHeaders.append({ "Content-Range",
                "bytes " + QByteArray::number(first) + '-' + QByteArray::number(size - 1) + '/'
                    + QByteArray::number(size) });
            route.body = route.body.mid(first - route.zeroPrefix);
            route.status = 206;
            if (route.fault == TestHttpServer::Fault::MisplacedRange)
                route.fault = TestHttpServer::Fault::None;
        } else if (route.zeroPrefix > 0) {
            sendWhole(500, "text/plain", "the zero prefix is not served\n");
            return;
        } else if (route.fault == TestHttpServer::Fault::MisplacedRange) {
            route.fault = TestHttpServer::Fault::None;
        }

        // Counted in the body as it stands now, after any range was cut from it. A negative
        // dropAfter takes half, rounded down (1001 gives 500), and a value beyond the end is
        // limited to the whole body.
        const qint64 cut
            = qBound<qint64>(0, route.dropAfter < 0 ? route.body.size() / 2 : route.dropAfter, route.body.size());
        // States the full size even for the faults that send only part of the body; that mismatch
        // is what lets the client notice the loss.
        const QByteArray lengthHeader = "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
        QByteArray routeHeaders;
        for (const TestHttpServer::Header &header : route.extraHeaders)
            routeHeaders += header.first + ": " + header.second + "\r\n";
        const QByteArray typeHeader = "Content-Type: " + route.contentType + "\r\n" + routeHeaders;

        switch (route.fault) {
        case TestHttpServer::Fault::None:
        case TestHttpServer::Fault::Status:
        case TestHttpServer::Fault::MisplacedRange:
            m_extraHeaders = routeHeaders;
            sendWhole(route.status, route.contentType, route.body);
            return;
        case TestHttpServer::Fault::Redirect: {
            // A route left at its default status of 200 still redirects, with 302.
            const int status = route.status >= 300 && route.status < 400 ? route.status : 302;
            // A location that starts with a slash gets this server's address in front; anything
            // else is sent exactly as given.
            const QByteArray location
                = route.location.startsWith('/') ? m_server->baseUrl().toLatin1() + route.location : route.location;
            m_extraHeaders = routeHeaders + "Location: " + location + "\r\n";
            sendWhole(status, route.body.isEmpty() ? QByteArray("text/html") : route.contentType,
                route.body.isEmpty() ? QByteArray("<html><body>Moved</body></html>\n") : route.body);
            return;
        }
        case TestHttpServer::Fault::DropMidBody:
            m_finished = true;
            m_socket->write(statusLine(route.status) + typeHeader + lengthHeader + "\r\n" + route.body.left(cut));
            // The reset must wait until the system has taken the partial body, or the client might
            // see no response at all.
            resetOnceFlushed();
            return;
        case TestHttpServer::Fault::ShortBody:
            m_finished = true;
            m_socket->write(statusLine(route.status) + typeHeader + lengthHeader + "\r\n" + route.body.left(cut));
            // disconnectFromHost() sends what is still queued before it closes, so the client gets
            // the shortened body and then an ordinary end of stream.
            m_socket->disconnectFromHost();
            return;
        case TestHttpServer::Fault::Stall:
            // Nothing more is ever sent; the socket stays open until the client gives up.
            m_finished = true;
            m_socket->write(statusLine(route.status) + typeHeader + lengthHeader + "\r\n" + route.body.left(cut));
            return;
        case TestHttpServer::Fault::CloseWithoutResponse:
            m_finished = true;
            m_socket->disconnectFromHost();
            return;
        case TestHttpServer::Fault::BrokenChunkSize: {
            m_finished = true;
            // At least one byte is asked for, since a chunk of size zero would end the body
            // properly before the bad size line is reached.
            const QByteArray piece = route.body.left(qMax(1, route.trickleChunk));
            m_socket->write(statusLine(route.status) + typeHeader + "Transfer-Encoding: chunked\r\n\r\n"
                + QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\nzz\r\n" + route.body.mid(piece.size()));
            m_socket->disconnectFromHost();
            return;
        }
        case TestHttpServer::Fault::DuplicateContentLength:
            m_finished = true;
            m_socket->write(statusLine(route.status) + typeHeader + lengthHeader
                + "Content-Length: " + QByteArray::number(route.body.size() / 2) + "\r\n\r\n" + route.body);
            m_socket->disconnectFromHost();
            return;
        case TestHttpServer::Fault::Chunked:
        case TestHttpServer::Fault::Trickle: {
            m_chunked = route.fault == TestHttpServer::Fault::Chunked;
            m_socket->write(statusLine(route.status) + typeHeader
                + (m_chunked ? QByteArray("Transfer-Encoding: chunked\r\n") : lengthHeader) + closeHeader() + "\r\n");
            // A HEAD request gets the same headers but nothing to stream, so the first call of
            // streamNextPiece() completes the response.
            m_pending = m_headOnly ? QByteArray() : route.body;
            m_pendingSent = 0;
            // A piece size of zero or less would never get through the body.
            m_pieceSize = qMax(1, route.trickleChunk);
            streamNextPiece();
            if (m_busy)
                m_streamTimer->start(qMax(0, route.trickleIntervalMs));
            return;
        }
        }
    }

    QByteArray statusLine(int status) const
    {
        return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    }

    QByteArray closeHeader() const { return m_closeAfterResponse ? "Connection: close\r\n" : ""; }

    // Needs m_closeAfterResponse and m_headOnly to be set for the current request. For HEAD the
    // Content-Length still gives the size of the body that is left out.
    void sendWhole(int status, const QByteArray &contentType, const QByteArray &body)
    {
        // 204 and 304 never carry a body, whatever the route holds.
        const bool statusWithoutBody = status == 204 || status == 304;
        QByteArray response = statusLine(status) + "Content-Type: " + contentType + "\r\n";
        if (!statusWithoutBody)
            response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        response += m_extraHeaders + closeHeader() + "\r\n";
        if (!statusWithoutBody && !m_headOnly)
            response += body;
        // On a connection that is kept alive, the next response would otherwise repeat these
        // headers.
        m_extraHeaders.clear();
        m_socket->write(response);
        responseComplete();
    }

    // Sends one piece per call and returns while more remains. A body of 2500 bytes with pieces of
    // 1024 goes out as 1024, 1024 and 452, and the call that sends the last piece also completes
    // the response.
    void streamNextPiece()
    {
        // A view, not a copy: a body of hundreds of megabytes is sent without moving the rest.
        const QByteArrayView piece = QByteArrayView(m_pending)
                                         .sliced(m_pendingSent)
                                         .first(qMin<qsizetype>(m_pieceSize, m_pending.size() - m_pendingSent));
        m_pendingSent += piece.size();
        if (!piece.isEmpty()) {
            // Chunk sizes are written in hex, so 1024 bytes are announced as "400".
            if (m_chunked)
                m_socket->write(QByteArray::number(piece.size(), 16) + "\r\n");
            m_socket->write(piece.data(), piece.size());
            if (m_chunked)
                m_socket->write("\r\n");
            if (m_pendingSent < m_pending.size())
                return;
        }
        m_pending.clear();
        m_streamTimer->stop();
        // The chunk of size zero ends the body. A HEAD response has no body, and these bytes would
        // be read as the start of the next response.
        if (m_chunked && !m_headOnly)
            m_socket->write("0\r\n\r\n");
        responseComplete();
        // Called from the timer, no serving loop is running, so requests that queued up meanwhile
        // must be started here. Called from within respond(), the loop further up the stack
        // carries on by itself.
        if (!m_serving)
            serveBufferedRequests();
    }

    // When closing, m_busy stays set and m_finished is added, so requests still in the buffer are
    // dropped.
    void responseComplete()
    {
        if (m_closeAfterResponse) {
            m_finished = true;
            m_socket->disconnectFromHost();
            return;
        }
        m_busy = false;
    }

    // A reset rather than a clean close: with a zero linger time closing sends RST. What was
    // written is pushed to the system first, so the client gets the partial body, then the reset.
    void resetOnceFlushed()
    {
        m_socket->flush();
        // If flush() handed everything over, no further bytesWritten would come to trigger the
        // reset, so it happens at once.
        if (m_socket->bytesToWrite() == 0) {
            reset();
            return;
        }
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
            if (m_socket->bytesToWrite() == 0)
                reset();
        });
    }

    void reset()
    {
#ifdef Q_OS_UNIX
        // Must be set before abort(), which closes the descriptor. On other systems abort() works
        // alone.
        const linger immediately { 1, 0 };
        ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
#endif
        m_socket->abort();
        deleteLater();
    }

    TestHttpServer *m_server;
    QTcpSocket *m_socket;
    QTimer *m_streamTimer;
    // Received but not yet consumed; may hold several pipelined requests or part of one.
    QByteArray m_buffer;
    QByteArray m_pending;
    qsizetype m_pendingSent = 0; // of m_pending
    // Complete header lines, each ended by CR LF, for the next sendWhole(), which empties it.
    QByteArray m_extraHeaders;
    int m_pieceSize = 1024;
    bool m_chunked = false;
    bool m_headOnly = false;
    bool m_busy = false; // a response is still being written
    bool m_finished = false; // no further request is served on this socket
    // True while the loop in serveBufferedRequests() is on the stack.
    bool m_serving = false;
    bool m_closeAfterResponse = false;
};

TestHttpServer::TestHttpServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
}

TestHttpServer::~TestHttpServer()
{
    // Connections call back into the server; they go before its members do.
    qDeleteAll(findChildren<TestHttpConnection *>(QString(), Qt::FindDirectChildrenOnly));
}

bool TestHttpServer::listen()
{
    return m_server->listen(QHostAddress::LocalHost, 0);
}

// Zero until listen() has succeeded, so URLs must be built after it.
quint16 TestHttpServer::port() const
{
    return m_server->serverPort();
}

QString TestHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

// In strict mode a badly encoded path gives an invalid QUrl instead of being quietly corrected.
QUrl TestHttpServer::url(const QByteArray &rawPath) const
{
    return QUrl::fromEncoded(baseUrl().toLatin1() + rawPath, QUrl::StrictMode);
}

// Replaces any route already set for the path. A response in progress keeps the copy it started
// with.
void TestHttpServer::setRoute(const QByteArray &rawPath, const Route &route)
{
    m_routes.insert(rawPath, route);
}

void TestHttpServer::setFile(const QByteArray &rawPath, const QByteArray &body)
{
    Route route;
    route.body = body;
    setRoute(rawPath, route);
}

void TestHttpServer::removeRoute(const QByteArray &rawPath)
{
    m_routes.remove(rawPath);
}

// Since hits start again from zero, faultyRequests of routes set afterwards counts afresh. The
// count of accepted connections restarts too, while openConnections() still includes older ones.
void TestHttpServer::clear()
{
    m_routes.clear();
    m_requests.clear();
    m_requestLines.clear();
    m_lastHeaders.clear();
    m_connectionsAccepted = 0;
}

int TestHttpServer::hits(const QByteArray &rawPath) const
{
    int count = 0;
    for (const QByteArray &target : m_requests) {
        if (pathOf(target) == rawPath)
            ++count;
    }
    return count;
}

QByteArray TestHttpServer::lastRequestHeader(const QByteArray &name) const
{
    for (const Header &header : m_lastHeaders) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

// A connection whose socket has closed remains a child until the event loop deletes it, so the
// socket state decides and not the number of children.
int TestHttpServer::openConnections() const
{
    int open = 0;
    const QList<TestHttpConnection *> connections
        = findChildren<TestHttpConnection *>(QString(), Qt::FindDirectChildrenOnly);
    for (const TestHttpConnection *connection : connections) {
        if (connection->isOpen())
            ++open;
    }
    return open;
}

void TestHttpServer::onNewConnection()
{
    // Takes every waiting connection, as several may be queued by the time the signal is handled.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        ++m_connectionsAccepted;
        new TestHttpConnection(socket, this);
    }
}

void TestHttpServer::record(const QByteArray &requestLine, const QByteArray &target, const QList<Header> &headers)
{
    m_requestLines.append(requestLine);
    m_requests.append(target);
    m_lastHeaders = headers;
}

// Without a match the result is a default Route, which looks like a valid 200 with an empty body,
// so callers must check found.
TestHttpServer::Route TestHttpServer::routeFor(const QByteArray &target, bool *found) const
{
    QByteArray path = pathOf(target);
    // An absolute-form target ("http://host:port/path") names the same path.
    if (path.startsWith("http://")) {
        const int slash = path.indexOf('/', 7);
        path = slash < 0 ? QByteArray("/") : path.mid(slash);
    }
    const auto route = m_routes.constFind(path);
    *found = route != m_routes.constEnd();
    return *found ? *route : Route();
}

#include "TestHttpServer.moc"
