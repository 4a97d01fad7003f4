// SPDX-License-Identifier: GPL-3.0-or-later
#include "GameDirectory.h"
#include "GameDirectoryLock.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using Result = GameDirectoryLock::Result;

// One updater per game directory: whoever holds the lock, in this process or another, keeps the
// others out until it lets go or ends.
class GameDirectoryLockTest : public QObject
{
    Q_OBJECT

private slots:
    void oneHolderAtATime()
    {
        GameDirectory game;
        GameDirectoryLock first;
        GameDirectoryLock second;
        QCOMPARE(first.tryAcquire(), Result::Acquired);
        QCOMPARE(first.tryAcquire(), Result::Acquired); // held already
        QCOMPARE(second.tryAcquire(), Result::HeldElsewhere);
        QVERIFY(!second.isHeld());
        first.release();
        QCOMPARE(second.tryAcquire(), Result::Acquired);
        QCOMPARE(first.tryAcquire(), Result::HeldElsewhere);
    }

    // Released by the kernel, however the holder ends.
    void holderKilledReleasesIt()
    {
        GameDirectory game;
        QProcess holder;
        holder.setProgram(QStringLiteral("flock"));
        // flock(1) takes the same kind of lock as the launcher, then says so and waits.
        // Without a fork of its own: the process killed is the one holding the lock.
        holder.setArguments({ QStringLiteral("--no-fork"), QStringLiteral("."), QStringLiteral("sh"),
            QStringLiteral("-c"), QStringLiteral("echo held; exec sleep 600") });
        holder.setWorkingDirectory(game.path());
        holder.start();
        QVERIFY2(holder.waitForReadyRead(10000), "flock(1) did not take the lock");

        GameDirectoryLock lock;
        QCOMPARE(lock.tryAcquire(), Result::HeldElsewhere);
        holder.kill();
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE(lock.tryAcquire(), Result::Acquired);
    }
};

QTEST_GUILESS_MAIN(GameDirectoryLockTest)
#include "GameDirectoryLock_test.moc"
