// SPDX-License-Identifier: GPL-3.0-or-later
#include "HttpTransfer.h"
#include "TransferInternals.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileDevice>
#include <QIODevice>
#include <QTimer>

#include <openssl/crypto.h>

namespace {

// Characters that may stand unencoded in a URL path besides the unreserved ones.
const QByteArray pathCharactersLeftAsIs = QByteArrayLiteral("!$&'()*+,;=:@/");

// Redirect hops followed at most.
constexpr long maxRedirects = 5;

// Beside "no byte for the stall time": a body that averages fewer bytes a second than this over
// the stall time (rounded up to whole seconds) is a trickle that would never end usefully.
constexpr long trickleBytesPerSecond = 16;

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

QString curlMessage(CURLcode result, const char *errorBuffer)
{
    return QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(result));
}

// What a flaky network or a busy server does, and may not do again a moment later.
bool isTransient(CURLcode result)
{
    switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

bool isTransientStatus(int status)
{
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Longer than any wait that would be honoured; keeps the arithmetic in range.
constexpr qint64 maxRetryWaitMs = 24LL * 3600 * 1000;

// Retry-After as a number of seconds or an HTTP date; -1 when absent or unreadable.
int parseRetryAfter(const QByteArray &value)
{
    bool number = false;
    const qint64 seconds = value.toLongLong(&number);
    if (number)
        return seconds < 0 ? -1 : int(qMin<qint64>(seconds * 1000, maxRetryWaitMs));
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(value), Qt::RFC2822Date);
    if (!when.isValid())
        return -1;
    return int(qBound<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(when), maxRetryWaitMs));
}

} // namespace

HttpTransfer::Private::Private(HttpTransfer *transfer, TransferSession *owner)
    : q(transfer)
    , session(owner)
{
}

HttpTransfer::Private::~Private()
{
    if (easy)
        curl_easy_cleanup(easy);
    curl_slist_free_all(rangeHeaders);
}

void HttpTransfer::Private::stop(Error kind, const QString &why, bool transient)
{
    if (stopKind != Error::None)
        return;
    stopKind = kind;
    stopReason = why;
    stopTransient = transient;
}

size_t HttpTransfer::Private::onBody(char *bytes, size_t size, size_t count, void *self)
{
    auto *d = static_cast<Private *>(self);
    const qint64 length = qint64(size * count);
    if (!d->q || d->abortRequested || d->stopKind != Error::None || d->q->m_finished)
        return CURL_WRITEFUNC_ERROR;
    d->lastActivityMs = d->session->d->nowMs();

    if (d->expectContent && d->received + length > d->expectedSize) {
        d->stop(Error::Content, QStringLiteral("the server sent more than the %1 bytes expected").arg(d->expectedSize));
        return CURL_WRITEFUNC_ERROR;
    }
    if (d->q->m_maximumBodySize >= 0 && d->received + length > d->q->m_maximumBodySize) {
        d->stop(Error::Content, QStringLiteral("the body is larger than %1 bytes").arg(d->q->m_maximumBodySize));
        return CURL_WRITEFUNC_ERROR;
    }
    if (!d->target || !d->target->isOpen() || d->target->write(bytes, length) != length) {
        d->stop(Error::LocalWrite,
            QStringLiteral("cannot write the downloaded data: %1")
                .arg(d->target ? d->target->errorString() : QStringLiteral("no target")));
        return CURL_WRITEFUNC_ERROR;
    }
    if (d->hash)
        d->hash->add(QByteArrayView(bytes, length));
    d->received += length;
    if (!d->progressQueued) {
        d->progressQueued = true;
        d->session->d->progressed.append(d->q);
    }
    return size_t(length);
}

size_t HttpTransfer::Private::onHeader(char *bytes, size_t size, size_t count, void *self)
{
    auto *d = static_cast<Private *>(self);
    const size_t length = size * count;
    if (!d->q || d->abortRequested || d->q->m_finished)
        return CURL_WRITEFUNC_ERROR;
    d->lastActivityMs = d->session->d->nowMs();
    d->onHeaderLine(QByteArray::fromRawData(bytes, qsizetype(length)));
    return d->stopKind == Error::None ? length : CURL_WRITEFUNC_ERROR;
}

void HttpTransfer::Private::onHeaderLine(const QByteArray &line)
{
    if (line.startsWith("HTTP/")) {
        // A new response head: a redirect or an interim answer may come before the final one.
        const QList<QByteArray> parts = line.simplified().split(' ');
        responseStatus = parts.size() > 1 ? parts.at(1).toInt() : 0;
        contentLengths.clear();
        contentCodings.clear();
        transferCodings.clear();
        hasLocation = false;
        etag.clear();
        lastModified.clear();
        contentRange.clear();
        retryAfterMs = -1;
        return;
    }
    if (line == "\r\n" || line == "\n") {
        const bool interim = responseStatus < 200;
        const bool followed = responseStatus >= 300 && responseStatus < 400 && hasLocation;
        if (!interim && !followed)
            checkFinalHead();
        return;
    }
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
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
    } else if (name == "retry-after") {
        retryAfterMs = parseRetryAfter(value);
    } else if (name == "location" && responseStatus >= 300 && responseStatus < 400) {
        hasLocation = true;
        char *current = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        const QUrl from = QUrl::fromEncoded(QByteArray(current));
        const QUrl to = from.resolved(QUrl::fromEncoded(value));
        const QString scheme = to.scheme().toLower();
        if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
            stop(Error::Network, QStringLiteral("refused a redirect to a %1 address").arg(scheme));
        else if (from.scheme().toLower() == QLatin1String("https") && scheme != QLatin1String("https"))
            stop(Error::Network, QStringLiteral("refused a redirect from https down to http"));
    }
}

void HttpTransfer::Private::checkFinalHead()
{
    q->m_httpStatus = responseStatus;
    if (rangeFrom >= 0 && responseStatus != 206) {
        // Not the rest that was asked for: what comes is a whole body.
        rangeFrom = -1;
        if (!startOver()) {
            stop(Error::LocalWrite, QStringLiteral("cannot start the download over: %1").arg(target->errorString()));
            return;
        }
        if (responseStatus == 416) {
            // The bytes kept were not the start of the file the server has now: once more, whole.
            stop(Error::HttpStatus, QStringLiteral("the server cannot send the rest of the file (416)"), true);
            return;
        }
    }
    if (q->m_failOnHttpError && (responseStatus < 200 || responseStatus >= 300)) {
        stop(Error::HttpStatus, QStringLiteral("the server answered HTTP %1").arg(responseStatus),
            isTransientStatus(responseStatus));
        return;
    }
    // Only the whole file as stored, or the rest of it when the rest was asked for, is the body.
    if (responseStatus == 206 && rangeFrom < 0) {
        stop(Error::Network, QStringLiteral("the server answered with part of the file (206)"));
        return;
    }
    if (responseStatus == 206 && !rangeFits()) {
        stop(Error::Network,
            QStringLiteral("the server answered with another part of the file than the rest asked for (%1)")
                .arg(QString::fromLatin1(contentRange)));
        return;
    }
    for (const QByteArray &coding : std::as_const(contentCodings)) {
        if (coding != "identity") {
            stop(Error::Network,
                QStringLiteral("the server sent the body with content encoding %1").arg(QString::fromLatin1(coding)));
            return;
        }
    }
    for (const QByteArray &coding : std::as_const(transferCodings)) {
        if (coding != "chunked") {
            stop(Error::Network,
                QStringLiteral("the server sent the body with transfer encoding %1").arg(QString::fromLatin1(coding)));
            return;
        }
    }
    for (const QByteArray &length : std::as_const(contentLengths)) {
        if (length != contentLengths.first()) {
            stop(Error::Network, QStringLiteral("the server announced conflicting body lengths"));
            return;
        }
    }
    if (responseStatus == 206) {
        total = completeLength;
        return;
    }
    total = 0;
    if (transferCodings.isEmpty() && !contentLengths.isEmpty())
        total = qMax<qint64>(0, contentLengths.first().toLongLong());
    if (responseStatus >= 200 && responseStatus < 300) {
        // A weak ETag may not be used to ask for a range.
        validator = !etag.isEmpty() && !etag.startsWith("W/") ? etag : lastModified;
        completeLength = total > 0 ? total : -1;
    }
}

bool HttpTransfer::Private::rangeFits()
{
    // "bytes FIRST-LAST/COMPLETE": the rest from rangeFrom to the end of a body of known length.
    const QByteArray value = contentRange.trimmed();
    if (!value.startsWith("bytes "))
        return false;
    const QByteArray byteRange = value.mid(6).trimmed();
    const qsizetype dash = byteRange.indexOf('-');
    const qsizetype slash = byteRange.indexOf('/');
    if (dash <= 0 || slash <= dash)
        return false;
    bool ok1 = false, ok2 = false, ok3 = false;
    const qint64 first = byteRange.left(dash).toLongLong(&ok1);
    const qint64 last = byteRange.mid(dash + 1, slash - dash - 1).toLongLong(&ok2);
    const qint64 complete = byteRange.mid(slash + 1).toLongLong(&ok3);
    if (!ok1 || !ok2 || !ok3 || first != rangeFrom || last != complete - 1 || last < first)
        return false;
    if (completeLength >= 0 && complete != completeLength)
        return false;
    if (expectContent && complete != expectedSize)
        return false;
    completeLength = complete;
    return true;
}

bool HttpTransfer::Private::startOver()
{
    if (received > 0) {
        bool emptied = false;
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
    keptBytesUnchecked = false;
    if (expectContent)
        hash = std::make_unique<BackgroundSha256>();
    return true;
}

int HttpTransfer::Private::onRequestReady(void *self, char *, char *, int, int)
{
    // A connection is ready: from now on the server owes bytes. Time spent waiting for a free
    // connection does not count as a stall.
    static_cast<Private *>(self)->armStallClock();
    return CURL_PREREQFUNC_OK;
}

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
    if (q->m_finished)
        return;
    const qint64 idle = session->d->nowMs() - lastActivityMs;
    if (idle < stallTimeoutMs) {
        stallTimer->start(int(stallTimeoutMs - idle));
        return;
    }
    endAttempt(Error::TimedOut, QStringLiteral("no data received for %1 ms").arg(stallTimeoutMs), true);
}

void HttpTransfer::Private::complete(CURLcode result)
{
    if (q->m_finished)
        return;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0)
        q->m_httpStatus = int(status);

    if (stopKind != Error::None) {
        endAttempt(stopKind, stopReason, stopTransient);
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
        endAttempt(Error::TimedOut, curlMessage(result, errorBuffer), true);
    } else if (result != CURLE_OK) {
        endAttempt(Error::Network, curlMessage(result, errorBuffer), isTransient(result));
    } else if (q->m_failOnHttpError && (status < 200 || status >= 300)) {
        endAttempt(Error::HttpStatus, QStringLiteral("the server answered HTTP %1").arg(status),
            isTransientStatus(int(status)));
    } else if (expectContent && received != expectedSize) {
        endAttempt(Error::Content,
            QStringLiteral("the body has %1 bytes instead of %2").arg(received).arg(expectedSize), false);
    } else if (expectContent) {
        const QByteArray digest = hash->result();
        const bool same = expectedSha256.size() == digest.size()
            && CRYPTO_memcmp(digest.constData(), expectedSha256.constData(), size_t(digest.size())) == 0;
        if (same)
            endAttempt(Error::None, {}, false);
        else
            endAttempt(Error::Content, QStringLiteral("the body's SHA-256 differs from the expected one"), false);
    } else {
        endAttempt(Error::None, {}, false);
    }
}

void HttpTransfer::Private::endAttempt(Error kind, const QString &why, bool transient)
{
    if (kind == Error::None || abortRequested || q->m_finished) {
        q->finish(kind, why);
        return;
    }
    int delayMs = -1;
    if (kind == Error::Content && keptBytesUnchecked) {
        // The bytes kept were not all this content after all: once more from nothing, at once.
        if (startOver())
            delayMs = 0;
    } else if (transient) {
        if (received - receivedAtAttemptStart >= progressBytes)
            failuresInRow = 0;
        ++failuresInRow;
        const int backoff = session->firstRetryDelayMs() << qMin(failuresInRow - 1, 16);
        if (failuresInRow <= retries && retryAfterMs <= maxRetryAfterMs)
            delayMs = retryAfterMs >= 0 ? retryAfterMs : backoff;
    }
    if (delayMs < 0) {
        q->finish(kind, why);
        return;
    }
    if (stallTimer)
        stallTimer->stop();
    session->d->detach(this);
    stopKind = Error::None;
    stopReason.clear();
    stopTransient = false;
    if (!retryTimer) {
        // Made only when needed: most transfers never wait.
        retryTimer = new QTimer(q);
        retryTimer->setSingleShot(true);
        QObject::connect(retryTimer, &QTimer::timeout, q, [this] { startAttempt(); });
    }
    retryTimer->start(delayMs);
}

void HttpTransfer::Private::startAttempt()
{
    ++attempts;
    receivedAtAttemptStart = received;
    retryAfterMs = -1;
    rangeFrom = -1;
    curl_slist_free_all(rangeHeaders);
    rangeHeaders = nullptr;
    if (received > 0) {
        const bool complete = expectContent && received >= expectedSize;
        const bool sameContentKnowable = !validator.isEmpty() || expectContent;
        if (!complete && sameContentKnowable && qobject_cast<QFileDevice *>(target)) {
            rangeFrom = received;
            for (curl_slist *header = session->d->requestHeaders; header; header = header->next)
                rangeHeaders = curl_slist_append(rangeHeaders, header->data);
            rangeHeaders = curl_slist_append(
                rangeHeaders, QByteArray("Range: bytes=" + QByteArray::number(received) + '-').constData());
            if (!validator.isEmpty())
                rangeHeaders = curl_slist_append(rangeHeaders, QByteArray("If-Range: " + validator).constData());
            else
                keptBytesUnchecked = true;
        } else if (!startOver()) {
            q->finish(Error::LocalWrite, QStringLiteral("cannot start the download over"));
            return;
        }
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, rangeHeaders ? rangeHeaders : session->d->requestHeaders);
    if (!session->d->start(this))
        q->finish(Error::Network, QStringLiteral("the transfer cannot be started"));
}

HttpTransfer::HttpTransfer(TransferSession *session, QObject *parent)
    : QObject(parent)
    , d(new Private(this, session))
{
}

HttpTransfer::~HttpTransfer()
{
    d->q = nullptr;
    d->stallTimer = nullptr; // children, deleted with this object
    d->retryTimer = nullptr;
    // Freed by the session once curl lets go of the handle.
    d->session->d->detach(d);
}

QUrl HttpTransfer::requestUrl(const QString &urlText)
{
    const QUrl parsed(urlText, QUrl::TolerantMode);
    QUrl request;
    request.setScheme(
        parsed.scheme().toLower() == QLatin1String("https") ? QStringLiteral("https") : QStringLiteral("http"));
    request.setHost(parsed.host());
    request.setPort(parsed.port());
    const QByteArray encodedPath = QUrl::toPercentEncoding(parsed.path(QUrl::FullyDecoded), pathCharactersLeftAsIs);
    request.setPath(QString::fromLatin1(encodedPath), QUrl::TolerantMode);
    // "." and ".." segments are resolved, as a browser would before sending the request.
    return request.adjusted(QUrl::NormalizePathSegments);
}

void HttpTransfer::get(const QString &urlText, QIODevice *target)
{
    if (m_finished || d->easy)
        return;
    d->target = target;
    d->stallTimeoutMs = d->session->stallTimeoutMs();
    d->stallTimer = new QTimer(this);
    d->stallTimer->setSingleShot(true);
    connect(d->stallTimer, &QTimer::timeout, this, [this] { d->onStallTimer(); });
    if (d->expectContent) {
        d->hash = std::make_unique<BackgroundSha256>();
        // A download resumed from an earlier run: its start is hashed from the file.
        auto *file = qobject_cast<QFileDevice *>(target);
        if (d->received > 0)
            d->hash->addFileStart(file ? file->handle() : -1, d->received);
    }

    d->easy = curl_easy_init();
    if (!d->easy) {
        finish(Error::Network, QStringLiteral("the transfer cannot be set up"));
        return;
    }
    CURL *easy = d->easy;
    const QUrl request = requestUrl(urlText);
    const QByteArray url = request.toEncoded();
    TransferSession::Private *session = d->session->d;

    curl_easy_setopt(easy, CURLOPT_PRIVATE, d);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, d->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, session->share);
    // The path is already encoded as it must go out: curl must neither re-encode nor normalise it.
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    // Over TLS, transfers started together wait to share one multiplexed connection rather than
    // opening many. Plain HTTP is HTTP/1.1 here: waiting would put every transfer behind the first.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, request.scheme() == QLatin1String("https") ? 1L : 0L);
    // Fewer, larger reads and writes: a 1 GiB file over loopback arrives in about 1.5 s instead of 2.5 s.
    // A file of known size smaller than that needs no more: thousands of small files then cost
    // no large allocation each.
    constexpr long largeBuffer = 256L * 1024;
    constexpr long smallestBuffer = 16L * 1024; // curl's own default
    const long bufferSize = d->expectContent
        ? long(qBound(qint64(smallestBuffer), d->expectedSize + 1, qint64(largeBuffer)))
        : largeBuffer;
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, bufferSize);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(d->stallTimeoutMs));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, trickleBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long((d->stallTimeoutMs + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Private::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, d);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Private::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, d);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Private::onRequestReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, d);

    d->startAttempt();
}

void HttpTransfer::failWithoutRequest(Error kind)
{
    const QString message = kind == Error::LocalOpen ? QStringLiteral("the local file cannot be opened")
                                                     : QStringLiteral("the transfer was not started");
    finish(kind, message);
}

void HttpTransfer::abort()
{
    if (m_finished)
        return;
    d->abortRequested = true;
    finish(Error::Aborted, QStringLiteral("transfer aborted"));
}

void HttpTransfer::setRetries(int retries)
{
    d->retries = qMax(0, retries);
}

void HttpTransfer::resumeFrom(qint64 offset, const QByteArray &validator)
{
    d->received = qMax<qint64>(0, offset);
    d->validator = validator;
    d->keptBytesUnchecked = true;
}

QByteArray HttpTransfer::validator() const
{
    return d->validator;
}

int HttpTransfer::attempts() const
{
    return d->attempts;
}

void HttpTransfer::setExpectedContent(qint64 size, const QByteArray &sha256)
{
    d->expectContent = true;
    d->expectedSize = size;
    d->expectedSha256 = sha256;
}

void HttpTransfer::finish(Error kind, const QString &message)
{
    if (m_finished)
        return;
    m_finished = true;
    m_error = kind;
    m_errorString = message;
    if (d->stallTimer)
        d->stallTimer->stop();
    if (d->retryTimer)
        d->retryTimer->stop();
    // A body that failed is not hashed further: its worker stops now.
    d->hash.reset();
    d->session->d->detach(d);
    // Always from the event loop: the receiver may replace or delete this transfer, and abort()
    // or a refused write must not see that happen under their feet.
    QMetaObject::invokeMethod(
        this, [this] { emit done(m_error != Error::None); }, Qt::QueuedConnection);
}
