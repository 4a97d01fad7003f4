// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

class QTcpServer;

// An HTTP/1.1 server on 127.0.0.1 for tests, with faults that can be injected per path.
// It runs on the event loop of the thread that owns it, so a test drives it and the code under
// test with the same QSignalSpy::wait / QTRY_* calls. Connections are kept alive between
// requests, and pipelined or fragmented requests are read in order.
class TestHttpServer : public QObject
{
    Q_OBJECT

public:
    enum class Fault {
        None, // `status` with the whole body and its Content-Length
        Status, // the same; names the intent when `status` is an error status
        DropMidBody, // full Content-Length, `dropAfter` bytes of body, then a reset
        ShortBody, // full Content-Length, `dropAfter` bytes of body, then a clean close
        Chunked, // Transfer-Encoding: chunked, chunks of `trickleChunk` bytes, no length
        Trickle, // Content-Length, body in `trickleChunk` pieces every `trickleIntervalMs`
        Stall, // full Content-Length, `dropAfter` bytes of body, then silence
        Redirect, // 302 (or `status` if it is 3xx) to `location`
        CloseWithoutResponse, // the request is read, then the connection closed without a byte
        BrokenChunkSize, // chunked: one chunk of `trickleChunk` bytes, a size line that is not hex, a close
        DuplicateContentLength, // two Content-Length headers, the body's size and its half, the body, a close
        MisplacedRange, // a range request gets 206 with the body from its first byte, not the part asked for
    };
    Q_ENUM(Fault)

    using Header = QPair<QByteArray, QByteArray>;

    struct Route
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
        Fault fault = Fault::None;
        QByteArray location; // redirect target: a path on this server ("/x") or an absolute URL
        int trickleChunk = 1024;
        int trickleIntervalMs = 5;
        qint64 dropAfter = -1; // body bytes sent before DropMidBody/ShortBody/Stall; -1: half
        QList<Header> extraHeaders; // sent as given in every response of the route
        // The fault (and `status`) applies to the route's first `faultyRequests` requests only;
        // later ones get 200 and the body. -1: every request.
        int faultyRequests = -1;
        // Sent as the ETag of every response; with `ranges`, "Range: bytes=N-" is honoured
        // (206 with the rest) unless an If-Range names another ETag (200 with the whole body).
        QByteArray etag;
        bool ranges = false;
        // The content is this many zero bytes followed by `body`, the zeros neither held nor sent:
        // only a range request from at least here is answered (with `ranges`), anything else
        // gets a 500. For continuing large files whose start is on disk already.
        qint64 zeroPrefix = 0;
    };

    explicit TestHttpServer(QObject *parent = nullptr);
    ~TestHttpServer() override;

    // Listens on 127.0.0.1 on a port chosen by the system.
    bool listen();
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:PORT"
    QUrl url(const QByteArray &rawPath) const; // baseUrl followed by the path, taken as encoded

    // `rawPath` is compared with the request-target as it came on the wire, percent-encoding
    // and all, after its query is cut off. A path without a route gets a 404 page.
    void setRoute(const QByteArray &rawPath, const Route &route);
    void setFile(const QByteArray &rawPath, const QByteArray &body);
    void removeRoute(const QByteArray &rawPath);
    // Forgets every route and everything recorded; open connections stay open.
    void clear();

    // Request-targets in arrival order, exactly as on the request line (query included).
    QList<QByteArray> requests() const { return m_requests; }
    // Whole request lines, e.g. "GET /a%20b HTTP/1.1".
    QList<QByteArray> requestLines() const { return m_requestLines; }
    // Requests whose target, query cut off, is `rawPath`.
    int hits(const QByteArray &rawPath) const;
    QList<Header> lastRequestHeaders() const { return m_lastHeaders; }
    // Value of a header of the last request, name compared without case; empty when absent.
    QByteArray lastRequestHeader(const QByteArray &name) const;

    int connectionsAccepted() const { return m_connectionsAccepted; }
    int openConnections() const;

signals:
    // Emitted when a request has been read, before its route is looked up, so a receiver may
    // still change the route that answers it.
    void requestReceived(const QByteArray &target);

private:
    friend class TestHttpConnection;

    void onNewConnection();
    void record(const QByteArray &requestLine, const QByteArray &target, const QList<Header> &headers);
    Route routeFor(const QByteArray &target, bool *found) const;

    QTcpServer *m_server;
    QHash<QByteArray, Route> m_routes;
    QList<QByteArray> m_requests;
    QList<QByteArray> m_requestLines;
    QList<Header> m_lastHeaders;
    int m_connectionsAccepted = 0;
};
