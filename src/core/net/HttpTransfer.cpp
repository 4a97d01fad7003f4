// SPDX-License-Identifier: GPL-3.0-or-later
// HttpTransfer: what a caller asks of a transfer, libcurl's handle set up for it, and its end.
// The attempts themselves are in TransferAttempt.cpp.
#include "HttpTransfer.h"
#include "RequestPath.h"
#include "TransferInternals.h"

#include <QFileDevice>
#include <QIODevice>
#include <QTimer>

namespace {

// Redirect hops followed at most.
constexpr long maxRedirects = 5;

} // namespace

HttpTransfer::HttpTransfer(TransferSession *session, QObject *parent)
    : Transfer(parent)
    , d(new Private(this, session))
{
}

HttpTransfer::~HttpTransfer()
{
    d->q = nullptr;
    d->leaveHost();
    d->stallTimer = nullptr; // children, deleted with this object
    d->retryTimer = nullptr;
    // Freed by the session once curl lets go of the handle.
    d->session->d->detach(d);
}

void HttpTransfer::get(const QString &urlText, QIODevice *target)
{
    if (isFinished() || d->easy)
        return;
    d->target = target;
    d->stallTimeoutMs = d->session->stallTimeoutMs();
    d->stallTimer = new QTimer(this);
    d->stallTimer->setSingleShot(true);
    connect(d->stallTimer, &QTimer::timeout, this, [this] { d->onStallTimer(); });
    if (d->expectContent)
        d->hash = std::make_unique<BackgroundSha256>();

    d->easy = d->session->d->takeHandle();
    if (!d->easy) {
        end(Error::Network, QStringLiteral("the transfer cannot be set up"));
        return;
    }
    CURL *easy = d->easy;
    const QByteArray url = RequestPath::encodedRequest(urlText);
    TransferSession::Private *session = d->session->d;
    d->host = session->hosts.originIfBelow(urlText);
    if (d->host >= 0)
        d->pathBelowHost = urlText.mid(session->hosts.base(d->host).size());

    curl_easy_setopt(easy, CURLOPT_PRIVATE, d);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, d->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, session->share);
    // The path is already encoded as it must go out: curl must neither re-encode nor normalise it.
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, TransferSession::userAgent().constData());
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOBODY, m_headOnly ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    // Over TLS, transfers started together wait to share one multiplexed connection rather than
    // opening many. Plain HTTP is HTTP/1.1 here: waiting would put every transfer behind the first.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, url.startsWith("https:") ? 1L : 0L);
    // Fewer, larger reads and writes: a 1 GiB file over loopback arrives in about 1.5 s instead of 2.5 s.
    // A file of known size smaller than that needs no more: thousands of small files then cost
    // no large allocation each.
    constexpr long largeBuffer = 256L * 1024;
    constexpr long smallestBuffer = 16L * 1024; // curl's own default
    // The size comes from the checksum file: compared before anything is added to it.
    const long bufferSize = d->expectContent && d->expectedSize < largeBuffer
        ? long(qMax(qint64(smallestBuffer), d->expectedSize + 1))
        : largeBuffer;
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, session->limitedBufferSize(bufferSize));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(d->stallTimeoutMs));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, trickleBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long((d->stallTimeoutMs + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Private::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, d);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Private::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, d);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Private::onRequestReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, d);
    // The session learns of each connection's socket and of its closing: it keeps watching a
    // connection that rests between transfers instead of letting it go each time.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &TransferSession::Private::onSocketMade);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, session);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &TransferSession::Private::onSocketClosing);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, session);

    if (d->expectContent && d->received > 0) {
        // A download resumed from an earlier run: its start (gigabytes, perhaps) is hashed from
        // the file before the request goes out. The event loop never waits for it, and no stall
        // clock runs meanwhile.
        auto *file = qobject_cast<QFileDevice *>(target);
        d->hash->addFileStart(file ? file->handle() : -1, d->received, [this] {
            // From the worker's thread. The transfer outlives the worker: it joins the worker
            // before it goes, and the call posted to it is dropped with it.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (!isFinished())
                        d->startAttempt();
                },
                Qt::QueuedConnection);
        });
        return;
    }
    d->startAttempt();
}

void HttpTransfer::setMirrorable(bool mirrorable)
{
    d->mirrorable = mirrorable;
}

QString HttpTransfer::host() const
{
    return d->host >= 0 ? d->session->d->hosts.base(d->host) : QString();
}

void HttpTransfer::abort()
{
    if (isFinished())
        return;
    d->abortRequested = true;
    end(Error::Aborted, QStringLiteral("transfer aborted"));
}

void HttpTransfer::setRetries(int retries)
{
    d->retry.setRetries(retries);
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

QList<HttpTransfer::Served> HttpTransfer::served() const
{
    QList<Served> served;
    for (const Private::ServedPart &part : d->servedParts)
        served.append({ d->session->d->hosts.base(part.host), part.offset, part.length });
    return served;
}

void HttpTransfer::end(Error error, const QString &reason)
{
    if (!settle(error, reason))
        return;
    if (d->stallTimer)
        d->stallTimer->stop();
    if (d->retryTimer)
        d->retryTimer->stop();
    d->leaveHost();
    if (error == Error::None)
        m_sha256 = d->bodySha256;
    // A body that failed is not hashed further: its worker stops now.
    d->hash.reset();
    d->session->d->detach(d);
}
