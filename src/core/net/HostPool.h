// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The hosts that files below one address may come from: the origin and its mirrors, with what a
// run learnt of each (its throughput, its failures in a row, a rest, a ban), and the choice of
// a host for each attempt of a request. Hosts are numbered once for the run: a number stays
// valid when the mirrors are named again. Times are milliseconds of one clock, the caller's.
class HostPool
{
public:
    // A host that fails this many requests in a row rests for restMs: it is asked again only
    // when no other host is left.
    static constexpr int failuresBeforeRest = 3;
    static constexpr qint64 restMs = 60000;

    // The origin first, then the mirrors; a base's trailing slashes are dropped. A host named
    // before keeps what was learnt of it.
    void setHosts(const QString &originBase, const QStringList &mirrorBases);
    bool hasMirrors() const { return m_current.size() > 1; }
    // The origin's number when `url` lies below its base (the base followed by '/' or nothing),
    // or -1: only such a request may go to a mirror.
    int originIfBelow(const QString &url) const;
    int origin() const { return m_current.isEmpty() ? -1 : m_current.first(); }
    // The bases of the origin and the mirrors, as named last.
    QStringList bases() const;
    QString base(int host) const { return m_hosts.at(host).base; }
    // The named host of this base, or -1.
    int find(const QString &base) const;

    // The host for the next attempt of a request that the hosts in `failed` have failed this
    // round: a host not yet measured and idle first, else the one that would serve one more
    // request soonest by its throughput and the requests it has in flight. Hosts at rest are
    // taken only when no other is left. -1 when every host is banned or in `failed`.
    int choose(const QList<int> &failed, qint64 nowMs) const;
    // The bytes a second that one more request would get from the best measured host outside
    // `excluded`, neither banned nor resting: its throughput shared with the requests it has in
    // flight. 0 when there is none.
    double bestNewRequestRate(const QList<int> &excluded, qint64 nowMs) const;

    // An attempt goes to `host`, and ends there.
    void attemptStarted(int host, qint64 nowMs);
    void attemptEnded(int host, qint64 nowMs);
    // Bytes that arrived from `host`. Its throughput is measured as they come, not only as
    // requests end: a slow host is known within a measure, before it is given more requests.
    void addBytes(int host, qint64 bytes, qint64 nowMs);

    // A request ended on `host`: served, or failed by the host (a refused or broken connection,
    // a stall, a server error, a missing file on a mirror).
    void noteServed(int host) { m_hosts[host].failuresInRow = 0; }
    void noteFailed(int host, qint64 nowMs);
    // The host served bytes that are not the file's: it is not asked again this run. The origin
    // is never banned: it is the last resort of every request, and what a mirror says (an
    // index, a chunk's size) could otherwise make it look guilty.
    void ban(int host)
    {
        if (host != origin())
            m_hosts[host].banned = true;
    }
    bool isBanned(int host) const { return m_hosts.at(host).banned; }
    bool isResting(int host, qint64 nowMs) const { return m_hosts.at(host).restUntilMs > nowMs; }

    // The named hosts neither banned nor resting; at least 1 while one is named.
    int usableHosts(qint64 nowMs) const;
    // Bytes per second served lately, all of the host's requests together; 0 before a measure.
    double throughput(int host) const { return m_hosts.at(host).throughput; }
    // Body bytes received from each host named this run, the origin first.
    QList<QPair<QString, qint64>> bytesByHost() const;

private:
    struct Host
    {
        QString base;
        int inFlight = 0;
        qint64 bytes = 0;
        // Time with at least one request in flight, and the bytes and busy time at the last measure.
        qint64 busyMs = 0;
        qint64 busySinceMs = 0;
        qint64 measuredBytes = 0;
        qint64 measuredBusyMs = 0;
        double throughput = 0;
        int failuresInRow = 0;
        qint64 restUntilMs = 0;
        bool banned = false;
    };
    void measure(Host &host, qint64 nowMs);

    QList<Host> m_hosts; // every host named this run
    QList<int> m_current; // the origin, then the mirrors, as named last
};
