// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QIODevice;
class QNetworkAccessManager;

// One HTTP GET of one URL, its body streamed into an open device as it arrives.
// Emits dataReadProgress() while the body arrives (total 0 when the server announced no size)
// and exactly one done(failed) at the end.
class HttpTransfer : public QObject
{
    Q_OBJECT

public:
    enum class Error {
        None,
        Aborted, // abort() was called
        TimedOut, // no byte arrived for transferTimeout()
        Network, // host not found, refused, reset, TLS failure, body cut short, ...
        HttpStatus, // the server answered with a non-2xx status and failOnHttpError is set
        LocalWrite, // the target device refused the bytes (disk full, closed device, ...)
        LocalOpen, // the caller could not open its target; see failWithoutRequest()
    };
    Q_ENUM(Error)

    explicit HttpTransfer(QObject *parent = nullptr);
    ~HttpTransfer() override;

    // Starts the GET. `target` must stay alive until done(). Only the URL's path is requested:
    // its query and fragment are not sent.
    void get(const QString &urlText, QIODevice *target);

    // Ends the transfer as failed with `kind` without sending anything; done(true) follows
    // from the event loop, as it would for a real transfer.
    void failWithoutRequest(Error kind);

    void abort();

    // By default the body of any response is written and an HTTP error status is not a failure.
    // When set, only a 2xx final status counts as success.
    void setFailOnHttpError(bool fail) { m_failOnHttpError = fail; }

    Error error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    int httpStatus() const { return m_httpStatus; }
    bool isFinished() const { return m_finished; }

    // The request a URL text turns into: scheme http or https (https in any letter case gives
    // https, anything else http), host, explicit port if any, and the decoded path re-encoded
    // as UTF-8 with every byte but the unreserved ones and "!$&'()*+,;=:@/" percent-encoded.
    static QUrl requestUrl(const QString &urlText);

    // The manager every transfer shares, so that connections to the server are kept alive.
    // Its transfer timeout (no byte for that long fails the transfer) defaults to 30 s.
    static QNetworkAccessManager *networkManager();
    static constexpr int defaultTransferTimeoutMs = 30000;
    // Bytes the toolkit may hold for a transfer before it stops reading from the socket: the
    // body never piles up in memory when the disk or the window is slower than the network.
    static constexpr qint64 readBufferBytes = 1 << 20;

signals:
    void dataReadProgress(qint64 received, qint64 total);
    void done(bool failed);

private:
    void onReadyRead();
    void onFinished();
    void finish(Error kind, const QString &message);

    QPointer<QNetworkReply> m_reply;
    QIODevice *m_target = nullptr;
    qint64 m_received = 0;
    qint64 m_total = 0;
    int m_httpStatus = 0;
    bool m_failOnHttpError = false;
    bool m_abortRequested = false;
    bool m_finished = false;
    Error m_error = Error::None;
    QString m_errorString;
};
