// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Transfer.h"

#include <QByteArray>
#include <QList>
#include <QString>

class QIODevice;
class TransferSession;

// One HTTP GET of one URL, its body streamed into an open device as it arrives.
// Emits dataReadProgress() while the body arrives (total 0 when the server announced no size)
// and exactly one done(failed) at the end.
class HttpTransfer : public Transfer
{
    Q_OBJECT

public:
    // The session must outlive the transfer.
    explicit HttpTransfer(TransferSession *session, QObject *parent = nullptr);
    ~HttpTransfer() override;

    // Starts the GET. `target` must stay alive until done(). The URL is requested as
    // RequestPath::requestUrl() makes it: its query and fragment are not sent.
    void get(const QString &urlText, QIODevice *target);

    // The file may come from any of the session's hosts (TransferSession::setMirrors()) when its
    // URL lies below the origin's base: each attempt asks the host the session picks, and a host
    // that fails gives the request to another at once. Call before get().
    void setMirrorable(bool mirrorable);
    // The base of the host (the origin's or a mirror's, as the session names it) that the last
    // attempt asked; empty when the URL is not below the session's origin.
    QString host() const;

    void abort() override;

    // The body must be exactly `size` bytes whose SHA-256 is `sha256` (32 raw bytes). The
    // transfer fails with Error::Content as soon as more bytes arrive than `size`, and at the
    // end when the size or the hash differs; the hash is computed while the body streams.
    // Call before get().
    void setExpectedContent(qint64 size, const QByteArray &sha256);

    // Asks for the head alone (a HEAD request): nothing is written. Call before get().
    void setHeadOnly(bool headOnly) { m_headOnly = headOnly; }

    // By default the body of any response is written and an HTTP error status is not a failure.
    // When set, only a 200 (or a 206 with the rest a retry asked for) counts as success: any
    // other status, a 204 and the other 2xx included, fails, and its body is not written.
    void setFailOnHttpError(bool fail) { m_failOnHttpError = fail; }

    // The transfer fails with Error::Content as soon as more than `bytes` of body arrive; the
    // bytes beyond are not written. Negative, the default: no limit.
    void setMaximumBodySize(qint64 bytes) { m_maximumBodySize = bytes; }

    // A passing failure is tried again up to `retries` times before done(true), after waits that
    // grow from the session's first retry delay (RetryPolicy tells which failures pass and how
    // long each wait is). A retry continues from the bytes already received when the first
    // answer named a validator (If-Range on it) or the content is known by
    // setExpectedContent(); otherwise the body starts over. No retry is made that could end past
    // the session's silence limit after the server's last byte. An abort during a wait ends the
    // transfer at once. Call before get().
    void setRetries(int retries);

    // The target already holds the first `offset` bytes of the body, from an earlier run. The
    // request asks for the rest only, with If-Range on `validator` when there is one. An answer
    // with the whole body starts it over; with setExpectedContent(), a hash that disagrees at the
    // end starts it over once. The target must be a file open for reading and writing, or
    // setExpectedContent() cannot check the bytes already there; those are hashed beside the
    // event loop before the request goes out. Call before get().
    void resumeFrom(qint64 offset, const QByteArray &validator);

    // The strong validator of the body in the target (its ETag, else its Last-Modified date),
    // once an answer's head has arrived; empty when the server gave none.
    QByteArray validator() const;
    // Requests made so far, retries included.
    int attempts() const;

    int httpStatus() const { return m_httpStatus; }
    // The SHA-256 of the body (32 raw bytes) once it ended whole with setExpectedContent(): the
    // bytes kept from before and those received, as they were written to the target, in order.
    QByteArray sha256() const { return m_sha256; }
    // Body bytes that each host sent, by their offset in the body, as the target holds them now.
    struct Served
    {
        QString host;
        qint64 offset = 0;
        qint64 length = 0;
    };
    QList<Served> served() const;

private:
    friend class TransferSession;
    class Private;
    // The transfer's one end: done() follows from the event loop.
    void end(Error error, const QString &reason);

    Private *d;
    bool m_failOnHttpError = false;
    bool m_headOnly = false;
    qint64 m_maximumBodySize = -1;
    int m_httpStatus = 0;
    QByteArray m_sha256;
};
