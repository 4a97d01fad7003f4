// SPDX-License-Identifier: GPL-3.0-or-later
#include "GameDirectory.h"
#include "Launcher.h"
#include "LauncherFixture.h"
#include "ManifestLimits.h"
#include "MessageBoxCloser.h"
#include "Publication.h"
#include "TestHttpServer.h"

#include <QElapsedTimer>
#include <QPushButton>

#include <algorithm>
#include <memory>

using ByteList = QList<QByteArray>;

namespace {

enum class Outcome {
    PassedOver, // never requested, no directory, not recorded; the update goes on
    Installed, // requested at `target`, its bytes at `local`, recorded
    CannotOpen, // its temporary file cannot be made: not requested, the update stops
    CannotPutInPlace, // requested, but the rename over `local` fails: the update stops
};

const QByteArray bodyBefore = "fichier avant\n";
const QByteArray bodyAfter = "fichier après\n";
const QByteArray hostileBody = "contenu servi pour le nom hostile\n";

QByteArray game(const QByteArray &rest)
{
    return filesRoute + rest;
}

// Requests that the window makes besides the update itself.
bool isGameFileRequest(const QByteArray &target)
{
    return target != "/Fichiers_jeu/maj.txt" && !target.startsWith("/Fichiers_jeu/maj.sha256")
        && !target.startsWith("/pages/") && !target.startsWith("/favicon");
}

} // namespace

Q_DECLARE_METATYPE(Outcome)

// Names and paths from a manifest that try to leave the game directory, or that merely look odd,
// through the whole update check and download sequence.
class HostileNamesTest : public LauncherWindowTest
{
    Q_OBJECT

private slots:
    void staysInGameDirectory_data();
    void staysInGameDirectory();
    void manifestBeyondLimitLeavesNothing();
};

void HostileNamesTest::staysInGameDirectory_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QByteArray>("target"); // request-target on the wire
    QTest::addColumn<QString>("local"); // where the bytes end, relative to the game directory
    QTest::addColumn<QStringList>("directories"); // every directory below the game directory afterwards

    const auto passedOver = [](const char *row, const QByteArray &name, const QByteArray &path) {
        QTest::newRow(row) << name << path << Outcome::PassedOver << QByteArray() << QString() << QStringList();
    };
    const auto installed = [](const char *row, const QByteArray &name, const QByteArray &path, const QByteArray &target,
                               const QString &local, const QStringList &directories) {
        QTest::newRow(row) << name << path << Outcome::Installed << target << local << directories;
    };
    // The request path as it has always been built from a name: decoded, its query and fragment
    // cut off, its Latin-1 bytes taken as characters. Pinned so that a change shows, not because
    // a reader would guess it from the name.
    const auto installedAsAlways = [](const char *row, const QByteArray &name, const QByteArray &path,
                                       const QByteArray &target, const QString &local, const QStringList &directories) {
        QTest::addRow("kept as the protocol has always done it: %s", row)
            << name << path << Outcome::Installed << target << local << directories;
    };

    // Ways out of the game directory, through the name, the path or both.
    passedOver("parent", "../x", "../x");
    passedOver("parent directory", "../dehors/x", "../dehors/");
    passedOver("down then further up", "a/../../x", "a/../../");
    passedOver("absolute", "/etc/x", "/etc/");
    passedOver("absolute into /tmp", "/tmp/vellamoria-hors-du-jeu", "/tmp/vellamoria-hors-du-jeu");
    passedOver("two levels up", "../../vellamoria-hors-du-jeu", "../../vellamoria-hors-du-jeu");
    passedOver("current then parent", "./../x", "./../");
    passedOver("parent alone", "..", "..");
    passedOver("parent at the end", "a/..", "a/");
    passedOver("parent at the end of a deeper name", "a/b/..", "a/b/");
    passedOver("parent that stays inside", "a/../b", "a/");
    passedOver("root", "/", "/");
    passedOver("double slash at the start", "//x", "x");
    passedOver("parent behind a query", "x?/../../y", "x?/");
    passedOver("parent behind a fragment", "#/../../x", "x");
    passedOver("safe name, parent path", "ok.txt", "../dehors/");
    passedOver("safe name, absolute path", "ok.txt", "/tmp/vellamoria-dossier-hors-du-jeu/");
    passedOver("safe name, path down then up", "ok.txt", "a/../../dehors/");

    // Odd but inside: installed where the name says, requested by its decoded path with its dot
    // segments resolved.
    installed("current directory inside", "a/./b", "a/./", game("a/b"), "a/b", { "a" });
    installed("leading current directory", "./x", "./x", game("x"), "x", {});
    installed("empty component", "a//b", "a//", game("a//b"), "a/b", { "a" });
    installed("three dots", "...", "...", game("..."), "...", {});
    installed("backslashes", "..\\x", "..\\x", game("..%5Cx"), "..\\x", {});
    installed("tilde", "~/x", "~/", game("~/x"), "~/x", { "~" });
    installedAsAlways("question mark", "quoi?x=1", "quoi", game("quoi"), "quoi?x=1", {});
    installedAsAlways("number sign", "ancre#x", "ancre", game("ancre"), "ancre#x", {});
    installedAsAlways("number sign first", "#x", "x", filesRoute, "#x", {});
    installed("lone percent", "100%", "100%", game("100%25"), "100%", {});
    installedAsAlways("percent escape", "%41", "%41", game("A"), "%41", {});
    // Decoded, escaped parent steps would leave the game files' directory on the server.
    passedOver("escaped parent", "%2e%2e/x", "%2e%2e/");
    passedOver("escaped parents up to the manifest", "a/%2E%2E/%2e%2e/maj.txt", "a/");
    passedOver("parent with an escaped slash", "..%2fx", "x");
    installed(
        "escaped parent that stays below", "a/%2e%2e/b", "a/%2e%2e/", game("b"), "a/%2e%2e/b", { "a", "a/%2e%2e" });
    installedAsAlways("escaped slash", "a%2Fb", "a%2Fb", game("a/b"), "a%2Fb", {});
    installed("asterisk", "a*b", "a*b", game("a*b"), "a*b", {});
    installed("asterisk alone", "*", "*", game("*"), "*", {});
    installed("dollar inside", "prix$5", "prix$5", game("prix$5"), "prix$5", {});
    installed("dollar alone", "$", "$", game("$"), "$", {});
    installed("Latin-1 byte", "caf\xe9.txt", "caf\xe9.txt", game("caf%C3%A9.txt"), "caf\u00e9.txt", {});
    installedAsAlways(
        "UTF-8 bytes", "caf\xc3\xa9.txt", "caf\xc3\xa9.txt", game("caf%C3%83%C2%A9.txt"), "caf\u00c3\u00a9.txt", {});
    installed("overlong dots", "\xc0\xae\xc0\xae/x", "\xc0\xae\xc0\xae/", game("%C3%80%C2%AE%C3%80%C2%AE/x"),
        "\u00c0\u00ae\u00c0\u00ae/x", { "\u00c0\u00ae\u00c0\u00ae" });
    // The launcher's own files are not game files; the settings and the update key are.
    passedOver("the local manifest", "maj.txt", "maj.txt");
    passedOver("the install record", "maj.conf", "maj.conf");
    passedOver("the install record through the current directory", "./maj.conf", "./");
    passedOver("the checksum file", "maj.sha256", "maj.sha256");
    // On a case-insensitive file system these are the launcher's own files too.
    passedOver("the install record in capitals", "MAJ.CONF", "MAJ.CONF");
    passedOver("a temporary file in capitals", "Data/.MAJ-0123456789ABCDEF.PART", "Data/");
    passedOver("a temporary file", "Data/.maj-0123456789abcdef.part", "Data/");
    installed("the settings file", "configuration.conf", "configuration.conf", game("configuration.conf"),
        "configuration.conf", {});
    installed("the update key", "maj.pub", "maj.pub", game("maj.pub"), "maj.pub", {});
    installed("an install record in a directory", "Data/maj.conf", "Data/", game("Data/maj.conf"), "Data/maj.conf",
        { "Data" });

    // Names that cannot become a file of the game directory.
    QTest::newRow("existing directory") << QByteArray("Data") << QByteArray("Data/") << Outcome::CannotPutInPlace
                                        << game("Data") << QString() << QStringList { "Data" };
    QTest::newRow("trailing slash") << QByteArray("fin/") << QByteArray("fin/") << Outcome::CannotPutInPlace
                                    << game("fin/") << QString() << QStringList { "fin" };
    QTest::newRow("current directory") << QByteArray(".") << QByteArray(".") << Outcome::CannotPutInPlace << filesRoute
                                       << QString() << QStringList();
    QTest::newRow("trailing slash, no directory") << QByteArray("rien/") << QByteArray("rien") << Outcome::CannotOpen
                                                  << QByteArray() << QString() << QStringList();
    // Longer than the file system allows: passed over before anything is made or spent for them.
    passedOver("256-byte component", QByteArray(256, 'n'), "long");
    passedOver("256 bytes on disk", QByteArray("\xe9").repeated(128), "long");
    passedOver("5000-byte name", QByteArray("composant/").repeated(499) + "jeu.paquet", "long");
    passedOver("5000-byte path", "jeu.paquet", QByteArray("composant/").repeated(500));
    passedOver("80 KB name and path", QByteArray("d/").repeated(40 * 1024) + 'f', QByteArray("d/").repeated(40 * 1024));
    // Cut at its NUL byte, the name would be that of the file installed just before.
    passedOver("NUL byte", QByteArray("avant.txt\0b", 11), "a");
    // Control characters would reach a terminal or a log as commands.
    passedOver("start of heading", "a\x01z", "a\x01z");
    passedOver("colour escape sequence", "\x1b[31mrouge", "\x1b[31mrouge");
    passedOver("delete", "efface\x7f", "efface\x7f");
    passedOver("control character in the path only", "Data/x", "Data\x01/");
    QTest::newRow("250-byte name") << QByteArray(250, 'm') << QByteArray("long") << Outcome::Installed
                                   << game(QByteArray(250, 'm')) << QString(250, QLatin1Char('m')) << QStringList();
    QTest::newRow("255-byte name") << QByteArray(255, 'm') << QByteArray("long") << Outcome::Installed
                                   << game(QByteArray(255, 'm')) << QString(255, QLatin1Char('m')) << QStringList();
}

void HostileNamesTest::staysInGameDirectory()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, path);
    QFETCH(Outcome, outcome);
    QFETCH(QByteArray, target);
    QFETCH(QString, local);
    QFETCH(QStringList, directories);

    GameDirectory gameDirectory;
    const QString gamePath = gameDirectory.path();

    // Places outside the game directory that the name or the path points at.
    QStringList pointedAt;
    for (const QByteArray &field : { name, path }) {
        const QString text = QString::fromLatin1(field);
        const QString resolved
            = QDir::cleanPath(text.startsWith(QLatin1Char('/')) ? text : gamePath + QLatin1Char('/') + text);
        if (resolved != gamePath && !resolved.startsWith(gamePath + QLatin1Char('/')) && !QFileInfo::exists(resolved))
            pointedAt.append(resolved);
    }

    // The hostile entry stands between two ordinary files, raw in the manifest. The server serves
    // bytes for any other game file it is asked for, so that a request that should not have been
    // made also leaves its mark on disk.
    TestHttpServer::Route manifest;
    manifest.contentType = "text/plain";
    manifest.body = "* avant.txt avant.txt 1\n* " + name + ' ' + path + " 1\n* apres.txt apres.txt 1\n$";
    m_server.setRoute("/Fichiers_jeu/maj.txt", manifest);
    m_server.setFile(game("avant.txt"), bodyBefore);
    m_server.setFile(game("apres.txt"), bodyAfter);
    QObject answersAnything;
    connect(&m_server, &TestHttpServer::requestReceived, &answersAnything, [this](const QByteArray &request) {
        const QByteArray requestPath = request.split('?').first();
        if (isGameFileRequest(requestPath) && requestPath != game("avant.txt") && requestPath != game("apres.txt"))
            m_server.setFile(requestPath, hostileBody);
    });

    QElapsedTimer checking;
    checking.start();
    auto launcher = checkedLauncher();
    QVERIFY2(checking.elapsed() < 5000, qPrintable(QString::number(checking.elapsed())));
    QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("Télécharger et installer"));
    // Each name and path is read as one token, whatever bytes it holds.
    QCOMPARE(launcher->nomsServeur, (ByteList { "avant.txt", name, "apres.txt" }));
    QCOMPARE(launcher->cheminsServeur, (ByteList { "avant.txt", path, "apres.txt" }));

    MessageBoxCloser boxes;
    boxes.start();
    pressUpdateAndWait(*launcher, boxes);
    const QString updateText = launcher->boutonMiseAJour->text();
    const bool playEnabled = launcher->boutonJouer->isEnabled();
    launcher.reset();

    // Whatever the row, nothing lands outside the game directory and no temporary file stays.
    QCOMPARE(gameDirectory.outsideEntries(), QStringList());
    for (const QString &place : std::as_const(pointedAt))
        QVERIFY2(!QFileInfo::exists(place), qPrintable(place));
    const QStringList files = gameDirectory.files();
    for (const QString &file : files)
        QVERIFY2(!QFileInfo(file).fileName().startsWith(QLatin1String(".maj-")), qPrintable(file));

    // Nothing is asked for outside the game files' directory but the manifest, once, and the
    // checksum file and news page beside it.
    QCOMPARE(m_server.hits("/Fichiers_jeu/maj.txt"), 1);
    for (const QByteArray &request : m_server.requests())
        QVERIFY2(request.startsWith(filesRoute) || !isGameFileRequest(request.split('?').first()), request.constData());

    // Faults of the launcher, left visible here until they are mended.
    const bool stops = outcome == Outcome::CannotOpen || outcome == Outcome::CannotPutInPlace;
    ByteList expectedRequests { game("avant.txt") };
    if (!target.isEmpty())
        expectedRequests.append(target);
    if (!stops)
        expectedRequests.append(game("apres.txt"));
    // Files are asked for ahead, over several connections: the order of arrival is free, and a
    // file after one that stops the update may have been asked for.
    ByteList requested;
    for (const QByteArray &request : m_server.requests()) {
        if (isGameFileRequest(request) && !(stops && request == game("apres.txt")))
            requested.append(request);
    }
    std::sort(requested.begin(), requested.end());
    std::sort(expectedRequests.begin(), expectedRequests.end());
    QCOMPARE(requested.join(' '), expectedRequests.join(' '));

    QByteArray record = "* avant.txt 1\n";
    if (outcome == Outcome::Installed)
        record += "* " + name + " 1\n";
    if (!stops)
        record += "* apres.txt 1\n";
    record += '$';
    QCOMPARE(gameDirectory.read(QStringLiteral("maj.conf")), record);

    if (stops) {
        QCOMPARE(boxes.texts(), QStringList { "Mise à jour impossible." });
        QCOMPARE(updateText, QString::fromLatin1(name));
        QVERIFY(!playEnabled);
    } else {
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(updateText, QStringLiteral("Mise à jour terminée."));
        QVERIFY(playEnabled);
    }

    QStringList expectedFiles { "configuration.conf", "maj.conf", "maj.txt", "avant.txt" };
    if (!stops)
        expectedFiles.append(QStringLiteral("apres.txt"));
    if (!local.isEmpty())
        expectedFiles.append(local);
    expectedFiles.removeDuplicates();
    expectedFiles.sort();
    QCOMPARE(files, expectedFiles);
    QCOMPARE(gameDirectory.directories(), directories);
    QCOMPARE(gameDirectory.read(QStringLiteral("avant.txt")), bodyBefore);
    if (!stops)
        QCOMPARE(gameDirectory.read(QStringLiteral("apres.txt")), bodyAfter);
    if (!local.isEmpty())
        QCOMPARE(gameDirectory.read(local), hostileBody);
}

// A server that sends more than a manifest can be: the transfer stops at the size limit, the
// window tells it as a manifest that could not be fetched, and maj.txt is left empty.
void HostileNamesTest::manifestBeyondLimitLeavesNothing()
{
    GameDirectory gameDirectory;
    const QByteArray record = "* avant.txt avant.txt 1\n";
    TestHttpServer::Route manifest;
    manifest.contentType = "text/plain";
    manifest.body = record.repeated((ManifestLimits::maximumManifestSize + (1 << 20)) / record.size());
    manifest.fault = TestHttpServer::Fault::Chunked; // no length announced, no end in sight
    manifest.trickleChunk = 32 << 20;
    manifest.trickleIntervalMs = 0;
    m_server.setRoute("/Fichiers_jeu/maj.txt", manifest);
    manifest.body.clear();

    auto launcher = checkedLauncher();
    QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("Mise à jour impossible"));
    QVERIFY(!launcher->boutonMiseAJour->isEnabled());
    QVERIFY(launcher->boutonJouer->isEnabled());
    QVERIFY(launcher->nomsServeur.isEmpty());
    launcher.reset();

    QCOMPARE(gameDirectory.read(QStringLiteral("maj.txt")), QByteArray());
    // Nothing more of the update is asked for: neither the checksum file nor a game file.
    ByteList updateRequests = m_server.requests();
    updateRequests.removeIf([](const QByteArray &target) { return !target.startsWith("/Fichiers_jeu/"); });
    QCOMPARE(updateRequests, ByteList { "/Fichiers_jeu/maj.txt" });
}

LAUNCHER_TEST_MAIN(HostileNamesTest)
#include "HostileNames_test.moc"
