// SPDX-License-Identifier: GPL-3.0-or-later
// The hosts of a transfer: which host each attempt asks, the fail-over to another when one
// fails, and the move of a slow transfer to a faster host. The sockets are elsewhere.
#include "RequestPath.h"
#include "TransferInternals.h"

#include <QFileDevice>
#include <QTimer>

namespace {

// A transfer's own speed is judged once its request has been under way this long; one that
// would be done within moveWorthMs anyway stays where it is. Another host must be moveSpeedup
// times as fast, counting moveCostMs for the new request's connection and first bytes.
constexpr qint64 moveJudgedAfterMs = 1000;
constexpr qint64 moveWorthMs = 2000;
constexpr qint64 moveCostMs = 500;
constexpr double moveSpeedup = 2.0;

} // namespace

void HttpTransfer::Private::chooseHost()
{
    HostPool &hosts = session->d->hosts;
    int chosen = hosts.choose(failedHosts + slowHosts, session->d->nowMs());
    if (chosen < 0)
        chosen = hosts.choose(failedHosts, session->d->nowMs());
    if (chosen < 0)
        chosen = hosts.origin(); // every host refused: the origin has the last word
    if (chosen != host) {
        // Another server: its validator would not name the bytes kept, the checksum does.
        if (expectContent)
            validator.clear();
        host = chosen;
    }
    const QByteArray url = RequestPath::encodedRequest(hosts.base(host) + pathBelowHost);
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, url.startsWith("https:") ? 1L : 0L);
}

bool HttpTransfer::Private::failOver(AttemptEnd &attemptEnd)
{
    HostPool &hosts = session->d->hosts;
    const qint64 nowMs = session->d->nowMs();
    const int status = q->m_httpStatus;
    switch (attemptEnd.error) {
    case Error::Content:
        // Bytes kept from before may be what differs: the usual rule starts over without blame.
        if (keptBytesUnchecked)
            return false;
        // Blamed: the host that answered, and every host that sent bytes of this body.
        hosts.ban(host);
        for (const ServedPart &part : std::as_const(servedParts))
            hosts.ban(part.host);
        if (!startOver())
            return false;
        break;
    case Error::HttpStatus:
        if (host == hosts.origin()) {
            // The origin's refusal says nothing of its health; a mirror may still have the file.
            if (RetryPolicy::passesStatus(status))
                hosts.noteFailed(host, nowMs);
        } else if (status == 404 || status == 410) {
            // Told once the file is found elsewhere: a file that no host has is no mirror's fault.
            missingOn.append(host);
        } else {
            hosts.noteFailed(host, nowMs);
        }
        break;
    case Error::Network:
    case Error::TimedOut:
    case Error::Protocol:
        hosts.noteFailed(host, nowMs);
        break;
    case Error::None:
    case Error::Aborted:
    case Error::LocalWrite:
    case Error::LocalOpen:
        return false;
    }
    roundPasses = roundPasses || attemptEnd.passing;
    if (!failedHosts.contains(host))
        failedHosts.append(host);
    if (hosts.choose(failedHosts, nowMs) >= 0) {
        scheduleAttempt(0);
        return true;
    }
    // Every host has failed this request: the usual waits apply before the next round, as long
    // as one host is not banned.
    failedHosts.clear();
    attemptEnd.passing = std::exchange(roundPasses, false) && hosts.choose({}, nowMs) >= 0;
    return false;
}

bool HttpTransfer::Private::choosesHost() const
{
    return host >= 0 && mirrorable && session->d->hosts.hasMirrors();
}

void HttpTransfer::Private::leaveHost()
{
    if (!onHost)
        return;
    onHost = false;
    session->d->hosts.attemptEnded(host, session->d->nowMs());
}

bool HttpTransfer::Private::moveIfSlow(qint64 nowMs)
{
    // Only a file whose size and hash are known goes on elsewhere: the checksum vouches for the
    // bytes kept, whichever host sent them.
    if (!choosesHost() || !onHost || !inMulti || paused || requestSentMs < 0 || hasRefused() || abortRequested || !q
        || q->isFinished() || !expectContent || !qobject_cast<QFileDevice *>(target))
        return false;
    const qint64 underWayMs = nowMs - requestSentMs;
    const qint64 remaining = expectedSize - received;
    if (underWayMs < moveJudgedAfterMs || remaining <= 0)
        return false;
    const double rateHere = double(received - receivedAtAttemptStart) * 1000.0 / double(underWayMs);
    const double hereMs = rateHere > 0 ? double(remaining) * 1000.0 / rateHere : double(stallTimeoutMs);
    if (hereMs < moveWorthMs)
        return false;
    HostPool &hosts = session->d->hosts;
    const double rateThere = hosts.bestNewRequestRate(failedHosts + slowHosts + QList<int> { host }, nowMs);
    if (rateThere <= 0 || (double(remaining) * 1000.0 / rateThere + moveCostMs) * moveSpeedup > hereMs)
        return false;
    leaveHost();
    slowHosts.append(host);
    // At once, not from the event loop: the next transfer looked at counts this one on its new host.
    dropAttempt();
    startAttempt();
    return true;
}

void TransferSession::Private::moveSlowTransfers()
{
    if (running.isEmpty() || !hosts.hasMirrors()) {
        moveTimer->stop();
        return;
    }
    // A move takes the transfer out of `running` and puts it back.
    const QList<HttpTransfer::Private *> looked = running.values();
    for (HttpTransfer::Private *transfer : looked) {
        if (running.contains(transfer))
            transfer->moveIfSlow(nowMs());
    }
}
