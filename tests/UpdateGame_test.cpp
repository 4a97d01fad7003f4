// SPDX-License-Identifier: GPL-3.0-or-later
// The built update-game run on a real game directory against the in-process test server: its
// exit statuses, what it prints, what it writes and what it asks the server for.
#include "GameDirectory.h"
#include "GameDirectoryLock.h"
#include "LoopbackPort.h"
#include "ManifestLimits.h"
#include "Publication.h"
#include "TestHttpServer.h"
#include "TestSigner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <memory>

#include <signal.h>

using ByteList = QList<QByteArray>;
using Contents = GameDirectory::Contents;

namespace {

// The values are the tool's exit statuses, so a renumbering here has to follow the tool's. A plain
// enum, so that int(status) and a bare comparison with an exit code both work. Statuses 7, 130 and
// 143 are compared as numbers in the tests that provoke them.
enum Status {
    Success = 0,
    UsageError = 1,
    ServerFailure = 2,
    Refused = 3,
    FilesDamaged = 4,
    NoReference = 6,
    UpdateAvailable = 10,
};

// CTest names the update-game built with this test.
QString toolPath()
{
    // An unset variable gives an empty path, which initTestCase() turns into a failure before a
    // test starts the tool.
    return qEnvironmentVariable("UPDATE_GAME_PROGRAM");
}

// What one finished run leaves for the checks. The -1 stays when the tool timed out or crashed; it
// equals no value of Status, so such a run cannot pass for an expected failure.
struct ToolRun
{
    int exitCode = -1;
    QString standardOutput;
    QString standardError;
};

// How the server publishes: the checksum file signed by the game's key, by another key, not
// signed, or no checksum file at all.
enum class Publication { Signed, OtherKey, Unsigned, NoChecksum };

// What the game directory holds before the run.
enum class Game {
    Empty, // nothing installed (the key only, in signed mode)
    Release1, // version 1 installed, on record, with its manifest and accepted list
};

} // namespace

// addColumn and QFETCH carry these enums through Qt's metatype system. The macro specializes a Qt
// template, which has to happen at global scope: hence after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Status)
Q_DECLARE_METATYPE(Publication)
Q_DECLARE_METATYPE(Game)

class UpdateGameTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds these slots by name: initTestCase() runs once, init() and cleanup() around
    // each data row, and a slot ending in _data fills the table of the test it is named after.
    // Renaming one of a pair parts the test from its rows.
    void initTestCase();
    void init();
    void cleanup();
    void usageErrors_data();
    void usageErrors();
    void checkWritesNothing_data();
    void checkWritesNothing();
    void apply_data();
    void apply();
    void verify_data();
    void verify();
    void repair_data();
    void repair();
    void verifyAfterUnsignedUpdate();
    void neverWritesOutside();
    void waitsForNoOtherUpdater_data();
    void waitsForNoOtherUpdater();
    void interruptedBySignal_data();
    void interruptedBySignal();
    void applyFromMirrors_data();
    void applyFromMirrors();
    void checkListsHosts();
    void limitRate();
    void flushesNewDirectoriesBeforeRecord();

private:
    // An empty `server` means m_server; only the usage tests pass another.
    ToolRun run(const QStringList &arguments, const QString &server = {});
    // Release 2 published on the server, signed, its checksum file naming `mirrors`.
    void publishWithMirrors(const QStringList &mirrors);
    // Comes before publish() or the damage a test does, and before the contents() snapshot that
    // the test compares with afterwards.
    void prepareGame(Game game, bool signedGame);
    // Also sets m_publishedChecksum, which the tests expect to find as maj.sha256 after an
    // accepted run.
    void publish(const QList<ServedFile> &files, Publication publication);
    Contents contents() const { return m_game->contents(); }
    ByteList gameFileRequests() const;

    // One server for the whole test program, listening from initTestCase() on; init() empties it
    // between rows.
    TestHttpServer m_server;
    // Its public key is the one that prepareGame() gives a signed game. m_otherSigner signs for
    // Publication::OtherKey, and its key is not put in the game directory.
    TestSigner m_signer;
    TestSigner m_otherSigner;
    std::unique_ptr<GameDirectory> m_game;
    QByteArray m_publishedChecksum; // maj.sha256 as last published
};

void UpdateGameTest::initTestCase()
{
    // A failure in initTestCase() makes Qt Test skip every test function, so a missing program is
    // told once, not as a timeout in each row.
    QVERIFY2(QFileInfo(toolPath()).isExecutable(), qPrintable(toolPath() + QStringLiteral(" is not built")));
    QVERIFY(m_server.listen());
}

void UpdateGameTest::init()
{
    // Forgets what the previous row was served and asked for: several tests require that the list
    // of requests be empty at their end.
    m_server.clear();
    m_game = std::make_unique<GameDirectory>();
}

void UpdateGameTest::cleanup()
{
    // Runs after a failed row too, so a directory left half changed does not reach the next one.
    m_game.reset();
}

// The server stays reachable from this process's event loop while the tool runs.
ToolRun UpdateGameTest::run(const QStringList &arguments, const QString &server)
{
    // Starts the tool on the game directory and waits for its end. The tests that need a terminal,
    // a signal in mid-run or strace start their own process instead.
    QProcess process;
    // The spy exists before start(), so that the end of a very short run is not missed. Its wait()
    // turns the event loop; QProcess::waitForFinished() would block this thread, and the tool
    // would wait for a server that cannot answer.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(toolPath(),
        QStringList { QStringLiteral("--dir"), m_game->path(), QStringLiteral("--server"),
            server.isEmpty() ? m_server.baseUrl() : server }
            + arguments);
    ToolRun result;
    // After a minute the tool is killed and waited for, so that no process outlives the QProcess.
    // The result goes back with its defaults, -1 and no output, and the caller's comparison of the
    // exit code fails.
    if (!finished.wait(60000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // exitCode() means something only after a normal exit; a crash is reported as -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.standardError = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

void UpdateGameTest::prepareGame(Game game, bool signedGame)
{
    // An unsigned game has no maj.pub written here: for an empty directory nothing is written at
    // all, and installFirstRelease() receives an empty key.
    const QByteArray key = signedGame ? m_signer.publicKeyFile() : QByteArray();
    if (game == Game::Release1)
        installFirstRelease(*m_game, key);
    else if (signedGame)
        m_game->write(QStringLiteral("maj.pub"), key);
}

void UpdateGameTest::publish(const QList<ServedFile> &files, Publication publication)
{
    // The manifest comes first, since the checksum file describes both it and the files, and the
    // signature covers the checksum file's bytes. Changing `files` after this call would leave all
    // three describing something else.
    const QByteArray manifest = manifestOf(files);
    QByteArray checksum;
    QByteArray signature;
    // Serie storedSerie + 1 is one above the list that waitsForNoOtherUpdater() stores as already
    // accepted. With NoChecksum both the checksum and the signature stay empty.
    if (publication != Publication::NoChecksum)
        checksum = checksumOf(storedSerie + 1, inDays(30), manifest, files);
    // Unsigned takes neither branch: the checksum file is served with an empty signature.
    if (publication == Publication::Signed)
        signature = m_signer.sign(checksum);
    else if (publication == Publication::OtherKey)
        signature = m_otherSigner.sign(checksum);
    m_publishedChecksum = checksum;
    serve(m_server, manifest, files, checksum, signature);
}

ByteList UpdateGameTest::gameFileRequests() const
{
    // Only targets under filesRoute count, with that prefix cut off, so requests for the manifest
    // or the checksum file do not show. A file asked for twice is listed twice, which makes a
    // needless second fetch visible.
    ByteList requested;
    const ByteList requests = m_server.requests();
    for (const QByteArray &target : requests) {
        if (target.startsWith(filesRoute))
            requested.append(target.mid(filesRoute.size()));
    }
    // Sorted so that the comparisons do not depend on the order of the downloads; the expected
    // lists must be in byte order too.
    std::sort(requested.begin(), requested.end());
    return requested;
}

void UpdateGameTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("server");

    // A null server in the second column lets run() use the test server. Only the two rows about
    // the server's address replace it.
    QTest::newRow("no command") << QStringList() << QString();
    QTest::newRow("unknown command") << QStringList { QStringLiteral("install") } << QString();
    QTest::newRow("two commands") << QStringList { QStringLiteral("check"), QStringLiteral("apply") } << QString();
    QTest::newRow("unknown option") << QStringList { QStringLiteral("--force"), QStringLiteral("check") } << QString();
    QTest::newRow("server not http") << QStringList { QStringLiteral("check") } << QStringLiteral("ftp://127.0.0.1");
    QTest::newRow("server with a path") << QStringList { QStringLiteral("check") }
                                        << QStringLiteral("http://127.0.0.1/jeu");
    // The value is joined with '=' so that the empty rate is still given as a value and "-1" does
    // not stand as an argument of its own. "K" is a unit without a number. The last rate is about
    // 10^20 bytes, above the 1.8 x 10^19 that 64 bits can count.
    for (const char *rate : { "0", "-1", "5X", "1.5M", "K", "", "99999999999G" })
        QTest::addRow("--limit-rate \"%s\"", rate)
            << QStringList { QStringLiteral("--limit-rate=") + QLatin1String(rate), QStringLiteral("apply") }
            << QString();
    QTest::newRow("--hosts without check")
        << QStringList { QStringLiteral("--hosts"), QStringLiteral("apply") } << QString();
}

void UpdateGameTest::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, server);

    const ToolRun result = run(arguments, server);
    QCOMPARE(result.exitCode, int(UsageError));
    QVERIFY2(result.standardError.startsWith(QStringLiteral("update-game: ")), qPrintable(result.standardError));
    // One newline: the error is a single line, without a help text after it.
    QCOMPARE(result.standardError.count(QLatin1Char('\n')), 1);
    // The arguments are refused before the test server is contacted.
    QVERIFY(m_server.requests().isEmpty());
}

void UpdateGameTest::checkWritesNothing_data()
{
    QTest::addColumn<Game>("game");
    QTest::addColumn<int>("version");
    QTest::addColumn<Publication>("publication");
    // Null serves the manifest that belongs to the release; other bytes replace it while the
    // checksum file still describes the real one.
    QTest::addColumn<QByteArray>("manifestBody");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");

    // The output is compared whole, so the names must come in this order, each indented by two
    // spaces.
    const QString allThree = QStringLiteral("  Vellamoria.exe\n  Data/Maps/carte.map\n  lisezmoi.txt\n");
    QTest::newRow("up to date") << Game::Release1 << 1 << Publication::Signed << QByteArray() << Success
                                << QStringLiteral("up to date\n") << QString();
    QTest::newRow("update available") << Game::Release1 << 2 << Publication::Signed << QByteArray() << UpdateAvailable
                                      << QStringLiteral("update available: 3 files to fetch, 117.3 KiB\n") + allThree
                                      << QString();
    QTest::newRow("first install") << Game::Empty << 2 << Publication::Signed << QByteArray() << UpdateAvailable
                                   << QStringLiteral("first install: 3 files to fetch, 117.3 KiB\n") + allThree
                                   << QString();
    // Without a checksum file no total is printed after the count. This row succeeds and still
    // expects text on standard error, so `error` here is a warning and not a failure.
    QTest::newRow("unsigned without checksum file: size unknown")
        << Game::Release1 << 2 << Publication::NoChecksum << QByteArray() << UpdateAvailable
        << QStringLiteral("update available: 3 files to fetch\n") + allThree << QStringLiteral("warning: ");
    // The page does not match the signed checksum file either, yet the expected status is
    // ServerFailure and not Refused: a maintenance page is told apart from a forged manifest.
    QTest::newRow("maintenance") << Game::Release1 << 2 << Publication::Signed
                                 << QByteArray("<html><body>Maintenance</body></html>") << ServerFailure << QString()
                                 << QStringLiteral("maintenance");
    QTest::newRow("signed by another key") << Game::Release1 << 2 << Publication::OtherKey << QByteArray() << Refused
                                           << QString() << QStringLiteral("update refused");
    // Not read to its end; the local manifest stays as it was. Records long enough that the
    // size limit comes before the record limit.
    const QByteArray longName = QByteArray(250, 'n');
    // A record is 2 + 250 + 1 + 250 + 3 = 506 bytes. The division rounds down, so one more record
    // is the first count to pass the limit: for 256 MiB, 530504 + 1 records make 268435530 bytes,
    // 74 too many and still far from a million records.
    const QByteArray longRecord = "* " + longName + ' ' + longName + " 2\n";
    QTest::newRow("manifest beyond the size limit")
        << Game::Release1 << 2 << Publication::Signed
        << longRecord.repeated(ManifestLimits::maximumManifestSize / longRecord.size() + 1) << ServerFailure
        << QString() << QStringLiteral("larger than 256.0 MiB");
    // Eight bytes a record: 1000001 of them are about 7.6 MiB, far below the size limit, so only
    // the record limit can stop this one.
    const QByteArray tinyRecord = "* a a 2\n";
    QTest::newRow("manifest of too many records")
        << Game::Release1 << 2 << Publication::Signed << tinyRecord.repeated(ManifestLimits::maximumManifestRecords + 1)
        << ServerFailure << QString() << QStringLiteral("more than 1000000 records");
}

void UpdateGameTest::checkWritesNothing()
{
    QFETCH(Game, game);
    QFETCH(int, version);
    QFETCH(Publication, publication);
    QFETCH(QByteArray, manifestBody);
    QFETCH(Status, status);
    QFETCH(QString, output);
    QFETCH(QString, error);

    // OtherKey counts as signed: the game must hold a key for the foreign signature to be refused
    // against it.
    const bool signedGame = publication != Publication::NoChecksum && publication != Publication::Unsigned;
    prepareGame(game, signedGame);
    publish(release(version), publication);
    // Comes after publish(), whose manifest it replaces. The test is for null and not for empty,
    // so that a row could also serve an empty manifest.
    if (!manifestBody.isNull())
        m_server.setFile(manifestRoute, manifestBody);
    // Taken once everything is prepared; what differs at the end was done by the tool.
    const Contents before = contents();

    const ToolRun result = run({ QStringLiteral("check") });
    QCOMPARE(result.exitCode, int(status));
    QCOMPARE(result.standardOutput, output);
    // An expected empty error means nothing at all on standard error, not merely no matching text.
    if (error.isEmpty())
        QCOMPARE(result.standardError, QString());
    else
        QVERIFY2(
            result.standardError.startsWith(QStringLiteral("update-game: ")) && result.standardError.contains(error),
            qPrintable(result.standardError));
    QCOMPARE(contents(), before);
    QVERIFY(gameFileRequests().isEmpty());
}

void UpdateGameTest::apply_data()
{
    QTest::addColumn<Game>("game");
    QTest::addColumn<Publication>("publication");
    // An index into release(2), as is unservedFile: 0 is the first file.
    QTest::addColumn<int>("tamperedFile"); // -1: none
    QTest::addColumn<int>("unservedFile"); // -1: none
    QTest::addColumn<Status>("status");

    QTest::newRow("first install, signed") << Game::Empty << Publication::Signed << -1 << -1 << Success;
    QTest::newRow("update, signed") << Game::Release1 << Publication::Signed << -1 << -1 << Success;
    QTest::newRow("update, unsigned with checksum file")
        << Game::Release1 << Publication::Unsigned << -1 << -1 << Success;
    QTest::newRow("update, no checksum file") << Game::Release1 << Publication::NoChecksum << -1 << -1 << Success;
    QTest::newRow("signed by another key") << Game::Release1 << Publication::OtherKey << -1 << -1 << Refused;
    QTest::newRow("first file tampered") << Game::Release1 << Publication::Signed << 0 << -1 << Refused;
    // Without a signature the tampered file is still refused: its bytes do not match the checksum
    // file, which was made from the good ones.
    QTest::newRow("first file tampered, unsigned") << Game::Release1 << Publication::Unsigned << 0 << -1 << Refused;
    // A file that cannot be had is the server's failure, status 2; a file with the wrong bytes is
    // refused, status 3.
    QTest::newRow("first file not served") << Game::Release1 << Publication::Signed << -1 << 0 << ServerFailure;
}

void UpdateGameTest::apply()
{
    QFETCH(Game, game);
    QFETCH(Publication, publication);
    QFETCH(int, tamperedFile);
    QFETCH(int, unservedFile);
    QFETCH(Status, status);

    const bool signedGame = publication == Publication::Signed || publication == Publication::OtherKey;
    prepareGame(game, signedGame);
    const QList<ServedFile> served = release(2);
    publish(served, publication);
    // Replaced after publish(), so that the manifest and the checksum file describe the good bytes
    // and only the download differs. Tampering before it would publish a consistent release.
    if (tamperedFile >= 0)
        m_server.setFile(filesRoute + served.at(tamperedFile).name, tampered(served.at(tamperedFile).body));
    if (unservedFile >= 0)
        m_server.removeRoute(filesRoute + served.at(unservedFile).name);
    const Contents before = contents();

    const ToolRun result = run({ QStringLiteral("apply") });
    QCOMPARE(result.exitCode, int(status));

    if (status == Success) {
        // Output goes to a pipe here, so the summary is the only line; applyFromMirrors() has a
        // row for a terminal.
        QCOMPARE(result.standardOutput.count(QLatin1Char('\n')), 1);
        // Only the start is compared, since the time that follows changes from run to run.
        QVERIFY2(result.standardOutput.startsWith(QStringLiteral("installed 3 files (117.3 KiB) in ")),
            qPrintable(result.standardOutput));
        // A valid list is kept, signed or not: the reference of offline verification.
        QCOMPARE(contents(),
            installedOver(before, manifestOf(served), served,
                publication == Publication::NoChecksum ? QByteArray() : m_publishedChecksum));
        return;
    }

    // The failure is told; no game file changed and the record stayed. A manifest and list that
    // passed the checks are kept: the list is the new floor. A refused manifest is not kept, so
    // that verify still finds the local manifest described by the accepted list.
    QVERIFY2(result.standardError.startsWith(QStringLiteral("update-game: ")), qPrintable(result.standardError));
    QCOMPARE(result.standardOutput, QString());
    // Built from the state before the run, so that a half-fetched file left behind or a changed
    // maj.conf shows as a difference. In the tampered and unserved rows the failure comes after
    // the manifest and the list were accepted, so these two are expected new.
    Contents expected = before;
    if (publication != Publication::OtherKey)
        expected.insert(QStringLiteral("maj.txt"), manifestOf(served));
    if (publication == Publication::Signed || publication == Publication::Unsigned)
        expected.insert(QStringLiteral("maj.sha256"), m_publishedChecksum);
    QCOMPARE(contents(), expected);
}

void UpdateGameTest::verify_data()
{
    QTest::addColumn<QByteArrayList>("damaged");
    QTest::addColumn<QByteArrayList>("removed");
    QTest::addColumn<bool>("outdatedOnRecord"); // the damaged file is recorded at another version
    // False removes maj.sha256 after the installation.
    QTest::addColumn<bool>("listStored");
    // The local maj.txt: the one installed (null), or these bytes.
    QTest::addColumn<QByteArray>("localManifest");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("output");

    // Ends the summary whenever maj.txt is not the manifest that the list describes. The files are
    // then checked against the list with the record alone, so none is left out as pending.
    const QString withoutManifest
        = QStringLiteral("; without the manifest that maj.sha256 describes, every file on record was checked\n");
    QTest::newRow("clean") << QByteArrayList() << QByteArrayList() << false << true << QByteArray() << Success
                           << QStringLiteral("verified 3 files (117.3 KiB): all match\n");
    QTest::newRow("one damaged, one missing")
        << QByteArrayList { "Data/Maps/carte.map" } << QByteArrayList { "lisezmoi.txt" } << false << true
        << QByteArray() << FilesDamaged
        << QStringLiteral("differs: Data/Maps/carte.map (SHA-256 differs)\nmissing: lisezmoi.txt\n"
                          "2 files of 3 missing or different\n");
    // carte.map is recorded at version 0 while the manifest says 1, so its damage is not counted
    // and the run succeeds. The size shrinks with it: 117.3 - 78.2 leaves 39.1 KiB for the file
    // passed over.
    QTest::newRow("damaged file with an update pending is not checked")
        << QByteArrayList { "Data/Maps/carte.map" } << QByteArrayList() << true << true << QByteArray() << Success
        << QStringLiteral("verified 2 files (78.2 KiB): all match; 1 file not checked (not installed, or an "
                          "update is pending)\n");
    QTest::newRow("no accepted list") << QByteArrayList() << QByteArrayList() << false << false << QByteArray()
                                      << NoReference << QString();
    // The window empties maj.txt at each start: an offline start leaves it empty, and a check
    // refused or cut short leaves another manifest there.
    QTest::newRow("list of another manifest")
        << QByteArrayList() << QByteArrayList() << false << true << manifestOf(release(2)) << Success
        << QStringLiteral("verified 3 files (117.3 KiB): all match") + withoutManifest;
    // QByteArray("") is empty but not null, so verify() does write it, as a maj.txt of no bytes. A
    // null array would leave the installed manifest in place.
    QTest::newRow("offline start") << QByteArrayList() << QByteArrayList() << false << true << QByteArray("") << Success
                                   << QStringLiteral("verified 3 files (117.3 KiB): all match") + withoutManifest;
    QTest::newRow("offline start, one damaged, one missing")
        << QByteArrayList { "Data/Maps/carte.map" } << QByteArrayList { "lisezmoi.txt" } << false << true
        << QByteArray("") << FilesDamaged
        << QStringLiteral("differs: Data/Maps/carte.map (SHA-256 differs)\nmissing: lisezmoi.txt\n"
                          "2 files of 3 missing or different")
            + withoutManifest;
}

void UpdateGameTest::verify()
{
    QFETCH(QByteArrayList, damaged);
    QFETCH(QByteArrayList, removed);
    QFETCH(bool, outdatedOnRecord);
    QFETCH(bool, listStored);
    QFETCH(QByteArray, localManifest);
    QFETCH(Status, status);
    QFETCH(QString, output);

    prepareGame(Game::Release1, true);
    // Damage is made from the installed version's own bytes, bytesOf(name, 1), so the file is
    // there but no longer as published.
    for (const QByteArray &name : damaged)
        m_game->write(QString::fromLatin1(name), tampered(bytesOf(name, 1)));
    for (const QByteArray &name : removed)
        QVERIFY(QFile::remove(QDir(m_game->path()).filePath(QString::fromLatin1(name))));
    // Only the record is rewritten. Entry 1 of release(1) is Data/Maps/carte.map, the file that
    // this row also damages; the manifest keeps it at version 1, and the disagreement is what
    // makes it pending.
    if (outdatedOnRecord) {
        QList<ServedFile> recorded = release(1);
        recorded[1].version = 0;
        m_game->write(QStringLiteral("maj.conf"), installRecord(recorded));
    }
    if (!listStored)
        QVERIFY(QFile::remove(QDir(m_game->path()).filePath(QStringLiteral("maj.sha256"))));
    // Null keeps the installed manifest; an empty array is written.
    if (!localManifest.isNull())
        m_game->write(QStringLiteral("maj.txt"), localManifest);
    const Contents before = contents();

    const ToolRun result = run({ QStringLiteral("verify") });
    QCOMPARE(result.exitCode, int(status));
    // Without a list there is nothing to compare with: the message names the missing maj.sha256
    // and no result is printed.
    if (status == NoReference) {
        QCOMPARE(result.standardOutput, QString());
        QVERIFY2(result.standardError.startsWith(QStringLiteral("update-game: "))
                && result.standardError.contains(QStringLiteral("maj.sha256")),
            qPrintable(result.standardError));
    } else {
        // Differences are results and not errors: they go to standard output, and standard error
        // stays empty even when the status is FilesDamaged.
        QCOMPARE(result.standardOutput, output);
        QCOMPARE(result.standardError, QString());
    }
    // Offline, and read-only.
    QVERIFY(m_server.requests().isEmpty());
    // Damaged and missing files stay as they are: verify reports and does not mend.
    QCOMPARE(contents(), before);
}

void UpdateGameTest::repair_data()
{
    QTest::addColumn<bool>("signedGame");
    QTest::addColumn<int>("serverVersion");
    QTest::addColumn<QByteArrayList>("damaged");
    QTest::addColumn<QByteArrayList>("removed");
    // Serves wrong bytes for the files to repair, under a manifest and a list that describe the
    // right ones.
    QTest::addColumn<bool>("tamperedOnServer");
    QTest::addColumn<Status>("status");

    const QByteArrayList carte { "Data/Maps/carte.map" };
    const QByteArrayList lisezmoi { "lisezmoi.txt" };
    QTest::newRow("nothing to repair") << true << 1 << QByteArrayList() << QByteArrayList() << false << Success;
    QTest::newRow("one damaged, one missing") << true << 1 << carte << lisezmoi << false << Success;
    // carte.map is the file with directories of its own; removing it takes Data/Maps and Data
    // along, so repair has to make them again.
    QTest::newRow("missing directory") << true << 1 << QByteArrayList() << carte << false << Success;
    // The server published since: the damaged file comes at its new version, the others wait
    // for an update.
    QTest::newRow("server published since") << true << 2 << carte << QByteArrayList() << false << Success;
    // The list kept in unsigned mode is the server's too.
    QTest::newRow("unsigned game") << false << 1 << carte << lisezmoi << false << Success;
    QTest::newRow("replacement tampered on the way") << true << 1 << carte << QByteArrayList() << true << Refused;
}

void UpdateGameTest::repair()
{
    QFETCH(bool, signedGame);
    QFETCH(int, serverVersion);
    QFETCH(QByteArrayList, damaged);
    QFETCH(QByteArrayList, removed);
    QFETCH(bool, tamperedOnServer);
    QFETCH(Status, status);

    prepareGame(Game::Release1, signedGame);
    // Taken before the damage, as the base of what a successful repair must give. `broken`, taken
    // after it, is the base for a refused one.
    const Contents healthy = contents();
    for (const QByteArray &name : damaged)
        m_game->write(QString::fromLatin1(name), tampered(bytesOf(name, 1)));
    // For Data/Maps/carte.map, rmpath("Data/Maps") removes Maps and then Data, and stops at the
    // first directory that is not empty. A name without '/' has no directory to remove.
    for (const QByteArray &name : removed) {
        const QString path = QString::fromLatin1(name);
        QVERIFY(QFile::remove(QDir(m_game->path()).filePath(path)));
        // A file alone in its directory may lose the directory too.
        if (path.contains(QLatin1Char('/')))
            QDir(m_game->path()).rmpath(QFileInfo(path).path());
    }
    // Only the damaged files move to serverVersion; the others are published at version 1. With
    // serverVersion 2 and carte.map damaged, the server offers carte.map at 2 and the two others
    // at 1. This comes before publish() so that the manifest and the list agree with it.
    QList<ServedFile> served = release(1);
    for (ServedFile &file : served) {
        if (serverVersion != 1 && damaged.contains(file.name)) {
            file.version = serverVersion;
            file.body = bytesOf(file.name, serverVersion);
        }
    }
    publish(served, signedGame ? Publication::Signed : Publication::Unsigned);
    // Replaces the routes that publish() has just set, for the files that repair will ask for and
    // no others.
    for (const QByteArray &name : damaged + removed) {
        if (tamperedOnServer)
            m_server.setFile(filesRoute + name, tampered(bytesOf(name, 1)));
    }
    const Contents broken = contents();

    ToolRun result = run({ QStringLiteral("repair") });
    QCOMPARE(result.exitCode, int(status));

    // The damaged and missing files, once each: a sound file fetched again, or a broken one
    // fetched twice, fails the comparison. Sorted to match gameFileRequests().
    QByteArrayList expectedRequests = damaged + removed;
    std::sort(expectedRequests.begin(), expectedRequests.end());
    QCOMPARE(gameFileRequests(), expectedRequests);
    if (damaged.isEmpty() && removed.isEmpty()) {
        // Verified clean offline: the server is not asked anything.
        QVERIFY(m_server.requests().isEmpty());
        QCOMPARE(contents(), healthy);
        return;
    }
    if (status != Success) {
        // Nothing put in place.
        Contents expected = broken;
        // The new manifest and list were accepted before the bad download, so they are kept, while
        // the damaged file stays as `broken` has it.
        expected.insert(QStringLiteral("maj.txt"), manifestOf(served));
        expected.insert(QStringLiteral("maj.sha256"), m_publishedChecksum);
        QCOMPARE(contents(), expected);
        return;
    }

    // Starts from `healthy`, so that missing files and their directories must be back, and nothing
    // left over from the repair may stay.
    QCOMPARE(contents(), installedOver(healthy, manifestOf(served), served, m_publishedChecksum));

    // A second, offline opinion on the result: verify must agree from what repair left on disk.
    if (signedGame) {
        m_server.clear();
        result = run({ QStringLiteral("verify") });
        QCOMPARE(result.exitCode, int(Success));
    }
}

// A hostile manifest names files outside the game directory: they are passed over, with a
// warning, and the rest of the update goes on.
// An unsigned game keeps the list it used, so that its files can be verified offline.
void UpdateGameTest::verifyAfterUnsignedUpdate()
{
    prepareGame(Game::Release1, false);
    publish(release(2), Publication::Unsigned);
    QCOMPARE(run({ QStringLiteral("apply") }).exitCode, int(Success));
    // Kept byte for byte as served, though nothing signed it.
    QCOMPARE(m_game->read(QStringLiteral("maj.sha256")), m_publishedChecksum);

    ToolRun result = run({ QStringLiteral("verify") });
    QCOMPARE(result.exitCode, int(Success));
    QCOMPARE(result.standardOutput, QStringLiteral("verified 3 files (117.3 KiB): all match\n"));
    // Neither the length nor the hash fits any more, so only the start of the line is compared and
    // not the reason given in it.
    m_game->write(QStringLiteral("lisezmoi.txt"), "changed");
    result = run({ QStringLiteral("verify") });
    QCOMPARE(result.exitCode, int(FilesDamaged));
    QVERIFY2(
        result.standardOutput.startsWith(QStringLiteral("differs: lisezmoi.txt")), qPrintable(result.standardOutput));
}

void UpdateGameTest::neverWritesOutside()
{
    // Three good entries and four bad ones. The first name climbs out at once; the second enters
    // Data, then climbs twice and ends beside the game directory; the third is absolute; the
    // fourth has a harmless name but a second field that climbs out. A check of the names alone
    // would let the last one through.
    QList<ServedFile> served = release(1);
    served.append({ "../dehors.txt", "dehors.txt", 1, "outside" });
    served.append({ "Data/../../dehors2.txt", "Data/", 1, "outside" });
    served.append({ "/tmp/update-game-absolu.txt", "absolu.txt", 1, "outside" });
    served.append({ "Data/a.txt", "../rep/", 1, "outside" });
    publish(served, Publication::Unsigned);

    // Seven entries published: three to fetch and four passed over. check has to give the same
    // count as the apply that follows.
    ToolRun result = run({ QStringLiteral("check") });
    QCOMPARE(result.exitCode, int(UpdateAvailable));
    QVERIFY(result.standardOutput.startsWith(QStringLiteral("first install: 3 files to fetch")));
    QVERIFY2(result.standardError.contains(QStringLiteral("4 entries of the manifest passed over")),
        qPrintable(result.standardError));

    result = run({ QStringLiteral("apply") });
    QCOMPARE(result.exitCode, int(Success));
    QCOMPARE(m_game->outsideEntries(), QStringList());
    // Checked by itself, because an absolute path does not land near the game directory, where
    // outsideEntries() looks.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/update-game-absolu.txt")));
    // In byte order capitals come before small letters: D, V, l. None of the four bad names was
    // even asked for.
    QCOMPARE(gameFileRequests(), (ByteList { "Data/Maps/carte.map", "Vellamoria.exe", "lisezmoi.txt" }));
    // The record is that of release(1) alone, so a passed-over entry is not noted as installed.
    QCOMPARE(m_game->read(QStringLiteral("maj.conf")), installRecord(release(1)));
}

void UpdateGameTest::waitsForNoOtherUpdater_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("status");

    // 7 is the status for a directory that another updater holds. It is not in Status, which is
    // why this column is an int.
    QTest::newRow("apply") << QStringLiteral("apply") << 7;
    QTest::newRow("repair") << QStringLiteral("repair") << 7;
    // Read only: they go on beside an update.
    QTest::newRow("check") << QStringLiteral("check") << int(UpdateAvailable);
    QTest::newRow("verify") << QStringLiteral("verify") << int(Success);
}

void UpdateGameTest::waitsForNoOtherUpdater()
{
    QFETCH(QString, command);
    QFETCH(int, status);

    prepareGame(Game::Release1, false);
    publish(release(2), Publication::Unsigned);
    // The launcher's window, say, is updating this directory.
    GameDirectoryLock otherUpdater;
    QCOMPARE(otherUpdater.tryAcquire(), GameDirectoryLock::Result::Acquired);
    // Gives verify its reference: a list of the manifest now installed and of release(1), with
    // storedSerie, one below the published one. Without it the verify row could end with
    // NoReference and tell nothing about the lock.
    m_game->write(
        QStringLiteral("maj.sha256"), checksumOf(storedSerie, {}, m_game->read(QStringLiteral("maj.txt")), release(1)));
    const Contents before = contents();

    const ToolRun result = run({ command });
    QCOMPARE(result.exitCode, status);
    // Holds for all four commands: two are turned away and two only read.
    QCOMPARE(contents(), before);
    // Turned away before the server is contacted, and with a message that tells why.
    if (status == 7) {
        QVERIFY2(result.standardError.contains(QStringLiteral("another program is updating")),
            qPrintable(result.standardError));
        QVERIFY(m_server.requests().isEmpty());
    }
}

void UpdateGameTest::interruptedBySignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("exitCode");

    // As a shell counts a signal: 128 and its number.
    QTest::newRow("SIGINT") << int(SIGINT) << 130;
    // SIGTERM is 15, so 128 + 15 = 143; SIGINT is 2, so 130.
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
}

void UpdateGameTest::interruptedBySignal()
{
    QFETCH(int, signalNumber);
    QFETCH(int, exitCode);

    prepareGame(Game::Release1, false);
    const Contents before = contents();
    const QList<ServedFile> files = release(2);
    publish(files, Publication::Unsigned);
    // The first file stops half-way, so that the signal comes while it is being fetched.
    TestHttpServer::Route stalled;
    // The route keeps the right bytes and only its delivery stalls, so that the tool is stopped by
    // the signal and not by a bad download.
    stalled.body = files.first().body;
    stalled.fault = TestHttpServer::Fault::Stall;
    m_server.setRoute(fileRoute(files.first().name), stalled);

    // Started here and not through run(), which returns only once the tool has ended: the signal
    // has to be sent in mid-run.
    QProcess process;
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(toolPath(),
        { QStringLiteral("--dir"), m_game->path(), QStringLiteral("--server"), m_server.baseUrl(),
            QStringLiteral("apply") });
    // Once the first game file is asked for, the manifest and the list have been accepted, which
    // the expected contents below count on. A signal sent earlier could find them not yet written.
    // The macro turns the event loop while it waits, so the server can answer.
    QTRY_VERIFY_WITH_TIMEOUT(m_server.hits(fileRoute(files.first().name)) > 0, 20000);
    QVERIFY(::kill(pid_t(process.processId()), signalNumber) == 0);
    QVERIFY(finished.wait(20000));

    // The signal's default action would end the process as a crash in QProcess's eyes. A normal
    // exit shows that the tool caught it and ended by itself.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(QString::fromLocal8Bit(process.readAllStandardError()).contains(QStringLiteral("interrupted")),
        "the interruption is told");
    // Nothing of the stopped file stays; what was installed before stays as it was, beside the
    // manifest and the list that the check accepted.
    Contents expected = before;
    expected.insert(QStringLiteral("maj.txt"), manifestOf(files));
    expected.insert(QStringLiteral("maj.sha256"), m_publishedChecksum);
    QCOMPARE(contents(), expected);
}

void UpdateGameTest::publishWithMirrors(const QStringList &mirrors)
{
    const QList<ServedFile> served = release(2);
    const QByteArray manifest = manifestOf(served);
    // Not const as in publish(): the mirror lines are added before signing, so the signature
    // covers them as well. Adding one afterwards would make the signature wrong.
    QByteArray checksum = checksumOf(storedSerie + 1, inDays(30), manifest, served);
    for (const QString &mirror : mirrors)
        checksum += "miroir " + mirror.toLatin1() + '\n';
    // With the mirror lines, since maj.sha256 is expected to be kept exactly as served.
    m_publishedChecksum = checksum;
    serve(m_server, manifest, served, checksum, m_signer.sign(checksum));
}

void UpdateGameTest::applyFromMirrors_data()
{
    QTest::addColumn<bool>("originServesFiles");
    QTest::addColumn<bool>("onTerminal");

    QTest::newRow("origin and mirrors") << true << false;
    QTest::newRow("origin down for game files") << false << false;
    // The origin refuses game files here, so that the byte count of each host is known beforehand.
    QTest::newRow("on a terminal: the bytes of each host") << false << true;
}

void UpdateGameTest::applyFromMirrors()
{
    QFETCH(bool, originServesFiles);
    QFETCH(bool, onTerminal);
    const QString terminal = QStandardPaths::findExecutable(QStringLiteral("script"));
    // Skips this row only; the two others need no terminal.
    if (onTerminal && terminal.isEmpty())
        QSKIP("util-linux's script, which gives the tool a terminal, is not installed");
    prepareGame(Game::Release1, true);
    TestHttpServer mirror;
    QVERIFY(mirror.listen());
    // An address that refuses connections. Every row names it as a mirror, so every row also shows
    // that a dead mirror does not fail the update.
    const QString down = refusingBaseUrl();
    publishWithMirrors({ mirror.baseUrl(), down });
    const QList<ServedFile> served = release(2);
    // The mirror gets the manifest too, so that the absence of requests for it is the tool's
    // choice. It has no checksum file or signature.
    serve(mirror, manifestOf(served), served, {}, {});
    // Only the game files answer 503; the manifest, the checksum file and its signature still come
    // from the origin.
    if (!originServesFiles) {
        TestHttpServer::Route unavailable;
        unavailable.status = 503;
        unavailable.fault = TestHttpServer::Fault::Status;
        for (const ServedFile &file : served)
            m_server.setRoute(fileRoute(file.name), unavailable);
    }
    const Contents before = contents();

    ToolRun result;
    if (onTerminal) {
        // The tool's standard output and error are a terminal that script(1) reads.
        QStringList command { toolPath(), QStringLiteral("--dir"), m_game->path(), QStringLiteral("--server"),
            m_server.baseUrl(), QStringLiteral("apply") };
        // script(1) takes the command as one string for a shell. The quotes keep a path with
        // spaces in one piece; a word that holds a single quote itself would end them, so none
        // may.
        for (QString &word : command)
            word = QLatin1Char('\'') + word + QLatin1Char('\'');
        QProcess process;
        QSignalSpy finished(&process, &QProcess::finished);
        // -q leaves out script's own messages, -e returns the tool's exit status as script's and
        // -c gives the command. The typescript goes to /dev/null because the output is read from
        // the pipe.
        process.start(
            terminal, { QStringLiteral("-qec"), command.join(QLatin1Char(' ')), QStringLiteral("/dev/null") });
        QVERIFY(finished.wait(60000));
        // With script the two streams of the tool arrive together as standard output, so
        // standardError stays empty in this row.
        result.exitCode = process.exitCode();
        result.standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
    } else {
        result = run({ QStringLiteral("apply") });
    }

    // Shows both outputs on failure, because on a terminal the error text is in standardOutput.
    QVERIFY2(result.exitCode == Success, qPrintable(result.standardError + result.standardOutput));
    QCOMPARE(contents(), installedOver(before, manifestOf(served), served, m_publishedChecksum));
    // The manifest, the checksum file and its signature come from the server alone.
    QCOMPARE(mirror.hits(manifestRoute) + mirror.hits(checksumRoute) + mirror.hits(signatureRoute), 0);
    int fromMirror = 0;
    for (const ServedFile &file : served)
        fromMirror += mirror.hits(fileRoute(file.name));
    // With both hosts serving, their shares depend on timing, so one file from the mirror is
    // enough. With the origin down each of the three must come from it, and exactly once.
    if (originServesFiles)
        QVERIFY(fromMirror >= 1);
    else
        QCOMPARE(fromMirror, served.size());
    // All 117.3 KiB are the mirror's, as the origin gave no game file; the dead mirror is listed
    // too, with 0 bytes.
    if (onTerminal) {
        QVERIFY2(result.standardOutput.contains(QStringLiteral("117.3 KiB from ") + mirror.baseUrl()),
            qPrintable(result.standardOutput));
        QVERIFY2(
            result.standardOutput.contains(QStringLiteral("0 bytes from ") + down), qPrintable(result.standardOutput));
    } else {
        // Not on a terminal: the summary alone, for scripts.
        QCOMPARE(result.standardOutput.count(QLatin1Char('\n')), 1);
    }
}

void UpdateGameTest::checkListsHosts()
{
    prepareGame(Game::Release1, true);
    TestHttpServer mirror;
    QVERIFY(mirror.listen());
    const QString down = refusingBaseUrl();
    // The order given here is the order in which the listing below is expected: the server first,
    // then the mirrors as the checksum file names them.
    publishWithMirrors({ mirror.baseUrl(), down });
    const QList<ServedFile> served = release(2);
    serve(mirror, manifestOf(served), served, {}, {});
    const Contents before = contents();

    const ToolRun result = run({ QStringLiteral("check"), QStringLiteral("--hosts") });

    QCOMPARE(result.exitCode, int(UpdateAvailable));
    const QStringList lines = result.standardOutput.split(QLatin1Char('\n'));
    const qsizetype hosts = lines.indexOf(QStringLiteral("hosts:"));
    // indexOf() gives -1 when the heading is missing, and 0 would mean that the usual report does
    // not come before it. The size check keeps at(hosts + 1) to at(hosts + 3), one line for each
    // of the three hosts, within the list.
    QVERIFY2(hosts > 0 && lines.size() > hosts + 3, qPrintable(result.standardOutput));
    // Compared up to the time taken, which changes from run to run.
    QVERIFY2(
        lines.at(hosts + 1).startsWith(QStringLiteral("  server %1: answers (HTTP 200 in ").arg(m_server.baseUrl())),
        qPrintable(lines.at(hosts + 1)));
    QVERIFY2(lines.at(hosts + 2).startsWith(QStringLiteral("  mirror %1: answers (HTTP 200 in ").arg(mirror.baseUrl())),
        qPrintable(lines.at(hosts + 2)));
    QVERIFY2(lines.at(hosts + 3).startsWith(QStringLiteral("  mirror %1: does not answer (").arg(down)),
        qPrintable(lines.at(hosts + 3)));
    // A HEAD of the manifest's path; no game file asked, nothing written.
    QCOMPARE(mirror.requestLines(), QList<QByteArray> { "HEAD /Fichiers_jeu/maj.txt HTTP/1.1" });
    QVERIFY(gameFileRequests().isEmpty());
    QCOMPARE(contents(), before);
}

void UpdateGameTest::limitRate()
{
    prepareGame(Game::Release1, true);
    publish(release(2), Publication::Signed);
    // 117.3 KiB of game files at 48 KiB a second: about two and a half seconds.
    constexpr double seconds = 117.3 / 48;
    // The clock covers the whole run, with the start of the program and the fetch of the manifest,
    // so it reads somewhat more than the downloads alone.
    QElapsedTimer clock;
    clock.start();

    // The unit in small letters is accepted; usageErrors() refuses a unit without a number.
    const ToolRun result = run({ QStringLiteral("--limit-rate=48k"), QStringLiteral("apply") });

    QCOMPARE(result.exitCode, int(Success));
    const double elapsed = double(clock.elapsed()) / 1000;
    // 117.3 / 48 is 2.44 s, so the run must take between 2.32 and 4.89 s. The lower bound proves
    // that the limit held, with 5 % for rounding; the upper one is wide for a slow machine, yet
    // fails if the rate is halved.
    QVERIFY2(elapsed > 0.95 * seconds && elapsed < 2 * seconds, qPrintable(QString::number(elapsed)));
}

// Gives the tests a QCoreApplication, whose event loop the server and the spies need, without
// asking for a display.
QTEST_GUILESS_MAIN(UpdateGameTest)
// A directory that the update makes is durable in its parent before the record names a file in
// it, whatever way the files themselves are flushed: told by the system calls the tool makes.
void UpdateGameTest::flushesNewDirectoriesBeforeRecord()
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is not installed (scripts/install-deps.sh installs it)");
    // Nothing is installed, so neither Data nor Data/Maps exists and both have to be made.
    prepareGame(Game::Empty, false);
    publish(release(2), Publication::Unsigned); // Data/Maps/carte.map: two directories to make
    // Beside the game directory and not in it, so that the log is not among the game's files.
    const QString trace = m_game->path() + QStringLiteral("/../strace.log");
    QProcess process;
    // LeakSanitizer cannot run under ptrace: a sanitized build's tool would end with status 1.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Options already set are kept: "a=1" becomes "a=1:detect_leaks=0", and an empty value gets no
    // leading colon.
    const QString sanitizerOptions = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
        sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=0"));
    process.setProcessEnvironment(environment);
    QSignalSpy finished(&process, &QProcess::finished);
    // -f follows threads and child processes, whose flushes count too. -y prints the path behind
    // each descriptor, which both expressions below capture. -o keeps the trace out of the tool's
    // own output, and only the calls that make, flush or rename are traced.
    process.start(strace,
        { QStringLiteral("-f"), QStringLiteral("-y"), QStringLiteral("-qq"), QStringLiteral("-o"), trace,
            QStringLiteral("-e"), QStringLiteral("trace=mkdir,mkdirat,fsync,rename,renameat,renameat2"), toolPath(),
            QStringLiteral("--dir"), m_game->path(), QStringLiteral("--server"), m_server.baseUrl(),
            QStringLiteral("apply") });
    QVERIFY(finished.wait(60000));
    QCOMPARE(process.exitCode(), 0);
    QFile log(trace);
    QVERIFY(log.open(QIODevice::ReadOnly));
    // strace prints resolved paths, so a game path that goes through a symbolic link would not
    // compare equal without this.
    const QString game = QFileInfo(m_game->path()).canonicalFilePath();
    // Matches only calls that succeeded, and captures the parent, not the new directory:
    // mkdirat(5</g/Data>, "Maps", 0777) = 0 gives "/g/Data". The path is optional because AT_FDCWD
    // may be printed without one.
    const QRegularExpression made(QStringLiteral(R"re(mkdirat\((AT_FDCWD|\d+)(?:<([^>]*)>)?, "[^"]+", \d+\) += 0)re"));
    const QRegularExpression flushed(QStringLiteral(R"re(fsync\(\d+<([^>]*)>\) += 0)re"));
    // The parents that gained a directory and were not flushed since. Making Data adds the game
    // directory and making Maps adds Data; an fsync of each takes it out again. A flush that came
    // before the mkdirat does not count, since the lines are read in order.
    QStringList unflushedParents;
    bool recorded = false;
    // Stops at the rename that names maj.conf: a flush after that point would come too late, so it
    // is not read.
    while (!log.atEnd() && !recorded) {
        const QString line = QString::fromLocal8Bit(log.readLine());
        const QRegularExpressionMatch madeMatch = made.match(line);
        const QRegularExpressionMatch flushedMatch = flushed.match(line);
        // A call relative to the working directory with no path printed is counted against the
        // game directory. removeAll(), because one flush covers all the directories made in that
        // parent before it.
        if (madeMatch.hasMatch())
            unflushedParents.append(madeMatch.captured(2).isEmpty() ? game : madeMatch.captured(2));
        else if (flushedMatch.hasMatch())
            unflushedParents.removeAll(flushedMatch.captured(1));
        else if (line.contains(QStringLiteral("rename")) && line.contains(QStringLiteral("maj.conf\"")))
            recorded = true;
    }
    // Without this an empty trace, or one that never names maj.conf in a rename, would leave the
    // list empty and pass.
    QVERIFY(recorded);
    QCOMPARE(unflushedParents, QStringList());
    // Entry 1 is the file in the two new directories: the update did install it, so the flushes
    // checked above were those of a real installation.
    QCOMPARE(m_game->read(QStringLiteral("Data/Maps/carte.map")), release(2).at(1).body);
}

#include "UpdateGame_test.moc"
