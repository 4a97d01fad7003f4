// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

class QIODevice;
class TransferSession;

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
        TimedOut, // no byte arrived for the session's stall timeout
        Network, // host not found, refused, reset, TLS failure, body cut short or not whole, ...
        HttpStatus, // the server answered with a non-2xx status and failOnHttpError is set
        LocalWrite, // the target device refused the bytes (disk full, closed device, ...)
        LocalOpen, // the caller could not open its target; see failWithoutRequest()
        Content, // the body is not what setExpectedContent() announced (size or SHA-256)
    };
    Q_ENUM(Error)

    // The session must outlive the transfer.
    explicit HttpTransfer(TransferSession *session, QObject *parent = nullptr);
    ~HttpTransfer() override;

    // Starts the GET. `target` must stay alive until done(). Only the URL's path is requested:
    // its query and fragment are not sent.
    void get(const QString &urlText, QIODevice *target);

    // Ends the transfer as failed with `kind` without sending anything; done(true) follows
    // from the event loop, as it would for a real transfer.
    void failWithoutRequest(Error kind);

    void abort();

    // The body must be exactly `size` bytes whose SHA-256 is `sha256` (32 raw bytes). The
    // transfer fails with Error::Content as soon as more bytes arrive than `size`, and at the
    // end when the size or the hash differs; the hash is computed while the body streams.
    // Call before get().
    void setExpectedContent(qint64 size, const QByteArray &sha256);

    // By default the body of any response is written and an HTTP error status is not a failure.
    // When set, only a 2xx final status counts as success.
    void setFailOnHttpError(bool fail) { m_failOnHttpError = fail; }

    Error error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    int httpStatus() const { return m_httpStatus; }
    bool isFinished() const { return m_finished; }

    // The request a URL text turns into: scheme http or https (https in any letter case gives
    // https, anything else http), host, explicit port if any, and the decoded path re-encoded
    // as UTF-8 with every byte but the unreserved ones and "!$&'()*+,;=:@/" percent-encoded,
    // its dot segments resolved.
    static QUrl requestUrl(const QString &urlText);

signals:
    void dataReadProgress(qint64 received, qint64 total);
    void done(bool failed);

private:
    friend class TransferSession;
    class Private;
    void finish(Error kind, const QString &message);

    Private *d;
    bool m_failOnHttpError = false;
    bool m_finished = false;
    int m_httpStatus = 0;
    Error m_error = Error::None;
    QString m_errorString;
};
