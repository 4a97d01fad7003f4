// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "HttpTransfer.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The fields of one response head that tell what its body is, gathered as the head arrives.
// A redirect or an interim (1xx) head is followed by another.
struct ResponseHead
{
    int status = 0;
    QList<QByteArray> contentLengths; // every value given, in order
    QList<QByteArray> contentCodings; // in lower case, in order
    QList<QByteArray> transferCodings; // in lower case, in order
    QByteArray contentRange;
    QByteArray etag;
    QByteArray lastModified;
    bool hasLocation = false; // of a redirect

    // The head that a status line ("HTTP/1.1 206 Partial Content") starts.
    static ResponseHead startedBy(const QByteArray &statusLine);
    // Takes a field, `name` in lower case and `value` trimmed; other fields than the above are
    // ignored.
    void addField(const QByteArray &name, const QByteArray &value);

    bool isRedirect() const { return status >= 300 && status < 400; }
    // Whether another head comes after this one: an interim answer, or a redirect that names
    // where to.
    bool leadsToAnother() const { return status < 200 || (isRedirect() && hasLocation); }
    // The strong validator of the body: its ETag unless weak, else its Last-Modified date.
    QByteArray validator() const;
};

// What the request asked for, and what the transfer knew of the content before the answer.
struct RequestedBody
{
    qint64 rangeFrom = -1; // the rest of the body from this byte on; -1: the whole body
    qint64 completeLength = -1; // of the content, when an earlier answer gave it
    qint64 expectedSize = -1; // of the content, when the caller knows it
    bool failOnHttpError = false; // only a 200, or a 206 with the rest asked for, is the body
};

// What to do with the body that follows a final head.
struct HeadVerdict
{
    enum class Body {
        Whole, // the body follows from its first byte (the content, or an error page taken as it is)
        Rest, // the body follows from the first byte asked for, after the bytes kept
        Refused, // the attempt fails: see error, reason and passing
    };
    Body body = Body::Whole;
    // The bytes kept from before are dropped first: the answer is not their rest. Refused
    // answers too, so that the next attempt asks for the whole body.
    bool startsOver = false;
    HttpTransfer::Error error = HttpTransfer::Error::None;
    QString reason;
    bool passing = false; // the next attempt may get another answer
    qint64 total = 0; // what the progress counts up to; 0 when the head announced no length
    qint64 completeLength = -1; // of the content, as known after this head
    bool namesContent = false; // the head's validator names the content from now on
};

// Only the whole content as stored, or the rest of it when the rest was asked for, is the
// body: a part that was not asked for, another part, two lengths or an encoding that was not
// asked for are the server breaking its own framing.
HeadVerdict judgeHead(const ResponseHead &head, const RequestedBody &request);
