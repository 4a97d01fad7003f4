// SPDX-License-Identifier: GPL-3.0-or-later
// A CDN edge named as a mirror: Debian's Apache Traffic Server, started by the test from a
// runroot of its own as a caching reverse proxy in front of nginx, which serves chunks and
// indexes, which never change, with a far expiry and everything else with no-cache.
// Game files and chunks come through the edge, the chunks that a second install asks for again
// are cache hits, and a release published after the first install is installed at once.
#include "LoopbackPort.h"
#include "TestContent.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <signal.h>
#include <unistd.h>

namespace {

const QString gameFilesPath = QStringLiteral("/Fichiers_jeu/Vellamoria/");
// Large enough for a chunk index; its older copy shares the first half, so about half of its
// chunks are fetched.
const QString largeName = QStringLiteral("monde.pak");
constexpr qint64 largeSize = 3 << 20;
constexpr int smallCount = 6;
constexpr qsizetype smallSize = 64 * 1024;

QString smallName(int file)
{
    return QStringLiteral("texte%1.txt").arg(file);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool answers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

QString urlOf(quint16 port)
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

} // namespace

class TrafficServerMirrorTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void chunksCachedAtTheEdgeAndNewReleaseSeenAtOnce();

private:
    void startNginx();
    void startTrafficServer();
    void publish(const QMap<QString, QByteArray> &files);
    void runUpdateGame(const QString &gameDirectory);
    // (cache result, status, method and path) of each request the edge logged.
    QList<QList<QByteArray>> edgeRequests() const;
    QByteArray edgeLogs() const;
    // What the edge answers to a plain GET of `path`.
    void fetchFromEdge(const QByteArray &path, QByteArray &body);

    QTemporaryDir m_work;
    QString m_trafficServer;
    QString m_nginx;
    QString m_root;
    QProcess m_nginxProcess;
    QProcess m_edgeProcess;
    quint16 m_originPort = 0; // what update-game names as its server
    quint16 m_upstreamPort = 0; // the same tree, for the edge to pull from
    quint16 m_edgePort = 0;
};

void TrafficServerMirrorTest::initTestCase()
{
    for (const char *program : { "UPDATE_GAME_PROGRAM", "PUBLISH_UPDATE_PROGRAM" })
        QVERIFY2(QFileInfo(qEnvironmentVariable(program)).isExecutable(), program);
    m_trafficServer = QStandardPaths::findExecutable(QStringLiteral("traffic_server"));
    if (m_trafficServer.isEmpty())
        QSKIP("traffic_server is not installed (Debian's trafficserver package)");
    m_nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (m_nginx.isEmpty())
        m_nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"), { QStringLiteral("/usr/sbin") });
    QVERIFY2(!m_nginx.isEmpty(), "nginx is not installed: scripts/install-deps.sh installs it");
    QVERIFY(m_work.isValid());
    m_root = m_work.filePath(QStringLiteral("www"));
    QVERIFY(QDir().mkpath(m_root + gameFilesPath));
    m_originPort = freeLoopbackPort();
    m_upstreamPort = freeLoopbackPort();
    m_edgePort = freeLoopbackPort();
    QVERIFY(m_originPort && m_upstreamPort && m_edgePort);
    startNginx();
    if (QTest::currentTestFailed())
        return;
    startTrafficServer();
}

void TrafficServerMirrorTest::cleanupTestCase()
{
    // The edge forks a crash logger into its process group.
    if (m_edgeProcess.state() != QProcess::NotRunning) {
        ::kill(-pid_t(m_edgeProcess.processId()), SIGKILL);
        m_edgeProcess.waitForFinished();
    }
    if (m_nginxProcess.state() != QProcess::NotRunning) {
        m_nginxProcess.kill();
        m_nginxProcess.waitForFinished();
    }
}

void TrafficServerMirrorTest::startNginx()
{
    const QString directory = m_work.filePath(QStringLiteral("nginx"));
    QVERIFY(QDir().mkpath(directory));
    // The temporary-file directives of the modules this nginx has: the defaults lie in system
    // directories, and an unknown directive is fatal.
    QProcess version;
    version.start(m_nginx, { QStringLiteral("-V") });
    QVERIFY(version.waitForFinished());
    const QByteArray options = version.readAllStandardError();
    QByteArray tempPaths = "client_body_temp_path temp-body;\n";
    for (const char *module : { "proxy", "fastcgi", "uwsgi", "scgi" }) {
        if (!options.contains(QByteArray("--without-http_") + module + "_module"))
            tempPaths += QByteArray(module) + "_temp_path temp-" + module + ";\n";
    }
    // What never changes may be cached for ever; anything else is checked with the server.
    const QByteArray locations = "location /Fichiers_jeu/blocs/ { expires max; }\n"
                                 "location /Fichiers_jeu/index/ { expires max; }\n"
                                 "location / { add_header Cache-Control no-cache; }\n";
    const QByteArray root = "root " + QFile::encodeName(m_root) + ";\n";
    // The origin is slow, so that the edge gets nearly every game file and chunk: the chunks
    // that both installs fetch then come through the edge both times.
    const QByteArray configuration = "daemon off;\nmaster_process off;\npid nginx.pid;\nerror_log error.log notice;\n"
                                     "events { worker_connections 256; }\nhttp {\n"
        + tempPaths + "default_type application/octet-stream;\n" + "server {\nlisten 127.0.0.1:"
        + QByteArray::number(m_originPort) + ";\naccess_log origin.log;\nlimit_rate 64k;\n" + root + locations
        + "}\nserver {\nlisten 127.0.0.1:" + QByteArray::number(m_upstreamPort) + ";\naccess_log upstream.log;\n" + root
        + locations + "}\n}\n";
    QVERIFY(writeAll(directory + QStringLiteral("/nginx.conf"), configuration));
    m_nginxProcess.setProcessChannelMode(QProcess::MergedChannels);
    m_nginxProcess.start(m_nginx,
        { QStringLiteral("-p"), directory, QStringLiteral("-c"), QStringLiteral("nginx.conf"), QStringLiteral("-e"),
            QStringLiteral("error.log") });
    QVERIFY2(m_nginxProcess.waitForStarted(), qPrintable(m_nginxProcess.errorString()));
    const auto errors = [&] { return m_nginxProcess.readAll() + readAll(directory + QStringLiteral("/error.log")); };
    QTRY_VERIFY2_WITH_TIMEOUT(
        (answers(m_originPort) && answers(m_upstreamPort)) || m_nginxProcess.state() == QProcess::NotRunning,
        errors().constData(), 10000);
    QVERIFY2(m_nginxProcess.state() == QProcess::Running, errors().constData());
}

void TrafficServerMirrorTest::startTrafficServer()
{
    // A runroot of the test's own: configuration, cache, logs and lock below the work directory,
    // programs and plugins from the system.
    const QByteArray directory = QFile::encodeName(m_work.filePath(QStringLiteral("edge")));
    for (const char *sub : { "/etc", "/cache", "/log", "/run" })
        QVERIFY(QDir().mkpath(QFile::decodeName(directory + sub)));
    const auto write = [&](const char *name, const QByteArray &text) {
        QVERIFY2(writeAll(QFile::decodeName(directory + name), text), name);
    };
    write("/runroot.yaml",
        "prefix: " + directory + "\nexec_prefix: /usr\nbindir: /usr/bin\nsbindir: /usr/sbin\n"
            + "sysconfdir: " + directory + "/etc\ndatadir: " + directory + "/cache\nincludedir: /usr/include\n"
            + "libdir: /usr/lib/trafficserver\nlibexecdir: /usr/lib/trafficserver/modules\n"
            + "localstatedir: " + directory + "\nruntimedir: " + directory + "/run\nlogdir: " + directory + "/log\n"
            + "cachedir: " + directory + "/cache\n");
    // Stays the user who starts it (root included); opens its port once the cache is ready; few
    // threads on a shared machine; log buffers written every second.
    write("/etc/records.config",
        "CONFIG proxy.config.admin.user_id STRING #-1\n"
        "CONFIG proxy.config.http.server_ports STRING "
            + QByteArray::number(m_edgePort)
            + ":ip-in=127.0.0.1\n"
              "CONFIG proxy.config.http.wait_for_cache INT 1\n"
              "CONFIG proxy.config.exec_thread.autoconfig INT 0\n"
              "CONFIG proxy.config.exec_thread.limit INT 2\n"
              "CONFIG proxy.config.log.max_secs_per_buffer INT 1\n");
    write("/etc/remap.config", "map " + urlOf(m_edgePort).toLatin1() + "/ " + urlOf(m_upstreamPort).toLatin1() + "/\n");
    write("/etc/storage.config", directory + "/cache 64M\n");
    write("/etc/ip_allow.yaml",
        "ip_allow:\n  - apply: in\n    ip_addrs: 127.0.0.1\n    action: allow\n"
        "  - apply: out\n    ip_addrs: 127.0.0.1\n    action: allow\n");
    // A plain text log with the cache's verdict on each request.
    write("/etc/logging.yaml",
        "logging:\n  formats:\n    - name: verdicts\n      format: '%<crc> %<pssc> %<cqhm> %<cquup>'\n"
        "  logs:\n    - filename: verdicts\n      format: verdicts\n      mode: ascii\n");
    for (const char *empty : { "/etc/cache.config", "/etc/hosting.config", "/etc/parent.config", "/etc/plugin.config",
             "/etc/volume.config" })
        write(empty, {});
    if (QTest::currentTestFailed())
        return;

    m_edgeProcess.setProcessChannelMode(QProcess::MergedChannels);
    m_edgeProcess.setChildProcessModifier([] { ::setpgid(0, 0); });
    m_edgeProcess.start(
        m_trafficServer, { QStringLiteral("--run-root=") + QFile::decodeName(directory + "/runroot.yaml") });
    QVERIFY2(m_edgeProcess.waitForStarted(), qPrintable(m_edgeProcess.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(
        answers(m_edgePort) || m_edgeProcess.state() == QProcess::NotRunning, edgeLogs().constData(), 30000);
    QVERIFY2(m_edgeProcess.state() == QProcess::Running, edgeLogs().constData());
}

QList<QList<QByteArray>> TrafficServerMirrorTest::edgeRequests() const
{
    QList<QList<QByteArray>> requests;
    QList<QByteArray> lines = readAll(m_work.filePath(QStringLiteral("edge/log/verdicts.log"))).split('\n');
    lines.removeLast(); // empty, or a line still being written
    for (const QByteArray &line : std::as_const(lines)) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 4)
            requests.append(fields);
    }
    return requests;
}

QByteArray TrafficServerMirrorTest::edgeLogs() const
{
    return "traffic_server said: " + const_cast<QProcess &>(m_edgeProcess).readAll() + "\ndiags.log:\n"
        + readAll(m_work.filePath(QStringLiteral("edge/log/diags.log"))).right(4000) + "\nverdicts.log:\n"
        + readAll(m_work.filePath(QStringLiteral("edge/log/verdicts.log"))).right(4000);
}

void TrafficServerMirrorTest::publish(const QMap<QString, QByteArray> &files)
{
    for (auto file = files.cbegin(); file != files.cend(); ++file)
        QVERIFY(writeAll(m_root + gameFilesPath + file.key(), file.value()));
    QProcess publisher;
    publisher.setProcessChannelMode(QProcess::MergedChannels);
    publisher.start(
        qEnvironmentVariable("PUBLISH_UPDATE_PROGRAM"), { QStringLiteral("--miroir"), urlOf(m_edgePort), m_root });
    QVERIFY(publisher.waitForFinished(60000));
    QVERIFY2(
        publisher.exitStatus() == QProcess::NormalExit && publisher.exitCode() == 0, publisher.readAll().constData());
}

void TrafficServerMirrorTest::runUpdateGame(const QString &gameDirectory)
{
    QProcess tool;
    QSignalSpy finished(&tool, &QProcess::finished);
    tool.start(qEnvironmentVariable("UPDATE_GAME_PROGRAM"),
        { QStringLiteral("--dir"), gameDirectory, QStringLiteral("--server"), urlOf(m_originPort),
            QStringLiteral("apply") });
    if (!finished.wait(60000) && finished.isEmpty()) {
        tool.kill();
        tool.waitForFinished();
        QFAIL("update-game did not end within a minute");
    }
    QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0,
        (tool.readAllStandardError() + '\n' + edgeLogs()).constData());
}

void TrafficServerMirrorTest::fetchFromEdge(const QByteArray &path, QByteArray &body)
{
    QTcpSocket socket;
    QByteArray answer;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, m_edgePort);
    // HTTP/1.0 and no cache header, as a browser sends it: the edge closes the connection after an
    // unchunked answer.
    socket.write("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + QByteArray::number(m_edgePort) + "\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 10000);
    answer += socket.readAll();
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    QVERIFY2(headEnd > 0 && answer.startsWith("HTTP/1.") && answer.mid(8, 5) == " 200 ", answer.left(500).constData());
    body = answer.mid(headEnd + 4);
}

void TrafficServerMirrorTest::chunksCachedAtTheEdgeAndNewReleaseSeenAtOnce()
{
    QMap<QString, QByteArray> release;
    const QByteArray large = randomBytes(largeSize, 1);
    release.insert(largeName, large);
    for (int file = 0; file < smallCount; ++file)
        release.insert(smallName(file), numbered(smallSize, file));
    publish(release);
    if (QTest::currentTestFailed())
        return;

    // Two players each hold an older copy of the large file, whose second half differs.
    const QByteArray older = large.left(largeSize / 2) + randomBytes(largeSize - largeSize / 2, 2);
    QTemporaryDir first;
    QTemporaryDir second;
    for (const QTemporaryDir *game : { &first, &second })
        QVERIFY(writeAll(game->filePath(largeName), older));

    runUpdateGame(first.path());
    if (QTest::currentTestFailed())
        return;
    for (auto file = release.cbegin(); file != release.cend(); ++file)
        QCOMPARE(readAll(first.filePath(file.key())), file.value());
    const auto isChunk = [](const QList<QByteArray> &request) {
        return request.at(2) == "GET" && request.at(3).startsWith("/Fichiers_jeu/blocs/");
    };
    const auto isGameFile = [](const QList<QByteArray> &request) {
        return request.at(2) == "GET" && request.at(3).startsWith(gameFilesPath.toLatin1());
    };
    // The edge writes its log a second after the requests.
    const auto logged = [this](const auto &predicate) {
        const QList<QList<QByteArray>> requests = edgeRequests();
        return std::any_of(requests.cbegin(), requests.cend(), predicate);
    };
    QTRY_VERIFY2_WITH_TIMEOUT(logged(isChunk) && logged(isGameFile), edgeLogs().constData(), 20000);
    QSet<QByteArray> chunksThroughEdge;
    const QList<QList<QByteArray>> firstRun = edgeRequests();
    for (const QList<QByteArray> &request : firstRun) {
        QCOMPARE(request.at(1), QByteArray("200"));
        QVERIFY2(!request.at(3).startsWith("/Fichiers_jeu/maj."), request.at(3).constData());
        if (isChunk(request))
            chunksThroughEdge.insert(request.at(3));
    }
    const qsizetype firstRunRequests = firstRun.size();

    // The second player's chunks that the first one's fetch left at the edge are cache hits.
    runUpdateGame(second.path());
    if (QTest::currentTestFailed())
        return;
    for (auto file = release.cbegin(); file != release.cend(); ++file)
        QCOMPARE(readAll(second.filePath(file.key())), file.value());
    const auto hitsOnSecondRun = [&] {
        int hits = 0;
        const QList<QList<QByteArray>> requests = edgeRequests();
        for (qsizetype at = firstRunRequests; at < requests.size(); ++at) {
            const QList<QByteArray> &request = requests.at(at);
            if (isChunk(request) && chunksThroughEdge.contains(request.at(3))
                && (request.at(0) == "TCP_HIT" || request.at(0) == "TCP_MEM_HIT"))
                ++hits;
        }
        return hits;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(hitsOnSecondRun() > 0, edgeLogs().constData(), 20000);
    qInfo("the edge served %d chunks on the first run, %d of them again from its cache", int(chunksThroughEdge.size()),
        hitsOnSecondRun());

    // A release published now, its game files at the same paths, every small one changed: the
    // edge, which has served the previous ones, serves the new bytes at once, and they are installed.
    for (int file = 0; file < smallCount; ++file)
        release.insert(smallName(file), numbered(smallSize + 1 + file, 100 + file));
    release.insert(largeName, large.left(largeSize - 100000) + randomBytes(100000, 3));
    publish(release);
    if (QTest::currentTestFailed())
        return;
    for (int file = 0; file < smallCount; ++file) {
        QByteArray body;
        fetchFromEdge(gameFilesPath.toLatin1() + smallName(file).toLatin1(), body);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(body, release.value(smallName(file)));
    }
    runUpdateGame(first.path());
    if (QTest::currentTestFailed())
        return;
    for (auto file = release.cbegin(); file != release.cend(); ++file)
        QCOMPARE(readAll(first.filePath(file.key())), file.value());
}

QTEST_GUILESS_MAIN(TrafficServerMirrorTest)
#include "TrafficServerMirror_test.moc"
