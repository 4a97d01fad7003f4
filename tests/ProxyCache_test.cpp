// SPDX-License-Identifier: GPL-3.0-or-later
// update-game behind a caching proxy: Debian's squid, started by the test with a memory cache and
// the default refresh rules, between the tool and the in-process test server. A release whose
// files were last modified a month ago is fresh for days by the proxy's reckoning; the next
// release under the same addresses must be seen all the same.
#include "GameDirectory.h"
#include "Publication.h"
#include "TestHttpServer.h"
#include "TestSigner.h"

#include <QDateTime>
#include <QLocale>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// CTest names the update-game built with this test.
QString toolPath()
{
    return qEnvironmentVariable("UPDATE_GAME_PROGRAM");
}

// A date as HTTP writes it.
QByteArray httpDate(const QDateTime &when)
{
    return QLocale::c().toString(when.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
}

} // namespace

class ProxyCacheTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void newReleaseSeenThroughCache();

private:
    bool proxyAnswers() const;
    QByteArray proxyLogs() const;
    // Publishes `files` signed at `serie`, every answer last modified at `modified`; the checksum
    // file published.
    QByteArray publish(const QList<ServedFile> &files, qint64 serie, const QDateTime &modified);
    void runUpdateGame(const GameDirectory &game);
    // What the proxy answers to a plain GET that asks nothing of caches, as a browser sends it.
    void fetchWithoutCacheHeaders(const QByteArray &route, QByteArray &body);

    TestHttpServer m_server;
    TestSigner m_signer;
    QTemporaryDir m_proxyDirectory;
    QProcess m_proxy;
    quint16 m_proxyPort = 0;
};

void ProxyCacheTest::initTestCase()
{
    QVERIFY2(QFileInfo(toolPath()).isExecutable(), qPrintable(toolPath() + QStringLiteral(" is not built")));
    QVERIFY(m_server.listen());
    QString squid = QStandardPaths::findExecutable(QStringLiteral("squid"));
    if (squid.isEmpty())
        squid = QStandardPaths::findExecutable(QStringLiteral("squid"), { "/usr/sbin", "/usr/local/sbin" });
    QVERIFY2(!squid.isEmpty(), "squid is not installed: scripts/install-deps.sh installs it");

    // A port that was just free.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    m_proxyPort = probe.serverPort();
    probe.close();

    QVERIFY(m_proxyDirectory.isValid());
    const QString directory = m_proxyDirectory.path();
    QByteArray configuration = "http_port 127.0.0.1:" + QByteArray::number(m_proxyPort) + "\n"
        + "acl loopback src 127.0.0.1/32\n"
          "http_access allow loopback\n"
          "http_access deny all\n"
          // Memory only: no cache_dir.
          "cache_mem 32 MB\n"
          "maximum_object_size_in_memory 4 MB\n"
          // Debian's default rule: fresh for a fifth of the time since its last change, up to three days.
          "refresh_pattern . 0 20% 4320\n"
          "visible_hostname localhost\n"
          "shutdown_lifetime 0 seconds\n"
          "pinger_enable off\n"
          "netdb_filename none\n"
          "cache_store_log none\n"
        + "pid_filename " + directory.toLocal8Bit() + "/squid.pid\n" + "access_log stdio:" + directory.toLocal8Bit()
        + "/access.log\n" + "cache_log " + directory.toLocal8Bit() + "/cache.log\n" + "coredump_dir "
        + directory.toLocal8Bit() + "\n";
    if (::geteuid() == 0) {
        // squid will not run as root: it becomes nobody, who must write its logs here.
        configuration += "cache_effective_user nobody\n";
        QVERIFY(QFile::setPermissions(directory,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup
                | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther));
    }
    const QString configurationFile = m_proxyDirectory.filePath(QStringLiteral("squid.conf"));
    QFile file(configurationFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(configuration), configuration.size());
    file.close();

    m_proxy.setProcessChannelMode(QProcess::MergedChannels);
    m_proxy.start(squid, { QStringLiteral("-N"), QStringLiteral("-f"), configurationFile });
    QVERIFY2(m_proxy.waitForStarted(), qPrintable(m_proxy.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(
        proxyAnswers() || m_proxy.state() == QProcess::NotRunning, proxyLogs().constData(), 20000);
    QVERIFY2(m_proxy.state() == QProcess::Running, proxyLogs().constData());
}

void ProxyCacheTest::cleanupTestCase()
{
    if (m_proxy.state() == QProcess::NotRunning)
        return;
    m_proxy.terminate();
    if (!m_proxy.waitForFinished(10000)) {
        m_proxy.kill();
        m_proxy.waitForFinished();
    }
}

bool ProxyCacheTest::proxyAnswers() const
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_proxyPort);
    return socket.waitForConnected(200);
}

QByteArray ProxyCacheTest::proxyLogs() const
{
    return "squid said: " + const_cast<QProcess &>(m_proxy).readAll() + "\ncache.log:\n"
        + readFile(m_proxyDirectory.filePath(QStringLiteral("cache.log"))) + "\naccess.log:\n"
        + readFile(m_proxyDirectory.filePath(QStringLiteral("access.log")));
}

QByteArray ProxyCacheTest::publish(const QList<ServedFile> &files, qint64 serie, const QDateTime &modified)
{
    const QByteArray manifest = manifestOf(files);
    const QByteArray checksum = checksumOf(serie, inDays(30), manifest, files);
    const QList<TestHttpServer::Header> headers { { "Last-Modified", httpDate(modified) } };
    const auto offer = [&](const QByteArray &route, const QByteArray &body, const QByteArray &type) {
        TestHttpServer::Route answer;
        answer.body = body;
        answer.contentType = type;
        answer.extraHeaders = headers;
        m_server.setRoute(route, answer);
    };
    offer(manifestRoute, manifest, "text/plain");
    offer(checksumRoute, checksum, "text/plain");
    offer(signatureRoute, m_signer.sign(checksum), "text/plain");
    for (const ServedFile &file : files)
        offer(fileRoute(file.name), file.body, "application/octet-stream");
    return checksum;
}

// The server stays reachable from this process's event loop while the tool runs.
void ProxyCacheTest::runUpdateGame(const GameDirectory &game)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // libcurl takes the proxy from http_proxy, as for any program run behind one.
    environment.insert(QStringLiteral("http_proxy"), QStringLiteral("http://127.0.0.1:%1").arg(m_proxyPort));
    environment.remove(QStringLiteral("no_proxy"));
    environment.remove(QStringLiteral("NO_PROXY"));
    QProcess tool;
    tool.setProcessEnvironment(environment);
    QSignalSpy finished(&tool, &QProcess::finished);
    tool.start(toolPath(),
        { QStringLiteral("--dir"), game.path(), QStringLiteral("--server"), m_server.baseUrl(),
            QStringLiteral("apply") });
    if (!finished.wait(60000)) {
        tool.kill();
        tool.waitForFinished();
        QFAIL("update-game did not end within a minute");
    }
    QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0,
        (tool.readAllStandardError() + '\n' + proxyLogs()).constData());
}

void ProxyCacheTest::fetchWithoutCacheHeaders(const QByteArray &route, QByteArray &body)
{
    QTcpSocket socket;
    QByteArray answer;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, m_proxyPort);
    // HTTP/1.0: the proxy closes the connection after the answer, which it sends unchunked.
    socket.write("GET " + m_server.baseUrl().toLatin1() + route + " HTTP/1.0\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 10000);
    answer += socket.readAll();
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    QVERIFY2(headEnd > 0 && answer.startsWith("HTTP/1.1 200 "), answer.left(500).constData());
    body = answer.mid(headEnd + 4);
}

void ProxyCacheTest::newReleaseSeenThroughCache()
{
    GameDirectory game;
    installFirstRelease(game, m_signer.publicKeyFile());

    // The second release, last modified a month ago: the proxy keeps what it fetches of it, and
    // deems it fresh for days.
    const QList<ServedFile> second = release(2);
    const QByteArray secondChecksum = publish(second, storedSerie + 1, QDateTime::currentDateTimeUtc().addDays(-30));
    GameDirectory::Contents expected = installedOver(game.contents(), manifestOf(second), second, secondChecksum);
    runUpdateGame(game);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(game.contents(), expected);
    QVERIFY2(m_server.lastRequestHeader("Via").contains("squid"), "update-game did not go through the proxy");

    // The third release under the same addresses. A request that asks nothing of caches still
    // gets the second release's manifest from the proxy: the server does not even hear of it.
    const QList<ServedFile> third = release(3);
    const QByteArray thirdChecksum = publish(third, storedSerie + 2, QDateTime::currentDateTimeUtc());
    const int manifestRequests = m_server.hits(manifestRoute);
    QByteArray proxied;
    fetchWithoutCacheHeaders(manifestRoute, proxied);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(proxied, manifestOf(second));
    QCOMPARE(m_server.hits(manifestRoute), manifestRequests);

    // The launcher's requests make the proxy ask the server: the third release is installed,
    // byte for byte.
    expected = installedOver(game.contents(), manifestOf(third), third, thirdChecksum);
    runUpdateGame(game);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(game.contents(), expected);
    QVERIFY(m_server.hits(manifestRoute) > manifestRequests);
    for (const ServedFile &file : third)
        QCOMPARE(m_server.hits(fileRoute(file.name)), 2);
}

QTEST_GUILESS_MAIN(ProxyCacheTest)
#include "ProxyCache_test.moc"
