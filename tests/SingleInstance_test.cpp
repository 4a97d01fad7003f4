// SPDX-License-Identifier: GPL-3.0-or-later
#include "SingleInstance.h"
#include "WorkingDirectory.h"

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

// One launcher window per game directory: a second one asks the first to come forward and ends.
class SingleInstanceTest : public QObject
{
    Q_OBJECT

private slots:
    void secondOneAsksTheFirst()
    {
        WorkingDirectory game;
        SingleInstance first(game.path());
        QVERIFY(first.claim());
        QSignalSpy comeForward(&first, &SingleInstance::activationRequested);

        SingleInstance second(game.path());
        QVERIFY(!second.claim());
        QVERIFY(comeForward.wait(10000));
        QCOMPARE(comeForward.count(), 1);
    }

    void otherDirectoriesAreOtherGames()
    {
        WorkingDirectory game;
        WorkingDirectory otherGame;
        SingleInstance first(game.path());
        SingleInstance second(otherGame.path());
        QVERIFY(first.claim());
        QVERIFY(second.claim());
        // In the user's runtime directory, whatever TMPDIR says.
        QVERIFY(SingleInstance::socketNameFor(game.path())
                    .startsWith(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QLatin1Char('/')));
        // The same directory by another spelling is the same game.
        QCOMPARE(SingleInstance::socketNameFor(game.path() + QStringLiteral("/.")),
            SingleInstance::socketNameFor(game.path()));
    }

    // A launcher that crashed leaves its socket behind: the next one takes its place.
    void socketLeftByACrash()
    {
        WorkingDirectory game;
        {
            SingleInstance crashed(game.path());
            QVERIFY(crashed.claim());
        }
        SingleInstance next(game.path());
        QVERIFY(next.claim());
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "SingleInstance_test.moc"
