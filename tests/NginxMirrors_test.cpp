// SPDX-License-Identifier: GPL-3.0-or-later
// update-game against an origin and three mirrors, each Debian's nginx started by the test with a
// configuration of its own on a loopback port, the release published by publish-update with
// --miroir: one mirror lacks a fifth of the game files, one is throttled to 1 MB/s a connection,
// one is killed while the update runs. Every file arrives byte for byte, and the servers' logs
// show that each host had its share.
#include "LoopbackPort.h"
#include "TestContent.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

namespace {

// Small files and large ones, so that the killed mirror has transfers in flight when it dies.
constexpr int fileCount = 30;
qsizetype sizeOf(int file)
{
    return file % 2 == 0 ? 64 * 1024 : 1024 * 1024 + 123;
}

QString nameOf(int file)
{
    return QStringLiteral("f%1.bin").arg(file, 2, 10, QLatin1Char('0'));
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One nginx in the foreground as a single process, so that killing it kills the server.
struct Nginx
{
    QString directory;
    quint16 port = 0;
    QProcess process;

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    QString accessLog() const { return directory + QStringLiteral("/access.log"); }
    // (status, request line) of each logged request.
    QList<QPair<int, QByteArray>> requests() const
    {
        QList<QPair<int, QByteArray>> logged;
        for (const QByteArray &line : readAll(accessLog()).split('\n')) {
            const QList<QByteArray> fields = line.split('"');
            if (fields.size() >= 3)
                logged.append({ fields.at(2).trimmed().split(' ').value(0).toInt(), fields.at(1) });
        }
        return logged;
    }
    bool answers() const
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(200);
    }
};

} // namespace

class NginxMirrorsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void updateSpreadOverMirrorsSurvivesTheirFaults();

private:
    enum Host { Origin, Lagging, Throttled, Killed, HostCount };
    // Serves `root` on `nginx`'s port with `directives` added to its server block.
    void start(Nginx &nginx, const QString &root, const QByteArray &directives);
    QString treeOf(Host host) const { return m_work.filePath(QStringLiteral("tree%1").arg(host)); }

    QTemporaryDir m_work;
    QString m_nginxProgram;
    QByteArray m_tempPaths;
    Nginx m_hosts[HostCount];
};

void NginxMirrorsTest::initTestCase()
{
    for (const char *program : { "UPDATE_GAME_PROGRAM", "PUBLISH_UPDATE_PROGRAM" })
        QVERIFY2(QFileInfo(qEnvironmentVariable(program)).isExecutable(), program);
    m_nginxProgram = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (m_nginxProgram.isEmpty())
        m_nginxProgram = QStandardPaths::findExecutable(QStringLiteral("nginx"), { QStringLiteral("/usr/sbin") });
    QVERIFY2(!m_nginxProgram.isEmpty(), "nginx is not installed: scripts/install-deps.sh installs it");
    QVERIFY(m_work.isValid());
    // The temporary-file directives of the modules this nginx has: the defaults lie in system
    // directories, and an unknown directive is fatal.
    QProcess version;
    version.start(m_nginxProgram, { QStringLiteral("-V") });
    QVERIFY(version.waitForFinished());
    const QByteArray options = version.readAllStandardError();
    m_tempPaths = "client_body_temp_path temp-body;\n";
    for (const char *module : { "proxy", "fastcgi", "uwsgi", "scgi" }) {
        if (!options.contains(QByteArray("--without-http_") + module + "_module"))
            m_tempPaths += QByteArray(module) + "_temp_path temp-" + module + ";\n";
    }
}

void NginxMirrorsTest::cleanupTestCase()
{
    for (Nginx &nginx : m_hosts) {
        if (nginx.process.state() != QProcess::NotRunning) {
            nginx.process.kill();
            nginx.process.waitForFinished();
        }
    }
}

void NginxMirrorsTest::start(Nginx &nginx, const QString &root, const QByteArray &directives)
{
    nginx.directory = m_work.filePath(QStringLiteral("nginx-%1").arg(nginx.port));
    QVERIFY(QDir().mkpath(nginx.directory));
    const QByteArray configuration = QByteArray("daemon off;\nmaster_process off;\npid nginx.pid;\n")
        + "error_log error.log notice;\n" + "events { worker_connections 256; }\nhttp {\n" + m_tempPaths
        + "access_log access.log;\ndefault_type application/octet-stream;\n" + "server {\nlisten 127.0.0.1:"
        + QByteArray::number(nginx.port) + ";\nroot " + QFile::encodeName(root) + ";\n" + directives + "\n}\n}\n";
    QFile file(nginx.directory + QStringLiteral("/nginx.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(configuration), configuration.size());
    file.close();
    nginx.process.setProcessChannelMode(QProcess::MergedChannels);
    nginx.process.start(m_nginxProgram,
        { QStringLiteral("-p"), nginx.directory, QStringLiteral("-c"), QStringLiteral("nginx.conf"),
            QStringLiteral("-e"), QStringLiteral("error.log") });
    QVERIFY2(nginx.process.waitForStarted(), qPrintable(nginx.process.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(nginx.answers() || nginx.process.state() == QProcess::NotRunning,
        (nginx.process.readAll() + readAll(nginx.directory + QStringLiteral("/error.log"))).constData(), 10000);
    QVERIFY2(nginx.process.state() == QProcess::Running,
        (nginx.process.readAll() + readAll(nginx.directory + QStringLiteral("/error.log"))).constData());
}

void NginxMirrorsTest::updateSpreadOverMirrorsSurvivesTheirFaults()
{
    namespace fs = std::filesystem;
    const QString origin = treeOf(Origin);
    const QString gameFiles = origin + QStringLiteral("/Fichiers_jeu/Vellamoria/");
    QVERIFY(QDir().mkpath(gameFiles));
    for (int file = 0; file < fileCount; ++file) {
        QFile out(gameFiles + nameOf(file));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(numbered(sizeOf(file), file));
    }
    for (Nginx &nginx : m_hosts)
        nginx.port = freeLoopbackPort();
    QProcess publish;
    publish.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments;
    for (const Host mirror : { Lagging, Throttled, Killed })
        arguments << QStringLiteral("--miroir") << m_hosts[mirror].url();
    publish.start(qEnvironmentVariable("PUBLISH_UPDATE_PROGRAM"), arguments << origin);
    QVERIFY(publish.waitForFinished(60000));
    QVERIFY2(publish.exitCode() == 0, publish.readAll().constData());

    // The mirrors hold the same tree (hard links), but the lagging one lacks a fifth of the files.
    for (const Host mirror : { Lagging, Throttled, Killed }) {
        std::error_code error;
        fs::create_directories(fs::path(treeOf(mirror).toStdString()), error);
        fs::copy(fs::path(origin.toStdString()) / "Fichiers_jeu",
            fs::path(treeOf(mirror).toStdString()) / "Fichiers_jeu",
            fs::copy_options::recursive | fs::copy_options::create_hard_links, error);
        QVERIFY2(!error, error.message().c_str());
    }
    for (int file = 0; file < fileCount; file += 5)
        QVERIFY(QFile::remove(treeOf(Lagging) + QStringLiteral("/Fichiers_jeu/Vellamoria/") + nameOf(file)));
    start(m_hosts[Origin], treeOf(Origin), {});
    start(m_hosts[Lagging], treeOf(Lagging), {});
    start(m_hosts[Throttled], treeOf(Throttled), "limit_rate 1m;");
    start(m_hosts[Killed], treeOf(Killed), "limit_rate 2m;");

    QTemporaryDir game;
    QProcess tool;
    QSignalSpy finished(&tool, &QProcess::finished);
    tool.start(qEnvironmentVariable("UPDATE_GAME_PROGRAM"),
        { QStringLiteral("--dir"), game.path(), QStringLiteral("--server"), m_hosts[Origin].url(),
            QStringLiteral("apply") });
    // Killed once it has served a file, its other transfers still on their way.
    QTRY_VERIFY_WITH_TIMEOUT(!m_hosts[Killed].requests().isEmpty() || !finished.isEmpty(), 60000);
    m_hosts[Killed].process.kill();
    QVERIFY(!finished.isEmpty() || finished.wait(60000));

    QVERIFY2(
        tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0, tool.readAllStandardError().constData());
    for (int file = 0; file < fileCount; ++file)
        QCOMPARE(readAll(game.filePath(nameOf(file))), numbered(sizeOf(file), file));

    // The spread, as the servers logged it.
    const auto count = [this](Host host, int status, const QByteArray &prefix) {
        int matching = 0;
        for (const auto &[logged, line] : m_hosts[host].requests())
            matching += logged == status && line.startsWith(prefix) ? 1 : 0;
        return matching;
    };
    const QByteArray gameFile = "GET /Fichiers_jeu/Vellamoria/";
    for (const Host host : { Origin, Lagging, Throttled, Killed })
        QVERIFY2(count(host, 200, gameFile) > 0, qPrintable(QStringLiteral("host %1 served no game file").arg(host)));
    QVERIFY(count(Lagging, 404, gameFile) > 0);
    // The manifest and the checksum file came from the origin alone.
    for (const Host mirror : { Lagging, Throttled, Killed })
        QCOMPARE(count(mirror, 200, "GET /Fichiers_jeu/maj."), 0);
    QCOMPARE(count(Origin, 200, "GET /Fichiers_jeu/maj.txt"), 1);
    qInfo("game files served: origin %d, lagging %d (and %d 404), throttled %d, killed %d",
        count(Origin, 200, gameFile), count(Lagging, 200, gameFile), count(Lagging, 404, gameFile),
        count(Throttled, 200, gameFile), count(Killed, 200, gameFile));
}

QTEST_GUILESS_MAIN(NginxMirrorsTest)
#include "NginxMirrors_test.moc"
