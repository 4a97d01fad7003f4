// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChecksumFile.h"
#include "DiskSpace.h"
#include "GameDirectory.h"
#include "Publication.h"
#include "TestHttpServer.h"
#include "TestSigner.h"
#include "TransferSession.h"
#include "UpdateCheck.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <sys/mount.h>
#include <unistd.h>

#include <limits>
#include <memory>

using Outcome = UpdateCheck::Outcome;
using Contents = GameDirectory::Contents;
using ByteList = QList<QByteArray>;

namespace {

// What the check may write, as the window, update-game apply, check and repair ask for it.
enum class Caller { Window, Apply, Check, Repair };

// Starts from the default effects and changes only what differs for the caller. Only Window uses
// localManifest, so the other callers may pass null or a file that was never opened.
UpdateCheck::Effects effectsOf(Caller caller, QFile *localManifest)
{
    UpdateCheck::Effects effects;
    switch (caller) {
    case Caller::Window:
        // The pointer is only handed on: the file stays the caller's, must be open for writing
        // before the check starts and must outlive the check.
        effects.streamManifestInto = localManifest;
        effects.storeChecksums = true;
        effects.prepareFiles = true;
        break;
    case Caller::Apply:
        effects.keepManifest = true;
        effects.storeChecksums = true;
        effects.prepareFiles = true;
        break;
    // The defaults are exactly what this caller needs: files are planned, nothing is written. A
    // change of the defaults in UpdateCheck::Effects shows up in the "update-game check" row.
    case Caller::Check:
        break;
    case Caller::Repair:
        effects.keepManifest = true;
        // The one place where planning is turned off: the manifest and the list are still fetched
        // and stored, but the result names no files.
        effects.planFiles = false;
        effects.storeChecksums = true;
        break;
    }
    return effects;
}

// A leftover of a killed run, beside a game file that is current.
const QString leftover = QStringLiteral(".maj-0123456789abcdef.part");

} // namespace

// addColumn and QFETCH pass Caller through Qt's meta-type system. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace and before the first use in a column.
Q_DECLARE_METATYPE(Caller)

// The update check that every front end runs: what it tells, and what it writes for each caller.
class UpdateCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_server.listen()); }
    void init();
    // Runs after each row, failed ones included, so no game directory is left for the next row to
    // find.
    void cleanup() { m_game.reset(); }

    void writesWhatTheCallerAsks_data();
    void writesWhatTheCallerAsks();
    void outcomes_data();
    void outcomes();
    void publicationCaughtHalfWay();
    void storedListUnreadable();
    void listBeyondWhatTheManifestAllows();
    void updateThatDoesNotFit_data();
    void updateThatDoesNotFit();
    void staleLeftoverSweptBeforeTheSpaceCheck();
    void mirrorsOnlyFromAnAcceptedChecksumFile_data();
    void mirrorsOnlyFromAnAcceptedChecksumFile();

private:
    // Runs the check to its end.
    void runCheck(UpdateCheck &check);

    TestHttpServer m_server;
    // init() installs this signer's public key in the game. A list signed by a second TestSigner
    // therefore has a genuine signature, but from a key the game does not know.
    TestSigner m_signer;
    // Lives as long as the test object, and init() does not reset it. A test that depends on
    // something the session remembers, such as its mirrors, has to set it first.
    TransferSession m_session;
    std::unique_ptr<GameDirectory> m_game;
};

// Each row starts from the same state: no routes and the first release installed. The tests
// compare exact request counts, so the requests of earlier rows must be gone too.
void UpdateCheckTest::init()
{
    m_server.clear();
    m_game = std::make_unique<GameDirectory>();
    installFirstRelease(*m_game, m_signer.publicKeyFile());
}

void UpdateCheckTest::runCheck(UpdateCheck &check)
{
    // The spy is attached before start(), so no emission is missed. wait() looks for an emission
    // made after it is called, so finished has to come from the event loop, not from inside
    // start().
    QSignalSpy finished(&check, &UpdateCheck::finished);
    check.start();
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.count(), 1);
}

void UpdateCheckTest::writesWhatTheCallerAsks_data()
{
    QTest::addColumn<Caller>("caller");
    QTest::addColumn<bool>("manifestKept");
    QTest::addColumn<bool>("checksumsStored");
    QTest::addColumn<bool>("filesPlanned");
    QTest::addColumn<bool>("filesPrepared");

    // Window and Apply expect the same files on disk but get there by different ways: the window
    // streams the manifest into a file it opened itself, while apply asks the check to keep it.
    QTest::newRow("window") << Caller::Window << true << true << true << true;
    QTest::newRow("update-game apply") << Caller::Apply << true << true << true << true;
    QTest::newRow("update-game check") << Caller::Check << false << false << true << false;
    QTest::newRow("update-game repair") << Caller::Repair << true << true << false << false;
}

void UpdateCheckTest::writesWhatTheCallerAsks()
{
    QFETCH(Caller, caller);
    QFETCH(bool, manifestKept);
    QFETCH(bool, checksumsStored);
    QFETCH(bool, filesPlanned);
    QFETCH(bool, filesPrepared);

    // Release 2 changes the map, which lies in a directory that the player removed.
    QList<ServedFile> files = release(1);
    // Only this file moves to version 2. The others stay as installed, which is why the plan below
    // must hold one name and no more.
    files[1].version = 2;
    files[1].body = bytesOf(files[1].name, 2);
    const QByteArray manifest = manifestOf(files);
    const QByteArray checksum = checksumOf(storedSerie + 1, inDays(30), manifest, files);
    serve(m_server, manifest, files, checksum, m_signer.sign(checksum));
    // With Data gone, Data/Maps can exist at the end only if the check made it again. That makes
    // prepareFiles visible without downloading anything.
    QVERIFY(QDir(m_game->filePath(QStringLiteral("Data"))).removeRecursively());
    m_game->write(leftover, "left by a killed run");
    // Taken after the removal and the leftover, so it shows the game as the check finds it, but
    // before maj.txt is opened below: opening it write-only empties it.
    const Contents before = m_game->contents();

    QFile localManifest(m_game->filePath(QStringLiteral("maj.txt")));
    if (caller == Caller::Window)
        QVERIFY(localManifest.open(QIODevice::WriteOnly));
    UpdateCheck check(&m_session, m_server.baseUrl(), effectsOf(caller, &localManifest));
    runCheck(check);

    const UpdateCheck::Result &result = check.result();
    QCOMPARE(result.outcome, Outcome::Ready);
    QCOMPARE(result.manifest.bytes, manifest);
    QCOMPARE(result.manifest.names.size(), files.size());
    QVERIFY(result.record.found);
    QCOMPARE(result.record.names.size(), files.size());
    // The planned size and hash must be those of the new map. They can only come from the served
    // list, since the file itself is never requested.
    if (filesPlanned) {
        QCOMPARE(result.plan.names, ByteList { files[1].name });
        QCOMPARE(result.files.size(), 1);
        QCOMPARE(result.files[0].size, files[1].body.size());
        QCOMPARE(result.files[0].sha256, QCryptographicHash::hash(files[1].body, QCryptographicHash::Sha256));
    } else {
        QVERIFY(result.files.isEmpty());
    }
    // Only what the check needs is asked of the server.
    ByteList requests = m_server.requests();
    // The order in which the three requests arrive is not part of the test, so they are sorted,
    // and the expected list is written in sorted order. Comparing whole lists also catches a
    // repeated request or a game file fetched too early.
    std::sort(requests.begin(), requests.end());
    QCOMPARE(requests, (ByteList { checksumRoute, signatureRoute, manifestRoute }));

    QCOMPARE(
        m_game->read(QStringLiteral("maj.txt")), manifestKept ? manifest : before.value(QStringLiteral("maj.txt")));
    QCOMPARE(m_game->read(QStringLiteral("maj.sha256")),
        checksumsStored ? checksum : before.value(QStringLiteral("maj.sha256")));
    QCOMPARE(m_game->exists(QStringLiteral("Data/Maps")), filesPrepared);
    // Sweeping goes with making directories: a caller that does not prepare files must leave even
    // a useless temporary file where it is.
    QCOMPARE(m_game->exists(leftover), !filesPrepared);
    QCOMPARE(m_game->read(QStringLiteral("maj.conf")), before.value(QStringLiteral("maj.conf")));
}

void UpdateCheckTest::outcomes_data()
{
    QTest::addColumn<QByteArray>("manifestBody");
    QTest::addColumn<int>("manifestStatus");
    QTest::addColumn<bool>("signatureValid");
    QTest::addColumn<bool>("serverUp");
    QTest::addColumn<bool>("manifestPlaceTaken");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("reason");

    // The manifest column is also what the list is computed from in outcomes(), so the two agree
    // in each row, error page included. No row fails because of a mismatch between them.
    const QByteArray release2 = manifestOf(release(2));
    // The empty reason is contained in any text, so this row checks the outcome and not the
    // wording.
    QTest::newRow("ready") << release2 << 200 << true << true << false << Outcome::Ready << QString();
    QTest::newRow("server down") << release2 << 200 << true << false << false << Outcome::ManifestUnavailable
                                 << QStringLiteral("cannot fetch the manifest");
    // An error page is the manifest's body, and one without records means maintenance.
    QTest::newRow("error page") << QByteArray("<html>Not found</html>") << 404 << true << true << false
                                << Outcome::Maintenance << QStringLiteral("maintenance");
    QTest::newRow("empty manifest") << QByteArray("$") << 200 << true << true << false << Outcome::Maintenance
                                    << QStringLiteral("maintenance");
    QTest::newRow("signed by another key")
        << release2 << 200 << false << true << false << Outcome::Refused << QStringLiteral("update refused");
    QTest::newRow("maj.txt cannot be replaced")
        << release2 << 200 << true << true << true << Outcome::LocalFailure << QStringLiteral("maj.txt");
}

void UpdateCheckTest::outcomes()
{
    QFETCH(QByteArray, manifestBody);
    QFETCH(int, manifestStatus);
    QFETCH(bool, signatureValid);
    QFETCH(bool, serverUp);
    QFETCH(bool, manifestPlaceTaken);
    QFETCH(Outcome, outcome);
    QFETCH(QString, reason);

    const QList<ServedFile> files = release(2);
    const QByteArray checksum = checksumOf(storedSerie + 1, inDays(30), manifestBody, files);
    TestSigner otherSigner;
    serve(m_server, manifestBody, files, checksum, (signatureValid ? m_signer : otherSigner).sign(checksum));
    TestHttpServer::Route manifestAnswer;
    manifestAnswer.status = manifestStatus;
    manifestAnswer.body = manifestBody;
    // Replaces the manifest route that serve() has just set, in order to add the status. It has to
    // come after serve().
    m_server.setRoute(manifestRoute, manifestAnswer);
    if (manifestPlaceTaken) {
        QVERIFY(QFile::remove(m_game->filePath(QStringLiteral("maj.txt"))));
        // A directory with something in it can be neither overwritten by a file nor removed as an
        // empty one. Unlike a read-only file, this stops a test run by root as well.
        QVERIFY(QDir(m_game->path()).mkpath(QStringLiteral("maj.txt/occupied")));
    }
    const Contents before = m_game->contents();

    // The discard port: nothing listens there on a test machine.
    UpdateCheck check(&m_session, serverUp ? m_server.baseUrl() : QStringLiteral("http://127.0.0.1:9"),
        effectsOf(Caller::Apply, nullptr));
    runCheck(check);

    const UpdateCheck::Result &result = check.result();
    QCOMPARE(result.outcome, outcome);
    QVERIFY2(result.englishReason.contains(reason), qPrintable(result.englishReason));
    if (outcome == Outcome::Refused)
        QCOMPARE(result.frenchReason, QStringLiteral("Mise à jour refusée : signature invalide."));
    if (outcome != Outcome::Ready) {
        QVERIFY(result.files.isEmpty());
        // Nothing is stored, swept or made: only a kept manifest may change.
        Contents after = m_game->contents();
        // Apply keeps the manifest, and some outcomes are decided only once it has been stored.
        // maj.txt is therefore taken out of both sides before they are compared.
        after.remove(QStringLiteral("maj.txt"));
        Contents expected = before;
        expected.remove(QStringLiteral("maj.txt"));
        QCOMPARE(after, expected);
    }
}

void UpdateCheckTest::publicationCaughtHalfWay()
{
    // The operator has uploaded release 2's list but not yet its manifest; a moment later both
    // are there.
    const QList<ServedFile> files = release(2);
    const QByteArray manifest = manifestOf(files);
    const QByteArray checksum = checksumOf(storedSerie + 1, inDays(30), manifest, files);
    serve(m_server, manifestOf(release(1)), files, checksum, m_signer.sign(checksum));
    // The swap hangs on the request for the list: until then the server gives release 1's
    // manifest, which does not match the hash in release 2's list, and afterwards the one that
    // does.
    connect(&m_server, &TestHttpServer::requestReceived, this, [&](const QByteArray &target) {
        if (target == checksumRoute)
            m_server.setFile(manifestRoute, manifest);
    });

    UpdateCheck check(&m_session, m_server.baseUrl(), effectsOf(Caller::Apply, nullptr));
    runCheck(check);
    // The lambda refers to local variables, but its connection is bound to the test object, which
    // outlives them. Left connected, it would run in later tests on variables that are gone.
    m_server.disconnect(this);

    QCOMPARE(check.result().outcome, Outcome::Ready);
    QCOMPARE(check.result().files.size(), files.size());
    // One request got the old manifest and one the new. The check asked again instead of refusing
    // the update at the first mismatch.
    QCOMPARE(m_server.hits(manifestRoute), 2);
    QCOMPARE(m_game->read(QStringLiteral("maj.txt")), manifest);
    QCOMPARE(m_game->read(QStringLiteral("maj.sha256")), checksum);
}

void UpdateCheckTest::storedListUnreadable()
{
    const QList<ServedFile> files = release(2);
    const QByteArray manifest = manifestOf(files);
    const QByteArray checksum = checksumOf(storedSerie + 1, inDays(30), manifest, files);
    serve(m_server, manifest, files, checksum, m_signer.sign(checksum));
    // The accepted list sets the oldest update the game takes: unread, it must not become 0.
    m_game->write(QStringLiteral("maj.sha256"), "serie 10");
    const Contents before = m_game->contents();

    UpdateCheck check(&m_session, m_server.baseUrl(), effectsOf(Caller::Apply, nullptr));
    runCheck(check);

    QCOMPARE(check.result().outcome, Outcome::Refused);
    QCOMPARE(check.result().frenchReason, QStringLiteral("Mise à jour refusée : liste locale illisible."));
    QVERIFY2(check.result().englishReason.contains(QStringLiteral("update-game repair")),
        qPrintable(check.result().englishReason));
    // maj.txt is part of this comparison although Apply keeps the manifest: the refusal has to
    // come before the new manifest replaces the old one.
    QCOMPARE(m_game->contents(), before);
}

void UpdateCheckTest::listBeyondWhatTheManifestAllows()
{
    const QList<ServedFile> files = release(2);
    const QByteArray manifest = manifestOf(files);
    QByteArray checksum = checksumOf(storedSerie + 1, inDays(30), manifest, files);
    // The size limit depends on the number of files and on the total length of their names, so
    // both are worked out from the files served.
    qint64 nameBytes = 0;
    for (const ServedFile &file : files)
        nameBytes += file.name.size();
    // Comments are allowed, but not past what a list for this manifest can need.
    const QByteArray comment = "# " + QByteArray(77, 'x') + '\n';
    // A comment line is 2 + 77 + 1 = 80 bytes. Dividing rounds down and the added line makes up
    // for it: a limit of 1000 would give 12 + 1 lines, 1040 bytes. The comments alone pass the
    // limit, whatever the list itself takes.
    checksum += comment.repeated(int(ChecksumFile::maximumSize(files.size(), nameBytes) / comment.size()) + 1);
    // Signed after the padding, so the signature is valid and only the size can be the cause of
    // the refusal.
    serve(m_server, manifest, files, checksum, m_signer.sign(checksum));
    const Contents before = m_game->contents();

    UpdateCheck check(&m_session, m_server.baseUrl(), effectsOf(Caller::Apply, nullptr));
    runCheck(check);

    QCOMPARE(check.result().outcome, Outcome::Refused);
    QCOMPARE(m_game->contents(), before);
}

void UpdateCheckTest::updateThatDoesNotFit_data()
{
    QTest::addColumn<QList<qint64>>("announcedSizes");

    // One size for each file of the release, in order. The middle one is 2^50 bytes, about a
    // million gigabytes, between two tiny files.
    QTest::newRow("one file larger than any disk") << QList<qint64> { 40, qint64(1) << 50, 40 };
    // Their sum does not fit in 64 bits: still counted as too much, never as a small number.
    const qint64 largest = std::numeric_limits<qint64>::max();
    // Wrapped to 64 bits, two of these would already add up to -2, which would pass for an update
    // that needs no room.
    QTest::newRow("sizes whose sum overflows") << QList<qint64> { largest, largest, largest };
}

void UpdateCheckTest::updateThatDoesNotFit()
{
    QFETCH(QList<qint64>, announcedSizes);

    const QList<ServedFile> files = release(2);
    const QByteArray manifest = manifestOf(files);
    QList<QByteArray> names;
    QList<ChecksumFile::Entry> entries;
    for (qsizetype i = 0; i < files.size(); ++i) {
        names.append(files[i].name);
        entries.append({ announcedSizes[i], QCryptographicHash::hash(files[i].body, QCryptographicHash::Sha256) });
    }
    // Formatted directly because checksumOf() is given only the files and has no place for
    // announced sizes. The hashes remain those of the real bodies.
    const QByteArray checksum = ChecksumFile::format(storedSerie + 1, inDays(30),
        QCryptographicHash::hash(manifest, QCryptographicHash::Sha256), manifest.size(), names, entries);
    serve(m_server, manifest, files, checksum, m_signer.sign(checksum));
    const Contents before = m_game->contents();

    // Window stores the list and prepares files, so the unchanged directory below shows that the
    // space check comes before both. With no file to stream into, maj.txt has to stay as it was
    // too.
    UpdateCheck check(&m_session, m_server.baseUrl(), effectsOf(Caller::Window, nullptr));
    runCheck(check);

    const UpdateCheck::Result &result = check.result();
    QCOMPARE(result.outcome, Outcome::NoSpace);
    QVERIFY(result.missingBytes > 0);
    QVERIFY(result.files.isEmpty());
    QCOMPARE(result.frenchReason,
        QStringLiteral("Espace disque insuffisant : il manque %1 Mo.")
            .arg(DiskSpace::megabytesOf(result.missingBytes)));
    // Nothing is made on disk for an update that cannot be installed.
    QCOMPARE(m_game->contents(), before);
}

// A temporary file that no file of the update continues holds room the update may need: the
// sweep that removes it comes before the space check.
void UpdateCheckTest::staleLeftoverSweptBeforeTheSpaceCheck()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    const QByteArray gamePath = QFile::encodeName(m_game->path());
    // The sizes make the order matter: 5 MB of leftover and 4 MB of new map are 9 MB, too much for
    // 8 MB. Once the leftover is swept, the 4 MB fit.
    if (::mount("tmpfs", gamePath.constData(), "tmpfs", 0, "size=8000000") != 0)
        QSKIP("cannot mount a tmpfs here");
    // Runs when the test returns, at a failed check too, and before cleanup() deletes the game
    // directory. The process first steps out of the mount, and MNT_DETACH lets it go even if
    // something still uses it.
    const auto unmount = qScopeGuard([gamePath] {
        QDir::setCurrent(QStringLiteral("/"));
        ::umount2(gamePath.constData(), MNT_DETACH);
    });
    // Into the new file system, which now hides the directory the process stood in.
    QVERIFY(QDir::setCurrent(m_game->path()));
    // The mount starts empty and hides what init() installed, so the game is set up a second time
    // inside it.
    m_game->write(QStringLiteral("configuration.conf"), QByteArray());
    installFirstRelease(*m_game, m_signer.publicKeyFile());
    const QString leftover = QStringLiteral(".maj-0123456789abcdef.part");
    m_game->write(leftover, QByteArray(5 * 1000 * 1000, 'x'));
    QList<ServedFile> files = release(1);
    files[1].version = 2;
    files[1].body = QByteArray(4 * 1000 * 1000, 'n');
    const QByteArray manifest = manifestOf(files);
    const QByteArray checksum = checksumOf(storedSerie + 1, inDays(30), manifest, files);
    serve(m_server, manifest, files, checksum, m_signer.sign(checksum));

    UpdateCheck check(&m_session, m_server.baseUrl(), effectsOf(Caller::Apply, nullptr));
    runCheck(check);

    QVERIFY2(check.result().outcome == Outcome::Ready, qPrintable(check.result().englishReason));
    QVERIFY(!m_game->exists(leftover));
}

void UpdateCheckTest::mirrorsOnlyFromAnAcceptedChecksumFile_data()
{
    QTest::addColumn<bool>("signedGame");
    QTest::addColumn<bool>("signatureValid");
    QTest::addColumn<bool>("checksumValid");
    QTest::addColumn<bool>("mirrorsTaken");

    QTest::newRow("signed and accepted") << true << true << true << true;
    // The list itself is well formed here. The signature alone must be enough to keep its mirrors
    // out.
    QTest::newRow("signed by another key") << true << false << true << false;
    // Unsigned, a valid checksum file is used as the origin serves it, its mirrors too.
    QTest::newRow("unsigned game, valid checksum file") << false << false << true << true;
    QTest::newRow("unsigned game, damaged checksum file") << false << false << false << false;
}

void UpdateCheckTest::mirrorsOnlyFromAnAcceptedChecksumFile()
{
    QFETCH(bool, signedGame);
    QFETCH(bool, signatureValid);
    QFETCH(bool, checksumValid);
    QFETCH(bool, mirrorsTaken);
    const QStringList mirrors { QStringLiteral("https://cdn.example/vellamoria"),
        QStringLiteral("http://192.0.2.7:8080") };
    const QList<ServedFile> files = release(2);
    const QByteArray manifest = manifestOf(files);
    QByteArray checksum = checksumOf(storedSerie + 1, inDays(30), manifest, files);
    // Added before signing, so the signature covers the mirror lines as well.
    for (const QString &mirror : mirrors)
        checksum += "miroir " + mirror.toLatin1() + '\n';
    // One mirror line with a scheme that is not accepted spoils the whole list: the two good
    // mirrors above it must not be taken either.
    if (!checksumValid)
        checksum += "miroir ftp://192.0.2.8\n";
    TestSigner otherSigner;
    serve(m_server, manifest, files, checksum, (signatureValid ? m_signer : otherSigner).sign(checksum));
    // Without maj.pub the game has no key to check against, so the signature no longer decides and
    // only the form of the list counts.
    if (!signedGame)
        QVERIFY(QFile::remove(m_game->filePath(QStringLiteral("maj.pub"))));
    // Mirrors of an earlier check are forgotten unless named again.
    m_session.setMirrors(m_server.baseUrl(), { QStringLiteral("http://192.0.2.9") });

    // Even the caller that writes nothing to disk updates the mirrors, since they live in the
    // session and not in the game directory.
    UpdateCheck check(&m_session, m_server.baseUrl(), effectsOf(Caller::Check, nullptr));
    runCheck(check);

    // The origin stays first and the mirrors follow in the order of the list. The mirror set
    // beforehand must be gone in each row, even when no new ones are taken.
    QCOMPARE(m_session.hosts(), QStringList(m_server.baseUrl()) + (mirrorsTaken ? mirrors : QStringList()));
    // The manifest, the checksum file and its signature came from the server.
    QCOMPARE(m_server.hits(manifestRoute), 1);
    QCOMPARE(m_server.hits(checksumRoute), 1);
}

// Runs the tests under a QCoreApplication, which gives the event loop that the server and the
// transfers need, without a display.
QTEST_GUILESS_MAIN(UpdateCheckTest)
#include "UpdateCheck_test.moc"
