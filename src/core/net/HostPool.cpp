// SPDX-License-Identifier: GPL-3.0-or-later
#include "HostPool.h"

namespace {

// A measure spans at least this much busy time or this many bytes: one small file's answer
// says more of the round trip than of the host's throughput.
constexpr qint64 measureBusyMs = 50;
constexpr qint64 measureBytes = 256 * 1024;
// The weight of the newest measure against what was known: a host that slows down is seen
// within a few measures.
constexpr double newMeasureWeight = 0.5;

QString withoutTrailingSlashes(QString base)
{
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

} // namespace

// Rebuilds m_current but only ever appends to m_hosts, so a number handed out earlier keeps its
// meaning, and a mirror left out once and named again finds its old record, a ban included.
void HostPool::setHosts(const QString &originBase, const QStringList &mirrorBases)
{
    m_current.clear();
    for (const QString &given : QStringList { originBase } + mirrorBases) {
        const QString base = withoutTrailingSlashes(given);
        int host = 0;
        while (host < m_hosts.size() && m_hosts.at(host).base != base)
            ++host;
        if (host == m_hosts.size())
            m_hosts.append(Host { base });
        // A mirror that repeats the origin or another mirror is listed once, so hasMirrors()
        // counts distinct bases.
        if (!m_current.contains(host))
            m_current.append(host);
    }
}

int HostPool::originIfBelow(const QString &url) const
{
    const int host = origin();
    if (host < 0)
        return -1;
    const QString &base = m_hosts.at(host).base;
    // The character after the base must be a slash: with a base ending in "/data", "/data/x" lies
    // below it and "/data2/x" does not.
    const bool below = url.startsWith(base) && (url.size() == base.size() || url.at(base.size()) == QLatin1Char('/'));
    return below ? host : -1;
}

QStringList HostPool::bases() const
{
    QStringList named;
    for (const int host : m_current)
        named.append(m_hosts.at(host).base);
    return named;
}

int HostPool::find(const QString &base) const
{
    const QString wanted = withoutTrailingSlashes(base);
    for (const int host : m_current) {
        if (m_hosts.at(host).base == wanted)
            return host;
    }
    return -1;
}

int HostPool::choose(const QList<int> &failed, qint64 nowMs) const
{
    // The first pass leaves resting hosts out; the second, reached only when the first found no
    // candidate, lets them in. Banned and failed hosts are left out of both.
    for (const bool restingToo : { false, true }) {
        QList<int> candidates;
        for (const int host : m_current) {
            if (!m_hosts.at(host).banned && !failed.contains(host) && (restingToo || !isResting(host, nowMs)))
                candidates.append(host);
        }
        if (candidates.isEmpty())
            continue;
        double measuredSum = 0;
        int measured = 0;
        for (const int host : std::as_const(candidates)) {
            const Host &candidate = m_hosts.at(host);
            if (candidate.measuredBusyMs == 0 && candidate.inFlight == 0)
                return host; // never measured, and idle: its turn to be measured
            if (candidate.measuredBusyMs > 0) {
                measuredSum += candidate.throughput;
                ++measured;
            }
        }
        // A host still on its first requests counts as an average one meanwhile.
        const double unmeasuredRate = measured > 0 ? measuredSum / measured : 1.0;
        int best = -1;
        double bestScore = 0;
        for (const int host : std::as_const(candidates)) {
            const Host &candidate = m_hosts.at(host);
            // A host measured at 0 bytes per second counts as 1, which keeps the division below
            // finite. For example, 3,000,000 bytes per second with 2 requests in flight scores 3 /
            // 3,000,000, and an idle host at 500,000 scores 1 / 500,000: the busier host wins.
            const double rate = candidate.measuredBusyMs > 0 ? qMax(candidate.throughput, 1.0) : unmeasuredRate;
            // When it would be through its queue and one more request, in units of a request.
            const double score = (candidate.inFlight + 1) / rate;
            // Strictly less, so on a tie the host named earlier stays, the origin before its
            // mirrors.
            if (best < 0 || score < bestScore) {
                best = host;
                bestScore = score;
            }
        }
        return best;
    }
    return -1;
}

double HostPool::bestNewRequestRate(const QList<int> &excluded, qint64 nowMs) const
{
    double best = 0;
    for (const int host : m_current) {
        const Host &candidate = m_hosts.at(host);
        if (candidate.banned || candidate.measuredBusyMs == 0 || excluded.contains(host) || isResting(host, nowMs))
            continue;
        // At 900,000 bytes per second with 2 requests in flight, a third would get 300,000.
        best = qMax(best, candidate.throughput / (candidate.inFlight + 1));
    }
    return best;
}

void HostPool::attemptStarted(int host, qint64 nowMs)
{
    Host &started = m_hosts[host];
    // Only the first of overlapping requests opens a busy span; later ones join it.
    if (started.inFlight++ == 0)
        started.busySinceMs = nowMs;
}

void HostPool::addBytes(int host, qint64 bytes, qint64 nowMs)
{
    Host &serving = m_hosts[host];
    serving.bytes += bytes;
    measure(serving, nowMs);
}

void HostPool::attemptEnded(int host, qint64 nowMs)
{
    Host &ended = m_hosts[host];
    measure(ended, nowMs);
    // The last request to end closes the span, so overlapping time counts once: requests running
    // from 0 to 100 ms and from 50 to 150 ms add 150 ms, not 200.
    if (ended.inFlight > 0 && --ended.inFlight == 0)
        ended.busyMs += nowMs - ended.busySinceMs;
}

void HostPool::measure(Host &host, qint64 nowMs)
{
    // Closed spans plus the one still open, so a measure can be taken in the middle of a request.
    const qint64 busyMs = host.busyMs + (host.inFlight > 0 ? nowMs - host.busySinceMs : 0);
    const qint64 newBusyMs = busyMs - host.measuredBusyMs;
    const qint64 newBytes = host.bytes - host.measuredBytes;
    // Either threshold is enough: 300 KiB in 20 ms is measured, 10 KiB in 20 ms is not. When
    // nothing is measured the marks stay where they are, and these bytes and this time count
    // towards the next try. The first test also keeps zero out of the divisor.
    if (newBusyMs <= 0 || (newBusyMs < measureBusyMs && newBytes < measureBytes))
        return;
    const double rate = double(newBytes) * 1000.0 / double(newBusyMs);
    // The first measure is taken whole, as there is nothing to blend it with. After that, a host
    // known at 1,000,000 that now gives 200,000 goes to 600,000, then to 400,000 if it stays
    // there.
    host.throughput
        = host.measuredBusyMs == 0 ? rate : (1 - newMeasureWeight) * host.throughput + newMeasureWeight * rate;
    host.measuredBytes = host.bytes;
    // Above zero from here on, which is how choose() and bestNewRequestRate() tell a measured host
    // from a new one.
    host.measuredBusyMs = busyMs;
}

void HostPool::noteFailed(int host, qint64 nowMs)
{
    Host &failing = m_hosts[host];
    // The count starts over with the rest, so a host back from it must again fail
    // failuresBeforeRest times in a row before it rests anew.
    if (++failing.failuresInRow >= failuresBeforeRest) {
        failing.failuresInRow = 0;
        failing.restUntilMs = nowMs + restMs;
    }
}

int HostPool::usableHosts(qint64 nowMs) const
{
    int usable = 0;
    for (const int host : m_current) {
        if (!m_hosts.at(host).banned && !isResting(host, nowMs))
            ++usable;
    }
    // With every named host at rest this still gives 1, in line with choose(), which then falls
    // back on a resting host.
    return qMax(usable, m_current.isEmpty() ? 0 : 1);
}

QList<QPair<QString, qint64>> HostPool::bytesByHost() const
{
    QList<QPair<QString, qint64>> served;
    for (const int host : m_current)
        served.append({ m_hosts.at(host).base, m_hosts.at(host).bytes });
    // Hosts no longer named follow, if they sent anything, so that their bytes are not lost from
    // the tally; the named ones are listed even at 0.
    for (int host = 0; host < m_hosts.size(); ++host) {
        if (!m_current.contains(host) && m_hosts.at(host).bytes > 0)
            served.append({ m_hosts.at(host).base, m_hosts.at(host).bytes });
    }
    return served;
}
