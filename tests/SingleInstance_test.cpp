// SPDX-License-Identifier: GPL-3.0-or-later
#include "SingleInstance.h"
#include "WorkingDirectory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

namespace {

// nobody
constexpr uid_t otherUser = 65534;

// An environment variable set for the life of the object.
class EnvironmentOverride
{
public:
    EnvironmentOverride(const char *name, const QByteArray &value)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_previous(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvironmentOverride()
    {
        if (m_wasSet)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_wasSet;
    QByteArray m_previous;
};

} // namespace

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

    // When the runtime directory cannot be used the toolkit falls back to a name in TMPDIR,
    // which any user may write: another user listening there must never make a launcher end.
    void noGuardOutsideAPrivateDirectory()
    {
        if (::geteuid() != 0)
            QSKIP("giving a directory to another user takes root");
        WorkingDirectory game;
        QTemporaryDir shared;
        QTemporaryDir othersRuntime;
        QVERIFY(shared.isValid() && othersRuntime.isValid());
        // Another user made both the runtime directory and the toolkit's fallback in TMPDIR.
        const QString fallback
            = QDir(shared.path())
                  .filePath(QStringLiteral("runtime-") + QString::fromLocal8Bit(getpwuid(::geteuid())->pw_name));
        QVERIFY(QDir().mkdir(fallback));
        for (const QString &path : { othersRuntime.path(), fallback })
            QVERIFY(::chown(QFile::encodeName(path).constData(), otherUser, otherUser) == 0);
        const EnvironmentOverride runtime("XDG_RUNTIME_DIR", QFile::encodeName(othersRuntime.path()));
        const EnvironmentOverride temporary("TMPDIR", QFile::encodeName(shared.path()));

        // The other user listens where the launcher looked for its first window.
        const QByteArray digest = QCryptographicHash::hash(
            QFile::encodeName(QFileInfo(game.path()).canonicalFilePath()), QCryptographicHash::Sha256);
        QLocalServer squatter;
        squatter.setSocketOptions(QLocalServer::WorldAccessOption);
        QVERIFY(squatter.listen(
            QDir(shared.path())
                .filePath(QStringLiteral("vellamoria-launcher-") + QString::fromLatin1(digest.toHex().left(24)))));

        SingleInstance launcher(game.path());
        QVERIFY(launcher.claim());
        QVERIFY(!squatter.waitForNewConnection(0));
        QVERIFY(SingleInstance::socketNameFor(game.path()).isEmpty());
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
