// SPDX-License-Identifier: GPL-3.0-or-later
// The choice of a host among the origin and its mirrors, on a clock the test moves.
#include "HostPool.h"

#include <QTest>

namespace {

// The bases carry no trailing slash, and the exact comparisons with base() and bases() further
// down rely on that.
const QString origin = QStringLiteral("http://origine.example:8080");
const QString mirrorA = QStringLiteral("https://a.example/jeu");
const QString mirrorB = QStringLiteral("http://b.example");

// Makes `host` serve `bytes` over `ms` of one request.
void serve(HostPool &pool, int host, qint64 bytes, qint64 startMs, qint64 ms)
{
    // The bytes are all credited at the start time, so the length of the request comes from
    // attemptEnded() alone. That call also takes the request out of flight again.
    pool.attemptStarted(host, startMs);
    pool.addBytes(host, bytes, startMs);
    pool.attemptEnded(host, startMs + ms);
}

} // namespace

// Each slot builds its own HostPool, so no load, ban or measure passes from one test to the next.
class HostPoolTest : public QObject
{
    Q_OBJECT

private slots:
    void originIfBelow_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("below");

        QTest::newRow("a file below") << origin + QStringLiteral("/Fichiers_jeu/Vellamoria/a") << true;
        QTest::newRow("the base itself") << origin << true;
        // Appending "1" turns port 8080 into 80801. The text still starts with the whole base, so
        // a bare prefix comparison would wrongly accept it.
        QTest::newRow("another port that begins alike") << origin + QStringLiteral("1/Fichiers_jeu/a") << false;
        QTest::newRow("another host") << QStringLiteral("http://b.example/Fichiers_jeu/a") << false;
    }

    void originIfBelow()
    {
        QFETCH(QString, url);
        QFETCH(bool, below);
        HostPool pool;
        // The slash added here must be gone from what base() returns below.
        pool.setHosts(origin + QStringLiteral("/"), { mirrorA });

        QCOMPARE(pool.originIfBelow(url), below ? pool.origin() : -1);
        QCOMPARE(pool.base(pool.origin()), origin);
    }

    void unmeasuredHostsAreTriedInTurn()
    {
        HostPool pool;
        pool.setHosts(origin, { mirrorA, mirrorB });
        QList<int> chosen;
        for (int i = 0; i < 6; ++i) {
            chosen.append(pool.choose({}, 0));
            // Never ended, so the load builds up: each host gets a second request only once all
            // three have one.
            pool.attemptStarted(chosen.last(), 0);
        }
        const int o = pool.find(origin), a = pool.find(mirrorA), b = pool.find(mirrorB);
        QCOMPARE(chosen, QList<int>({ o, a, b, o, a, b }));
    }

    void fasterHostGetsMoreInFlight()
    {
        HostPool pool;
        pool.setHosts(origin, { mirrorA });
        const int o = pool.find(origin), a = pool.find(mirrorA);
        serve(pool, o, 10'000'000, 0, 1000); // 10 MB/s
        serve(pool, a, 2'500'000, 0, 1000); // 2.5 MB/s
        QCOMPARE(pool.throughput(o), 10e6);

        QList<int> inFlight { 0, 0 };
        for (int i = 0; i < 10; ++i) {
            const int host = pool.choose({}, 1000);
            pool.attemptStarted(host, 1000);
            ++inFlight[host == o ? 0 : 1];
        }
        // This fits weighing throughput / (requests in flight + 1). The origin's successive shares
        // are 10, 5, 3.3, 2.5, 2, 1.7, 1.4 and 1.25 MB/s, the mirror's 2.5 and 1.25. Ten requests
        // use up exactly these, so the split is 8 to 2 whichever host wins a tie.
        QCOMPARE(inFlight, QList<int>({ 8, 2 }));
    }

    void newRequestRateIsTheBestUsableHostsShare()
    {
        HostPool pool;
        pool.setHosts(origin, { mirrorA, mirrorB });
        const int o = pool.find(origin), a = pool.find(mirrorA), b = pool.find(mirrorB);
        QCOMPARE(pool.bestNewRequestRate({}, 0), 0.0); // nothing measured yet
        serve(pool, o, 8'000'000, 0, 1000); // 8 MB/s
        serve(pool, a, 3'000'000, 0, 1000); // 3 MB/s

        pool.attemptStarted(o, 1000);
        pool.attemptStarted(o, 1000);
        QCOMPARE(pool.bestNewRequestRate({}, 1000), 3e6); // the origin's third of 8 MB/s is less
        // With mirrorA left out, mirrorB adds nothing because it has no measure yet.
        QCOMPARE(pool.bestNewRequestRate({ a }, 1000), 8e6 / 3);
        pool.ban(a);
        QCOMPARE(pool.bestNewRequestRate({}, 1000), 8e6 / 3);
        for (int failure = 0; failure < HostPool::failuresBeforeRest; ++failure)
            pool.noteFailed(o, 1000);
        QCOMPARE(pool.bestNewRequestRate({ b }, 1000), 0.0); // banned, resting, left out
    }

    void measureFollowsAHostThatSlowsDown()
    {
        HostPool pool;
        pool.setHosts(origin, {});
        const int o = pool.origin();
        serve(pool, o, 8'000'000, 0, 1000);
        serve(pool, o, 1'000'000, 1000, 1000);
        // 4.5 MB/s is halfway between the 8 MB/s and 1 MB/s of two equally long spans.
        QCOMPARE(pool.throughput(o), 4.5e6);
        // Too short a span to measure: kept for the next one.
        serve(pool, o, 1000, 2000, 1);
        // 1,000 bytes in 1 ms is 1 MB/s, which would have pulled the figure down had it counted.
        QCOMPARE(pool.throughput(o), 4.5e6);
    }

    void failedHostsAndBansAreSkipped()
    {
        HostPool pool;
        pool.setHosts(origin, { mirrorA, mirrorB });
        const int o = pool.find(origin), a = pool.find(mirrorA), b = pool.find(mirrorB);

        // No attempt is started in this test, so every host stays equally idle and the order given
        // to setHosts() decides.
        QCOMPARE(pool.choose({ o }, 0), a);
        QCOMPARE(pool.choose({ o, a }, 0), b);
        QCOMPARE(pool.choose({ o, a, b }, 0), -1);
        pool.ban(a);
        QCOMPARE(pool.choose({ o }, 0), b);
        // Unlike a resting host, a banned one is not a last resort: the answer is -1.
        QCOMPARE(pool.choose({ o, b }, 0), -1);
        QCOMPARE(pool.usableHosts(0), 2);
    }

    void threeFailuresInARowRestAMinute()
    {
        HostPool pool;
        pool.setHosts(origin, { mirrorA });
        const int o = pool.find(origin), a = pool.find(mirrorA);

        pool.noteFailed(a, 0);
        pool.noteFailed(a, 0);
        pool.noteServed(a); // a success ends the run of failures
        pool.noteFailed(a, 0);
        pool.noteFailed(a, 0);
        QVERIFY(!pool.isResting(a, 0));
        // The fifth failure in all but the third since the success. The rest runs from this
        // moment, 1000, not from the first failure.
        pool.noteFailed(a, 1000);

        QVERIFY(pool.isResting(a, 1000));
        QCOMPARE(pool.usableHosts(1000), 1);
        pool.attemptStarted(o, 1000); // busy, but the resting host is not taken while another is left
        QCOMPARE(pool.choose({}, 1000), o);
        // When no other host is left, a resting host is still asked.
        QCOMPARE(pool.choose({ o }, 1000), a);
        // The end is exclusive: at exactly restMs after the last failure the host is usable again.
        QVERIFY(!pool.isResting(a, 1000 + HostPool::restMs));
        QCOMPARE(pool.usableHosts(1000 + HostPool::restMs), 2);
    }

    void hostsNamedAgainKeepWhatWasLearnt()
    {
        HostPool pool;
        pool.setHosts(origin, { mirrorA, mirrorB });
        const int a = pool.find(mirrorA);
        pool.ban(a);
        serve(pool, a, 100, 0, 1);

        // Reordered, with a trailing slash on one mirror and the other named twice: bases() must
        // follow the new order, without the slash or the repeat.
        pool.setHosts(origin, { mirrorB, mirrorA + QStringLiteral("/"), mirrorB });

        QCOMPARE(pool.bases(), QStringList({ origin, mirrorB, mirrorA }));
        // An index is not a position in bases(): mirrorA moves from second to third there and
        // keeps its number, so numbers held by callers stay valid.
        QCOMPARE(pool.find(mirrorA), a);
        QVERIFY(pool.isBanned(a));

        pool.setHosts(origin, {});
        QVERIFY(!pool.hasMirrors());
        QCOMPARE(pool.find(mirrorA), -1);
        // Bytes of a host no longer named are still told.
        const auto served = pool.bytesByHost();
        // Only mirrorA served bytes, yet two of the three hosts named so far are listed.
        QCOMPARE(served.size(), 2);
        QCOMPARE(served.last(), qMakePair(mirrorA, qint64(100)));
    }
};

// The class is declared in a .cpp file with Q_OBJECT, so its generated .moc has to be included
// here.
QTEST_GUILESS_MAIN(HostPoolTest)
#include "HostPool_test.moc"
