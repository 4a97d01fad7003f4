// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

// What transfers share: one libcurl multi handle (its connection cache, HTTP/2 multiplexing,
// DNS cache) driven by the event loop of the thread that owns the session. Every HttpTransfer
// is made on a session; connections to a server are kept alive and reused across transfers.
class TransferSession : public QObject
{
    Q_OBJECT

public:
    explicit TransferSession(QObject *parent = nullptr);
    ~TransferSession() override;

    // What every request names itself: "vellamoria-launcher/" and the project's version.
    static QByteArray userAgent();

    // No byte for this long (or a trickle far below any usable speed) fails a transfer.
    static constexpr int defaultStallTimeoutMs = 30000;
    void setStallTimeoutMs(int milliseconds);
    int stallTimeoutMs() const { return m_stallTimeoutMs; }

    // A file whose furthest byte has not grown for this long, across a transfer's attempts and
    // hosts, has failed: no attempt is made that could end later than this after its last growth
    // (a trickle, or a few bytes sent to each attempt before silence, is no growth). With the
    // usual stall time and waits, a server that brings nothing new is told after about 61 s.
    static constexpr int defaultSilenceLimitMs = 90000;
    void setSilenceLimitMs(int milliseconds) { m_silenceLimitMs = qMax(1, milliseconds); }
    int silenceLimitMs() const { return m_silenceLimitMs; }

    // The wait before a transfer's first retry; each further retry waits twice as long.
    static constexpr int defaultFirstRetryDelayMs = 1000;
    void setFirstRetryDelayMs(int milliseconds) { m_firstRetryDelayMs = qMax(0, milliseconds); }
    int firstRetryDelayMs() const { return m_firstRetryDelayMs; }

    // Connections opened to one host at most; over HTTP/2 transfers share one connection as
    // streams instead.
    static constexpr int defaultMaxConnectionsPerHost = 8;
    void setMaxConnectionsPerHost(int connections);
    int maxConnectionsPerHost() const { return m_maxConnectionsPerHost; }

    // Hosts of the same files: a transfer marked mirrorable whose URL is `originBase` followed by
    // a path may be asked of any `mirrorBase` followed by the same path. Each attempt goes to
    // the host that would serve it soonest by the throughput measured this run (a host not yet
    // measured is tried); one that fails it gives it to another at once, and the retry waits
    // apply only once every host has failed it. A file that its host would take far longer to
    // send than another host goes on there, from the bytes it has. A host that fails three
    // requests in a row rests for a minute; a mirror that served wrong content is not asked
    // again this run. Named again, a host keeps what was learnt of it. Without mirrors, transfers go
    // where their URL says.
    void setMirrors(const QString &originBase, const QStringList &mirrorBases);
    // The origin first, then the mirrors, as named last.
    QStringList hosts() const;
    // A caller found that `host` (as HttpTransfer::host() names it) served bytes that are not
    // the file's: it is not asked again this run, unless it is the origin, the last resort of
    // every request (HostPool::ban).
    void reportBadContent(const QString &host);
    // How many requests are worth having in flight at once: the connections per host times the
    // hosts neither banned nor resting (the origin alone without mirrors).
    int requestCapacity() const;
    // Body bytes received from each host named this run, the origin first: those of every
    // transfer below the origin's base or sent to a mirror in its place.
    QList<QPair<QString, qint64>> bytesByHost() const;

    // The most body bytes a second that all transfers together receive; 0, the default, for no
    // limit. A transfer that would go beyond is paused until the shared allowance refills; a
    // paused transfer is not stalled.
    void setRateLimit(qint64 bytesPerSecond);
    qint64 rateLimit() const;
    // The receive buffer a transfer asks libcurl for: `wanted`, or under a limit about 50 ms of
    // the limit's bytes, from 16 KiB on.
    static long receiveBufferSize(qint64 rateLimit, long wanted);

private:
    friend class HttpTransfer;
    class Private;
    Private *d;
    int m_stallTimeoutMs = defaultStallTimeoutMs;
    int m_firstRetryDelayMs = defaultFirstRetryDelayMs;
    int m_silenceLimitMs = defaultSilenceLimitMs;
    int m_maxConnectionsPerHost = defaultMaxConnectionsPerHost;
};
