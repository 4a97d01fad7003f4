// SPDX-License-Identifier: GPL-3.0-or-later
// HttpTransfer::Private: each attempt of a transfer on libcurl, from its request (the whole body,
// or the rest with Range) through its head and body to its end, and the waits between attempts.
#include "RequestPath.h"
#include "SystemError.h"
#include "TransferInternals.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileDevice>
#include <QIODevice>
#include <QTimer>
#include <QUrl>

#include <openssl/crypto.h>

using Failure = RetryPolicy::Failure;

namespace {

// The error buffer holds the more specific text, but libcurl does not fill it for every failure;
// when it is empty, the general text of the code stands in.
QString curlMessage(CURLcode result, const char *errorBuffer)
{
    return QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(result));
}

// Sorts a libcurl result into the terms of RetryPolicy::passes(). A code not listed becomes Other,
// which does not pass, so such a failure is not waited out and retried.
Failure failureOf(CURLcode result)
{
    switch (result) {
    case CURLE_COULDNT_CONNECT:
        return Failure::ConnectionRefused;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return Failure::ConnectionBroken;
    case CURLE_PARTIAL_FILE:
        return Failure::BodyCutShort;
    case CURLE_GOT_NOTHING:
        return Failure::NoAnswer;
    case CURLE_OPERATION_TIMEDOUT:
        return Failure::Stall;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return Failure::Http2Stream;
    default:
        return Failure::Other;
    }
}

} // namespace

HttpTransfer::Private::Private(HttpTransfer *transfer, TransferSession *owner)
    : q(transfer)
    , session(owner)
{
}

// A handle left paused is destroyed; another one goes back to the session through keepHandle().
// The header list is freed last, after the handle has been let go, because libcurl does not copy a
// list given to CURLOPT_HTTPHEADER.
HttpTransfer::Private::~Private()
{
    if (easy && leftPaused)
        curl_easy_cleanup(easy);
    else if (easy)
        session->d->keepHandle(easy);
    curl_slist_free_all(rangeHeaders);
}

// Begins the first attempt and each later one. What belongs to a single attempt is reset here,
// while received, validator and the target's bytes carry over and decide between asking for the
// rest and starting over.
void HttpTransfer::Private::startAttempt()
{
    ++attempts;
    if (choosesHost())
        chooseHost();
    if (host >= 0) {
        session->d->hosts.attemptStarted(host, session->d->nowMs());
        onHost = true;
    }
    receivedAtAttemptStart = received;
    requestSentMs = -1;
    retryAfterMs = -1;
    rangeFrom = -1;
    curl_slist_free_all(rangeHeaders);
    rangeHeaders = nullptr;
    if (received > 0) {
        // With all expected bytes already kept there is no rest to ask for: a range from byte 1000
        // of a 1000-byte file lies past its end. Such a body is fetched again from the start.
        const bool whole = expectContent && received >= expectedSize;
        const bool sameContentKnowable = !validator.isEmpty() || expectContent;
        if (!whole && sameContentKnowable && qobject_cast<QFileDevice *>(target)) {
            rangeFrom = received;
            // A handle takes one header list, so the session's own headers are copied in front of
            // Range and If-Range; otherwise setting this list would drop them.
            for (curl_slist *header = session->d->requestHeaders; header; header = header->next)
                rangeHeaders = curl_slist_append(rangeHeaders, header->data);
            rangeHeaders = curl_slist_append(
                rangeHeaders, QByteArray("Range: bytes=" + QByteArray::number(received) + '-').constData());
            if (!validator.isEmpty())
                rangeHeaders = curl_slist_append(rangeHeaders, QByteArray("If-Range: " + validator).constData());
            else
                keptBytesUnchecked = true;
        } else if (!startOver()) {
            q->end(Error::LocalWrite, QStringLiteral("cannot start the download over"));
            return;
        }
    }
    // libcurl keeps only the pointer, so rangeHeaders must live until the attempt has ended; it is
    // freed at the next start or in the destructor.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, rangeHeaders ? rangeHeaders : session->d->requestHeaders);
    if (!session->d->start(this))
        q->end(Error::Network, QStringLiteral("the transfer cannot be started"));
}

// Empties the target and resets the counts that describe its contents. On failure it returns false
// before touching those counts. Once bytes have been received, only a file or a QBuffer can be
// emptied.
bool HttpTransfer::Private::startOver()
{
    if (received > 0) {
        bool emptied = false;
        // Resizing a file does not move its position, so without the seek the next write would
        // land at the old offset and leave a gap.
        if (auto *file = qobject_cast<QFileDevice *>(target))
            emptied = file->isOpen() && file->resize(0) && file->seek(0);
        else if (auto *buffer = qobject_cast<QBuffer *>(target)) {
            buffer->buffer().clear();
            emptied = buffer->seek(0);
        }
        if (!emptied)
            return false;
    }
    received = 0;
    reported = 0;
    servedParts.clear();
    keptBytesUnchecked = false;
    // The old hash has already taken in the dropped bytes, so a fresh one is needed.
    if (expectContent)
        hash = std::make_unique<BackgroundSha256>();
    return true;
}

int HttpTransfer::Private::onRequestReady(void *self, char *, char *, int, int)
{
    // A connection is ready: from now on the server owes bytes. Time spent waiting for a free
    // connection does not count as a stall, nor as the server's silence.
    auto *d = static_cast<Private *>(self);
    d->armStallClock();
    d->requestSentMs = d->session->d->nowMs();
    // Set at the first request only; a later attempt finds a time here and does not restart the
    // count of the server's silence.
    if (d->grewAtMs < 0) {
        d->grewAtMs = d->session->d->nowMs();
        d->growthMark = d->received + growthBytes;
    }
    return CURL_PREREQFUNC_OK;
}

// Returning anything but the given length makes libcurl stop the transfer. The line wraps
// libcurl's own memory without copying it, so whatever outlives this call must be copied out, as
// onHeaderLine() does for names and values.
size_t HttpTransfer::Private::onHeader(char *bytes, size_t size, size_t count, void *self)
{
    auto *d = static_cast<Private *>(self);
    const size_t length = size * count;
    if (!d->q || d->abortRequested || d->q->isFinished())
        return CURL_WRITEFUNC_ERROR;
    d->lastActivityMs = d->session->d->nowMs();
    d->onHeaderLine(QByteArray::fromRawData(bytes, qsizetype(length)));
    return d->hasRefused() ? CURL_WRITEFUNC_ERROR : length;
}

void HttpTransfer::Private::onHeaderLine(const QByteArray &line)
{
    if (line.startsWith("HTTP/")) {
        // A new response head: a redirect or an interim answer may come before the final one.
        head = ResponseHead::startedBy(line);
        // A Retry-After counts only for the head that carried it, not for one that follows.
        retryAfterMs = -1;
        return;
    }
    if (line == "\r\n" || line == "\n") {
        // The blank line ends a head. After an interim answer, or a redirect with a Location,
        // another head follows and nothing is judged yet.
        if (!head.leadsToAnother())
            takeFinalHead();
        return;
    }
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return;
    // One copy of each, the name lower-cased in place: a head has a dozen fields, and thousands
    // of small files have as many heads.
    const QByteArrayView field(line);
    const QByteArray name = field.first(colon).trimmed().toByteArray().toLower();
    const QByteArray value = field.sliced(colon + 1).trimmed().toByteArray();
    head.addField(name, value);
    if (name == "retry-after")
        retryAfterMs = RetryPolicy::retryAfterMs(value, QDateTime::currentDateTimeUtc());
    else if (name == "location" && head.isRedirect())
        checkRedirect(value);
}

// Runs while the redirect's head is still arriving, so a refusal makes onHeader() stop libcurl
// before it follows the address.
void HttpTransfer::Private::checkRedirect(const QByteArray &location)
{
    char *current = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
    const QUrl from = QUrl::fromEncoded(QByteArray(current));
    const QUrl to = from.resolved(QUrl::fromEncoded(location));
    const QString scheme = to.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        refuse({ Error::Network, QStringLiteral("refused a redirect to a %1 address").arg(scheme) });
    else if (from.scheme().toLower() == QLatin1String("https") && scheme != QLatin1String("https"))
        refuse({ Error::Network, QStringLiteral("refused a redirect from https down to http") });
}

void HttpTransfer::Private::takeFinalHead()
{
    q->m_httpStatus = head.status;
    const HeadVerdict verdict
        = judgeHead(head, { rangeFrom, completeLength, expectContent ? expectedSize : -1, q->m_failOnHttpError });
    // Comes before the refusal because a refused answer, such as a 416, can also require dropping
    // the kept bytes. With received back at 0, the next attempt sends no Range.
    if (verdict.startsOver) {
        rangeFrom = -1;
        if (!startOver()) {
            refuse(
                { Error::LocalWrite, QStringLiteral("cannot start the download over: %1").arg(target->errorString()) });
            return;
        }
    }
    if (verdict.body == HeadVerdict::Body::Refused) {
        refuse({ verdict.error, verdict.reason, verdict.passing });
        return;
    }
    total = verdict.total;
    completeLength = verdict.completeLength;
    // A 206 does not set namesContent, so the validator from the earlier whole answer stays in use
    // for further ranges.
    if (verdict.namesContent)
        validator = head.validator();
}

// Takes one piece of the body: pause or refuse first, then write, hash and count. The counts move
// only after a successful write, so received matches what the target holds.
size_t HttpTransfer::Private::onBody(char *bytes, size_t size, size_t count, void *self)
{
    auto *d = static_cast<Private *>(self);
    const qint64 length = qint64(size * count);
    if (!d->q || d->abortRequested || d->hasRefused() || d->q->isFinished())
        return CURL_WRITEFUNC_ERROR;
    // libcurl keeps the bytes and hands them again once the handle goes on.
    if (d->session->d->yieldsNow(d) || (d->session->d->rateLimit > 0 && !d->session->d->admit(d, length)))
        return CURL_WRITEFUNC_PAUSE;
    d->lastActivityMs = d->session->d->nowMs();

    // Tested before the write, so the excess never reaches the target: with 950 of 1000 bytes
    // received, a piece of 60 is refused whole.
    if (d->expectContent && d->received + length > d->expectedSize) {
        d->refuse(
            { Error::Content, QStringLiteral("the server sent more than the %1 bytes expected").arg(d->expectedSize) });
        return CURL_WRITEFUNC_ERROR;
    }
    if (d->q->m_maximumBodySize >= 0 && d->received + length > d->q->m_maximumBodySize) {
        d->refuse({ Error::Content, QStringLiteral("the body is larger than %1 bytes").arg(d->q->m_maximumBodySize) });
        return CURL_WRITEFUNC_ERROR;
    }
    QString reason = QStringLiteral("no target");
    if (!d->target || !d->target->isOpen() || !SystemError::writeAll(*d->target, { bytes, length }, &reason)) {
        d->refuse({ Error::LocalWrite, QStringLiteral("cannot write the downloaded data: %1").arg(reason) });
        return CURL_WRITEFUNC_ERROR;
    }
    if (d->hash)
        d->hash->add(QByteArrayView(bytes, length));
    if (d->host >= 0) {
        d->session->d->hosts.addBytes(d->host, length, d->session->d->nowMs());
        // Must run before received grows, as noteServed() uses it as the offset of this piece.
        d->noteServed(length);
    }
    d->received += length;
    // The growth time moves only after another growthBytes have come, so a thin trickle does not
    // keep extending the silence limit.
    if (d->received >= d->growthMark) {
        d->grewAtMs = d->lastActivityMs;
        d->growthMark = d->received + growthBytes;
    }
    if (!d->progressQueued) {
        d->progressQueued = true;
        d->session->d->progressed.append(d->q);
    }
    return size_t(length);
}

// Extends the last part when the same host continues exactly where it ended: offset 0, length 100
// plus 50 more bytes gives length 150. Another host starts a new part.
void HttpTransfer::Private::noteServed(qint64 length)
{
    if (!servedParts.isEmpty() && servedParts.constLast().host == host
        && servedParts.constLast().offset + servedParts.constLast().length == received)
        servedParts.last().length += length;
    else
        servedParts.append({ host, received, length });
}

// The first reason in an attempt wins; later ones are often only its consequence. dropAttempt()
// clears it for the next attempt.
void HttpTransfer::Private::refuse(const AttemptEnd &why)
{
    if (!hasRefused())
        refusal = why;
}

// A running timer is left alone and only the time of the last activity moves, which spares a timer
// restart; onStallTimer() works out what is left.
void HttpTransfer::Private::armStallClock()
{
    if (!q)
        return;
    lastActivityMs = session->d->nowMs();
    if (!stallTimer->isActive())
        stallTimer->start(stallTimeoutMs);
}

void HttpTransfer::Private::onStallTimer()
{
    if (q->isFinished())
        return;
    // Held back by the rate limit, not by the server.
    if (paused)
        lastActivityMs = session->d->nowMs();
    const qint64 idle = session->d->nowMs() - lastActivityMs;
    // Bytes came since the timer was set, so it waits for the remainder. With a timeout of 30000
    // ms and the last byte 10000 ms ago, it runs 20000 ms more.
    if (idle < stallTimeoutMs) {
        stallTimer->start(int(stallTimeoutMs - idle));
        return;
    }
    endAttempt({ Error::TimedOut, QStringLiteral("no data received for %1 ms").arg(stallTimeoutMs),
        RetryPolicy::passes(Failure::Stall) });
}

void HttpTransfer::Private::onCurlResult(CURLcode result)
{
    if (q->isFinished())
        return;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0)
        q->m_httpStatus = int(status);

    // Looked at before the result: a callback that stops the transfer shows up in libcurl only as
    // a write error, while the refusal holds the real cause.
    if (hasRefused()) {
        endAttempt(refusal);
    } else if (result != CURLE_OK) {
        const Error error = result == CURLE_OPERATION_TIMEDOUT ? Error::TimedOut : Error::Network;
        endAttempt({ error, curlMessage(result, errorBuffer), RetryPolicy::passes(failureOf(result)) });
    } else if (q->m_failOnHttpError && status != 200 && status != 206) {
        endAttempt({ Error::HttpStatus, QStringLiteral("the server answered HTTP %1").arg(status),
            RetryPolicy::passesStatus(int(status)) });
    } else {
        endAttempt(checkContent());
    }
}

// Gives an end without error when nothing was expected or when size and hash both match. The size
// is compared first, so a body of the wrong length fails without waiting for the digest.
AttemptEnd HttpTransfer::Private::checkContent()
{
    if (!expectContent)
        return {};
    if (received != expectedSize) {
        return { Error::Content,
            QStringLiteral("the body has %1 bytes instead of %2").arg(received).arg(expectedSize) };
    }
    const QByteArray digest = hash->result();
    bodySha256 = digest;
    // CRYPTO_memcmp() reads digest.size() bytes from both sides, so the sizes must be equal before
    // it is called.
    const bool same = expectedSha256.size() == digest.size()
        && CRYPTO_memcmp(digest.constData(), expectedSha256.constData(), size_t(digest.size())) == 0;
    if (!same)
        return { Error::Content, QStringLiteral("the body's SHA-256 differs from the expected one") };
    return {};
}

// Decides what follows an attempt, in this order: finish on success or abort, move to another
// host, start over from nothing, wait and retry, or fail. Each branch either ends the transfer or
// leads to another attempt.
void HttpTransfer::Private::endAttempt(AttemptEnd attemptEnd)
{
    leaveHost();
    if (attemptEnd.error == Error::None || abortRequested || q->isFinished()) {
        if (attemptEnd.error == Error::None && choosesHost()) {
            HostPool &hosts = session->d->hosts;
            hosts.noteServed(host);
            // The file was there to serve: the mirrors that lacked it lag behind.
            for (const int lagging : std::as_const(missingOn))
                hosts.noteFailed(lagging, session->d->nowMs());
        }
        q->end(attemptEnd.error, attemptEnd.reason);
        return;
    }
    // Whatever the retries and the hosts: no attempt that could end later than the silence limit
    // after the file last grew.
    const qint64 stillForMs = grewAtMs < 0 ? 0 : session->d->nowMs() - grewAtMs;
    // The wait is 0 because another host is asked at once. With 50000 ms of silence, a 30000 ms
    // stall timeout and a 90000 ms limit, 80000 fits; a retry after 15000 ms would make 95000 and
    // is given up below.
    const bool timeLeft = RetryPolicy::retryEndsInTime(stillForMs, 0, stallTimeoutMs, session->silenceLimitMs());
    if (timeLeft && choosesHost() && failOver(attemptEnd))
        return;
    int waitMs = -1;
    // startOver() clears keptBytesUnchecked, so a second mismatch does not come back here and the
    // transfer ends.
    if (attemptEnd.error == Error::Content && keptBytesUnchecked) {
        // The bytes kept were not all this content after all: once more from nothing, at once.
        if (startOver())
            waitMs = 0;
    } else if (attemptEnd.passing) {
        // Only this attempt's own bytes count as progress. With a first delay of 1000 ms and no
        // Retry-After, the third failure in a row waits 1000 << 2 = 4000 ms.
        waitMs = retry.waitBeforeRetryMs(received - receivedAtAttemptStart, retryAfterMs, session->firstRetryDelayMs());
        if (waitMs >= 0
            && !RetryPolicy::retryEndsInTime(stillForMs, waitMs, stallTimeoutMs, session->silenceLimitMs())) {
            waitMs = -1;
            attemptEnd.reason += QStringLiteral(", and the server has sent nothing new for %1 ms").arg(stillForMs);
        }
    }
    if (waitMs < 0) {
        q->end(attemptEnd.error, attemptEnd.reason);
        return;
    }
    scheduleAttempt(waitMs);
}

// Stops the stall timer so that it cannot end an attempt during the wait, and clears the refusal,
// which would otherwise make onHeader() reject the next answer at its first line.
void HttpTransfer::Private::dropAttempt()
{
    if (stallTimer)
        stallTimer->stop();
    session->d->detach(this);
    refusal = {};
}

void HttpTransfer::Private::scheduleAttempt(int waitMs)
{
    dropAttempt();
    if (!retryTimer) {
        // Made only when needed: most transfers never wait.
        retryTimer = new QTimer(q);
        retryTimer->setSingleShot(true);
        QObject::connect(retryTimer, &QTimer::timeout, q, [this] { startAttempt(); });
    }
    // Even a wait of 0 goes through the timer, so the next attempt starts from the event loop and
    // not inside the call that ended this one.
    retryTimer->start(waitMs);
}
