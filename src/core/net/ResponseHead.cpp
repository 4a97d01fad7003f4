// SPDX-License-Identifier: GPL-3.0-or-later
#include "ResponseHead.h"

#include "RetryPolicy.h"

using Error = HttpTransfer::Error;

namespace {

QList<QByteArray> headerTokens(const QByteArray &value)
{
    QList<QByteArray> tokens;
    for (const QByteArray &part : value.split(',')) {
        const QByteArray token = part.trimmed().toLower();
        if (!token.isEmpty())
            tokens.append(token);
    }
    return tokens;
}

HeadVerdict refused(HeadVerdict verdict, Error error, const QString &reason, bool passing = false)
{
    verdict.body = HeadVerdict::Body::Refused;
    verdict.error = error;
    verdict.reason = reason;
    verdict.passing = passing;
    return verdict;
}

// The complete length of the content when the Content-Range "bytes FIRST-LAST/COMPLETE" holds
// the rest from `request.rangeFrom` to the end of the content as known; -1 when it does not.
qint64 restLength(const QByteArray &contentRange, const RequestedBody &request)
{
    const QByteArray value = contentRange.trimmed();
    if (!value.startsWith("bytes "))
        return -1;
    const QByteArray byteRange = value.mid(6).trimmed();
    const qsizetype dash = byteRange.indexOf('-');
    const qsizetype slash = byteRange.indexOf('/');
    if (dash <= 0 || slash <= dash)
        return -1;
    bool firstRead = false, lastRead = false, completeRead = false;
    const qint64 first = byteRange.left(dash).toLongLong(&firstRead);
    const qint64 last = byteRange.mid(dash + 1, slash - dash - 1).toLongLong(&lastRead);
    const qint64 complete = byteRange.mid(slash + 1).toLongLong(&completeRead);
    // The server's numbers are checked before any arithmetic on them.
    if (!firstRead || !lastRead || !completeRead || complete <= 0 || first != request.rangeFrom || last != complete - 1
        || last < first)
        return -1;
    if (request.completeLength >= 0 && complete != request.completeLength)
        return -1;
    if (request.expectedSize >= 0 && complete != request.expectedSize)
        return -1;
    return complete;
}

} // namespace

ResponseHead ResponseHead::startedBy(const QByteArray &statusLine)
{
    ResponseHead head;
    // The second of the line's words, read in place.
    QByteArrayView rest = QByteArrayView(statusLine).trimmed();
    const auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!rest.isEmpty() && !isBlank(rest.front()))
        rest = rest.sliced(1);
    rest = rest.trimmed();
    qsizetype length = 0;
    while (length < rest.size() && !isBlank(rest.at(length)))
        ++length;
    head.status = rest.first(length).toInt();
    return head;
}

void ResponseHead::addField(const QByteArray &name, const QByteArray &value)
{
    if (name == "content-length") {
        for (const QByteArray &length : value.split(','))
            contentLengths.append(length.trimmed());
    } else if (name == "content-encoding") {
        contentCodings += headerTokens(value);
    } else if (name == "transfer-encoding") {
        transferCodings += headerTokens(value);
    } else if (name == "etag") {
        etag = value;
    } else if (name == "last-modified") {
        lastModified = value;
    } else if (name == "content-range") {
        contentRange = value;
    } else if (name == "location" && isRedirect()) {
        hasLocation = true;
    }
}

QByteArray ResponseHead::validator() const
{
    // A weak ETag may not be used to ask for a range.
    return !etag.isEmpty() && !etag.startsWith("W/") ? etag : lastModified;
}

HeadVerdict judgeHead(const ResponseHead &head, const RequestedBody &request)
{
    HeadVerdict verdict;
    verdict.completeLength = request.completeLength;
    qint64 rangeFrom = request.rangeFrom;
    const bool success = head.status >= 200 && head.status < 300;
    // Only these carry a file: a 204, or any other 2xx, holds none of its bytes.
    const bool carriesFile = head.status == 200 || head.status == 206;
    const auto refusedStatus = [&](const HeadVerdict &refusing) {
        const QString reason = success ? QStringLiteral("the server answered HTTP %1, which carries no file")
                                       : QStringLiteral("the server answered HTTP %1");
        return refused(refusing, Error::HttpStatus, reason.arg(head.status), RetryPolicy::passesStatus(head.status));
    };
    if (rangeFrom >= 0 && head.status != 206) {
        if (head.status == 416) {
            // The bytes kept were not the start of the file the server has now: once more, whole.
            verdict.startsOver = true;
            return refused(
                verdict, Error::HttpStatus, QStringLiteral("the server cannot send the rest of the file (416)"), true);
        }
        // A busy server's answer (429, 503, ...) tells nothing of the bytes kept: they stay, and
        // the next attempt asks for the rest again.
        if (request.failOnHttpError && !carriesFile)
            return refusedStatus(verdict);
        // Not the rest that was asked for: what comes is a whole body.
        verdict.startsOver = true;
        rangeFrom = -1;
    }
    if (request.failOnHttpError && !carriesFile)
        return refusedStatus(verdict);

    if (head.status == 206 && rangeFrom < 0)
        return refused(verdict, Error::Protocol, QStringLiteral("the server answered with part of the file (206)"));
    const qint64 restOf = head.status == 206 ? restLength(head.contentRange, request) : -1;
    if (head.status == 206 && restOf < 0) {
        return refused(verdict, Error::Protocol,
            QStringLiteral("the server answered with another part of the file than the rest asked for (%1)")
                .arg(QString::fromLatin1(head.contentRange)));
    }
    for (const QByteArray &coding : head.contentCodings) {
        if (coding != "identity") {
            return refused(verdict, Error::Protocol,
                QStringLiteral("the server sent the body with content encoding %1").arg(QString::fromLatin1(coding)));
        }
    }
    for (const QByteArray &coding : head.transferCodings) {
        if (coding != "chunked") {
            return refused(verdict, Error::Protocol,
                QStringLiteral("the server sent the body with transfer encoding %1").arg(QString::fromLatin1(coding)));
        }
    }
    for (const QByteArray &length : head.contentLengths) {
        if (length != head.contentLengths.first())
            return refused(verdict, Error::Protocol, QStringLiteral("the server announced conflicting body lengths"));
    }

    if (head.status == 206) {
        verdict.body = HeadVerdict::Body::Rest;
        verdict.total = restOf;
        verdict.completeLength = restOf;
        return verdict;
    }
    if (head.transferCodings.isEmpty() && !head.contentLengths.isEmpty())
        verdict.total = qMax<qint64>(0, head.contentLengths.first().toLongLong());
    if (success) {
        verdict.namesContent = true;
        verdict.completeLength = verdict.total > 0 ? verdict.total : -1;
    }
    return verdict;
}
