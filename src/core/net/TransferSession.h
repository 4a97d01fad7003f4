// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QObject>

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

    // A server that sent nothing for this long (no byte of the body, no answer), across a
    // transfer's attempts, has failed it: no retry is made that could end later than this after
    // the last byte. With the usual stall time and waits, a silent server is told after 61 s.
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

private:
    friend class HttpTransfer;
    class Private;
    Private *d;
    int m_stallTimeoutMs = defaultStallTimeoutMs;
    int m_firstRetryDelayMs = defaultFirstRetryDelayMs;
    int m_silenceLimitMs = defaultSilenceLimitMs;
    int m_maxConnectionsPerHost = defaultMaxConnectionsPerHost;
};
