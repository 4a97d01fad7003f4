// SPDX-License-Identifier: GPL-3.0-or-later
#include "TransferSession.h"
#include "TransferInternals.h"

#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

namespace {

// How often running transfers are looked at for a move off a slow host.
constexpr int moveCheckIntervalMs = 500;

} // namespace

TransferSession::Private::Private(TransferSession *session)
    : q(session)
    , curlTimer(new QTimer(session))
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    clock.start();

    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Private::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Private::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));

    // TLS sessions resumed across connections; the multi already shares connections and DNS.
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

    // Files are stored as sent: no compressed form is asked for, and none may be decoded.
    requestHeaders = curl_slist_append(nullptr, "Accept-Encoding: identity");
    // Each update changes what every address holds: a cache on the way (a proxy, a CDN) must
    // check with the server instead of answering from its copy, however fresh it deems it.
    // Pragma is what an HTTP/1.0 cache understands.
    requestHeaders = curl_slist_append(requestHeaders, "Cache-Control: no-cache");
    requestHeaders = curl_slist_append(requestHeaders, "Pragma: no-cache");

    curlTimer->setSingleShot(true);
    QObject::connect(curlTimer, &QTimer::timeout, session, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    resumeTimer = new QTimer(session);
    resumeTimer->setSingleShot(true);
    resumeTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(resumeTimer, &QTimer::timeout, session, [this] { resumePaused(); });
    moveTimer = new QTimer(session);
    moveTimer->setInterval(moveCheckIntervalMs);
    QObject::connect(moveTimer, &QTimer::timeout, session, [this] { moveSlowTransfers(); });
}

TransferSession::Private::~Private()
{
    for (HttpTransfer::Private *transfer : std::as_const(running)) {
        curl_multi_remove_handle(multi, transfer->easy);
        transfer->inMulti = false;
        if (!transfer->q)
            delete transfer;
    }
    // Before the share, which they are still attached to.
    for (CURL *easy : std::as_const(spareHandles))
        curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
    curl_slist_free_all(requestHeaders);
    curl_global_cleanup();
}

int TransferSession::Private::onSocket(CURL *, curl_socket_t socket, int what, void *self, void *)
{
    static_cast<Private *>(self)->watchSocket(socket, what);
    return 0;
}

void TransferSession::Private::watchSocket(curl_socket_t socket, int what)
{
    // The notifiers of a socket number are kept, disabled while libcurl does not watch it: a
    // kept-alive connection is let go after each transfer and watched again for the next, and a
    // notifier made and deleted each time costs more than the transfer's own bookkeeping. A
    // disabled notifier is never polled: it serves whichever socket gets its number next.
    SocketWatch &watch = sockets[socket];
    const auto follow = [&](QSocketNotifier *&notifier, bool watched, QSocketNotifier::Type type) {
        if (!notifier) {
            if (!watched)
                return;
            notifier = new QSocketNotifier(qintptr(socket), type, q);
            if (type == QSocketNotifier::Read)
                QObject::connect(notifier, &QSocketNotifier::activated, q, [this, socket] { onReadable(socket); });
            else
                QObject::connect(
                    notifier, &QSocketNotifier::activated, q, [this, socket] { act(socket, CURL_CSELECT_OUT); });
        }
        notifier->setEnabled(watched);
    };
    // CURL_POLL_REMOVE asks for neither. A connection that rests between transfers stays read-
    // watched: enabling and disabling a notifier changes what the event loop polls, and wakes it.
    watch.readWanted = (what & CURL_POLL_IN) != 0;
    if (watch.readWanted || !watch.connection)
        follow(watch.read, watch.readWanted, QSocketNotifier::Read);
    follow(watch.write, (what & CURL_POLL_OUT) != 0, QSocketNotifier::Write);
}

void TransferSession::Private::onReadable(curl_socket_t socket)
{
    SocketWatch &watch = sockets[socket];
    if (!watch.readWanted) {
        // A resting connection that the server closed (or wrote to unasked): libcurl finds out
        // when it picks the connection again.
        watch.read->setEnabled(false);
        return;
    }
    act(socket, CURL_CSELECT_IN);
}

int TransferSession::Private::onSocketMade(void *self, curl_socket_t socket, curlsocktype purpose)
{
    if (purpose == CURLSOCKTYPE_IPCXN)
        static_cast<Private *>(self)->sockets[socket].connection = true;
    return CURL_SOCKOPT_OK;
}

int TransferSession::Private::onSocketClosing(void *self, curl_socket_t socket)
{
    // Nothing may poll the number once it is closed: it may be another file's next.
    auto *session = static_cast<Private *>(self);
    auto found = session->sockets.find(socket);
    if (found != session->sockets.end()) {
        for (QSocketNotifier *notifier : { found->read, found->write }) {
            if (notifier)
                notifier->setEnabled(false);
        }
        found->readWanted = false;
        found->connection = false;
    }
    return ::close(socket);
}

int TransferSession::Private::onTimer(CURLM *, long timeoutMs, void *self)
{
    QTimer *timer = static_cast<Private *>(self)->curlTimer;
    if (timeoutMs < 0)
        timer->stop();
    else
        timer->start(int(qMin<long>(timeoutMs, 24L * 3600 * 1000)));
    return 0;
}

CURL *TransferSession::Private::takeHandle()
{
    return spareHandles.isEmpty() ? curl_easy_init() : spareHandles.takeLast();
}

void TransferSession::Private::keepHandle(CURL *easy)
{
    // As new, but for what libcurl keeps across a reset: the share and the caches.
    curl_easy_reset(easy);
    spareHandles.append(easy);
}

bool TransferSession::Private::start(HttpTransfer::Private *transfer)
{
    if (insideCurl > 0 || curl_multi_add_handle(multi, transfer->easy) != CURLM_OK)
        return false;
    transfer->inMulti = true;
    running.insert(transfer);
    if (hosts.hasMirrors() && !moveTimer->isActive())
        moveTimer->start();
    return true;
}

void TransferSession::Private::detach(HttpTransfer::Private *transfer)
{
    stopPausing(transfer);
    if (!transfer->inMulti) {
        if (!transfer->q)
            delete transfer;
        return;
    }
    if (insideCurl > 0) {
        if (!deferredDetach.contains(transfer))
            deferredDetach.append(transfer);
        return;
    }
    curl_multi_remove_handle(multi, transfer->easy);
    transfer->inMulti = false;
    running.remove(transfer);
    if (!transfer->q)
        delete transfer;
}

void TransferSession::Private::act(curl_socket_t socket, int events)
{
    if (insideCurl > 0) {
        // Only reachable through an event loop run from inside curl; try again from the outer one.
        curlTimer->start(0);
        return;
    }
    int stillRunning = 0;
    ++insideCurl;
    actionStartedNs = clock.nsecsElapsed();
    curl_multi_socket_action(multi, socket, events, &stillRunning);
    actionStartedNs = -1;
    --insideCurl;
    afterAction();
}

void TransferSession::Private::afterAction()
{
    const QList<HttpTransfer::Private *> detachNow = std::exchange(deferredDetach, {});
    for (HttpTransfer::Private *transfer : detachNow)
        detach(transfer);

    // Receivers may abort, delete or start transfers: curl is not running now.
    const QList<QPointer<HttpTransfer>> reports = std::exchange(progressed, {});
    for (const QPointer<HttpTransfer> &transfer : reports) {
        if (!transfer)
            continue;
        HttpTransfer::Private *d = transfer->d;
        d->progressQueued = false;
        if (transfer->isFinished() || d->received <= d->reported)
            continue;
        d->reported = d->received;
        emit transfer->dataReadProgress(d->received, d->total);
    }

    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *easy = message->easy_handle;
        const CURLcode result = message->data.result;
        HttpTransfer::Private *transfer = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
        if (!transfer)
            continue;
        const bool orphaned = !transfer->q;
        detach(transfer);
        if (!orphaned)
            transfer->onCurlResult(result);
    }
}

TransferSession::TransferSession(QObject *parent)
    : QObject(parent)
    , d(new Private(this))
{
    // The limits are members declared after d: set them on the multi once they exist.
    setMaxConnectionsPerHost(m_maxConnectionsPerHost);
}

TransferSession::~TransferSession()
{
    delete d;
}

QByteArray TransferSession::userAgent()
{
    return QByteArrayLiteral("vellamoria-launcher/" LAUNCHER_VERSION);
}

void TransferSession::setStallTimeoutMs(int milliseconds)
{
    m_stallTimeoutMs = qMax(1, milliseconds);
}

void TransferSession::setMaxConnectionsPerHost(int connections)
{
    m_maxConnectionsPerHost = qMax(1, connections);
    // libcurl counts them per host name and port: each mirror has as many as the origin.
    curl_multi_setopt(d->multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(m_maxConnectionsPerHost));
    // Idle connections are kept for each host and one host it may redirect to. libcurl's own
    // bound, four per transfer in flight, closes them whenever few transfers are left running.
    const long hostCount = qMax(1, int(hosts().size()));
    curl_multi_setopt(d->multi, CURLMOPT_MAXCONNECTS, (hostCount + 1) * m_maxConnectionsPerHost);
}

void TransferSession::setMirrors(const QString &originBase, const QStringList &mirrorBases)
{
    d->hosts.setHosts(originBase, mirrorBases);
    setMaxConnectionsPerHost(m_maxConnectionsPerHost);
}

QStringList TransferSession::hosts() const
{
    return d->hosts.bases();
}

void TransferSession::reportBadContent(const QString &host)
{
    if (const int found = d->hosts.find(host); found >= 0)
        d->hosts.ban(found);
}

int TransferSession::requestCapacity() const
{
    return m_maxConnectionsPerHost * qMax(1, d->hosts.usableHosts(d->nowMs()));
}

QList<QPair<QString, qint64>> TransferSession::bytesByHost() const
{
    return d->hosts.bytesByHost();
}

void TransferSession::setRateLimit(qint64 bytesPerSecond)
{
    d->rateLimit = qMax<qint64>(0, bytesPerSecond);
    d->allowance = 0;
    d->refilledAtNs = d->clock.nsecsElapsed();
    if (d->rateLimit == 0)
        d->resumePaused();
}

qint64 TransferSession::rateLimit() const
{
    return d->rateLimit;
}
