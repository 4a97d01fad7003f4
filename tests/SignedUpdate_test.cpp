// SPDX-License-Identifier: GPL-3.0-or-later
#include "GameDirectory.h"
#include "HttpTransfer.h"
#include "Launcher.h"
#include "LauncherFixture.h"
#include "MessageBoxCloser.h"
#include "Publication.h"
#include "StderrCapture.h"
#include "TestHttpServer.h"
#include "TestSigner.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <optional>

using Fault = TestHttpServer::Fault;
using ByteList = QList<QByteArray>;
using Contents = GameDirectory::Contents;

namespace {

const QString updateAvailable = QStringLiteral("Mise à jour disponible.");
const QString updateDone = QStringLiteral("Mise à jour terminée.");
const QString nothingToFetch = QStringLiteral("Aucune mise à jour trouvée");
const QString downloadFailed = QStringLiteral("Mise à jour impossible.");
const QString refusedMissing = QStringLiteral("Mise à jour refusée : signature absente.");
const QString refusedSignature = QStringLiteral("Mise à jour refusée : signature invalide.");
const QString refusedUnparsable = QStringLiteral("Mise à jour refusée : liste de contrôle illisible.");
const QString refusedRollback = QStringLiteral("Mise à jour refusée : version plus ancienne.");
const QString refusedExpired = QStringLiteral("Mise à jour refusée : signature expirée.");
const QString refusedMismatch = QStringLiteral("Mise à jour refusée : liste des fichiers altérée.");
const QString refusedUnlisted = QStringLiteral("Mise à jour refusée : fichier non signé.");
const QString refusedKey = QStringLiteral("Mise à jour refusée : clé illisible.");

// The file that attacks on a body aim at: one file is installed before it, one is not after it.
constexpr int attackedFile = 1;

// An endless body: the genuine bytes, then this much more, a piece every few milliseconds.
// Sent whole, it would take 20 s; the transfer must stop long before.
constexpr int endlessExtra = 32 << 20;
constexpr int endlessPiece = 8 << 10;
constexpr int endlessIntervalMs = 5;
constexpr qint64 endlessStopsWithinMs = 5000;

enum class Attack {
    None,
    TamperedFile, // a game file's bytes differ, its size does not
    LongerFile, // the genuine bytes and endless more, with a Content-Length
    EndlessFile, // the same, chunked without any length
    Rollback, // a genuine list older than the accepted one
    Freeze, // a genuine list past its expiry
    ListOfOtherManifest, // mix and match: a genuine list made for another manifest
    ManifestAltered, // the manifest changed on the way, the list is genuine
    ListAlteredAfterSigning, // a file's line made to match a tampered body
    OtherKey,
    SignatureMissing,
    SignatureTruncated,
    ListMissing,
    ListUnparsable, // signed as it is
    FileWithoutLine,
    UnreadableKey, // the game's maj.pub is not a key
};

} // namespace

Q_DECLARE_METATYPE(Attack)
Q_DECLARE_METATYPE(TestSigner::Algorithm)

// Attacks on the update server or the wire, after TUF's list, against the real launcher window:
// whatever is refused, nothing is installed, recorded or stored, and the user is told why.
class SignedUpdateTest : public LauncherWindowTest
{
    Q_OBJECT

private slots:
    void withstandsAttack_data();
    void withstandsAttack();
    void installsSignedUpdateAndKeepsFloor_data();
    void installsSignedUpdateAndKeepsFloor();
    void rotatesUpdateKey();

private:
    static void verifyContents(const GameDirectory &game, const Contents &expected);
    void verifyRefused(const Launcher &launcher, const QString &refusal, const QList<ServedFile> &files);

    TestSigner m_signer;
    TestSigner m_otherSigner;
};

void SignedUpdateTest::verifyContents(const GameDirectory &game, const Contents &expected)
{
    const Contents actual = game.contents();
    QCOMPARE(actual.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(actual.value(it.key()) == it.value(), qPrintable(it.key()));
    QCOMPARE(game.outsideEntries(), QStringList());
}

// The failed-check state: the game stays playable, the update cannot be started, no game file
// was asked for.
void SignedUpdateTest::verifyRefused(const Launcher &launcher, const QString &refusal, const QList<ServedFile> &files)
{
    QCOMPARE(launcher.boutonMiseAJour->text(), refusal);
    QVERIFY(!launcher.boutonMiseAJour->isEnabled());
    QVERIFY(launcher.boutonJouer->isEnabled());
    QCOMPARE(launcher.boutonJouer->text(), QStringLiteral("Jouer"));
    for (const ServedFile &file : files)
        QCOMPARE(m_server.hits(filesRoute + file.name), 0);
}

void SignedUpdateTest::withstandsAttack_data()
{
    QTest::addColumn<bool>("signedMode");
    QTest::addColumn<Attack>("attack");
    QTest::addColumn<QString>("refusal"); // empty: the check passes
    QTest::addColumn<int>("failingFile"); // -1: every file installs
    QTest::addColumn<QByteArray>("englishLine"); // part of the one refusal or warning line; empty: none

    const QByteArray badSignature = "the signature of maj.sha256 is not valid";
    const QByteArray mismatch = "maj.sha256 gives maj.txt";
    const int none = -1;

    QTest::newRow("signed: file tampered, same size")
        << true << Attack::TamperedFile << QString() << attackedFile << QByteArray();
    QTest::newRow("signed: body longer than its size")
        << true << Attack::LongerFile << QString() << attackedFile << QByteArray();
    QTest::newRow("signed: endless body without length")
        << true << Attack::EndlessFile << QString() << attackedFile << QByteArray();
    QTest::newRow("signed: rollback to an older list")
        << true << Attack::Rollback << refusedRollback << none
        << QByteArray("older than the accepted serie ") + QByteArray::number(storedSerie);
    QTest::newRow("signed: freeze, expired list")
        << true << Attack::Freeze << refusedExpired << none << QByteArray("maj.sha256 expired at ");
    QTest::newRow("signed: mix and match, list of another manifest")
        << true << Attack::ListOfOtherManifest << refusedMismatch << none << mismatch;
    QTest::newRow("signed: manifest altered on the way")
        << true << Attack::ManifestAltered << refusedMismatch << none << mismatch;
    QTest::newRow("signed: list altered after signing")
        << true << Attack::ListAlteredAfterSigning << refusedSignature << none << badSignature;
    QTest::newRow("signed: signature by another key")
        << true << Attack::OtherKey << refusedSignature << none << badSignature;
    QTest::newRow("signed: signature missing") << true << Attack::SignatureMissing << refusedMissing << none
                                               << QByteArray("maj.sha256.minisig could not be fetched");
    QTest::newRow("signed: signature truncated")
        << true << Attack::SignatureTruncated << refusedSignature << none << badSignature;
    QTest::newRow("signed: list missing")
        << true << Attack::ListMissing << refusedMissing << none << QByteArray("maj.sha256 could not be fetched");
    QTest::newRow("signed: list unparsable, validly signed")
        << true << Attack::ListUnparsable << refusedUnparsable << none << QByteArray("maj.sha256 is invalid: ");
    QTest::newRow("signed: file without a line in the list")
        << true << Attack::FileWithoutLine << refusedUnlisted << none
        << gameFiles.last().first + " has no line in the signed checksum file";
    QTest::newRow("signed: unreadable key file")
        << true << Attack::UnreadableKey << refusedKey << none << QByteArray("is not a minisign public key");

    // Without a key the list guards against damage only, and its absence stops nothing.
    QTest::newRow("unsigned: valid list, files install") << false << Attack::None << QString() << none << QByteArray();
    QTest::newRow("unsigned: file tampered, same size")
        << false << Attack::TamperedFile << QString() << attackedFile << QByteArray();
    QTest::newRow("unsigned: endless body without length")
        << false << Attack::EndlessFile << QString() << attackedFile << QByteArray();
    QTest::newRow("unsigned: list missing")
        << false << Attack::ListMissing << QString() << none << QByteArray("maj.sha256 could not be fetched");
    QTest::newRow("unsigned: list unparsable")
        << false << Attack::ListUnparsable << QString() << none << QByteArray("maj.sha256 is invalid: ");
    QTest::newRow("unsigned: list of another manifest")
        << false << Attack::ListOfOtherManifest << QString() << none << mismatch;
    QTest::newRow("unsigned: file without a line is not checked")
        << false << Attack::FileWithoutLine << QString() << none << QByteArray();
}

void SignedUpdateTest::withstandsAttack()
{
    QFETCH(bool, signedMode);
    QFETCH(Attack, attack);
    QFETCH(QString, refusal);
    QFETCH(int, failingFile);
    QFETCH(QByteArray, englishLine);

    GameDirectory game;
    // In signed mode the game holds the update key and the list it accepted last time.
    installFirstRelease(game, signedMode ? m_signer.publicKeyFile() : QByteArray());
    if (attack == Attack::UnreadableKey)
        game.write(QStringLiteral("maj.pub"), "untrusted comment: pas une clé\nRWQ=\n");
    if (QTest::currentTestFailed())
        return;
    const Contents before = game.contents();

    // The genuine publication, then what the attack changes in it.
    QList<ServedFile> files = release(2);
    const QByteArray manifest = manifestOf(files);
    QByteArray servedManifest = manifest;
    QList<ServedFile> listed = files;
    if (attack == Attack::FileWithoutLine)
        listed.removeLast();
    QList<ServedFile> otherFiles = files;
    otherFiles.last().version = 3;
    const QByteArray listedManifest = attack == Attack::ListOfOtherManifest ? manifestOf(otherFiles) : manifest;
    const qint64 serie = attack == Attack::Rollback ? storedSerie - 1 : storedSerie + 1;
    const std::optional<QDateTime> expire
        = attack == Attack::Freeze ? QDateTime::currentDateTimeUtc().addSecs(-3600) : inDays(30);

    QByteArray checksum = checksumOf(serie, expire, listedManifest, listed);
    if (attack == Attack::ListUnparsable)
        checksum += "Ligne inattendue\n"; // not a lower-case keyword, which would be passed over
    QByteArray signature = (attack == Attack::OtherKey ? m_otherSigner : m_signer).sign(checksum);

    switch (attack) {
    case Attack::TamperedFile:
        files[attackedFile].body = tampered(files[attackedFile].body);
        break;
    case Attack::ListAlteredAfterSigning:
        files[attackedFile].body = tampered(files[attackedFile].body);
        checksum = checksumOf(serie, expire, listedManifest, files);
        break;
    case Attack::ManifestAltered:
        servedManifest = manifestOf(otherFiles);
        break;
    case Attack::SignatureMissing:
        signature = QByteArray();
        break;
    case Attack::SignatureTruncated:
        signature.truncate(signature.size() / 2);
        break;
    case Attack::ListMissing:
        checksum = QByteArray();
        break;
    default:
        break;
    }
    serve(m_server, servedManifest, files, checksum, signature);
    if (attack == Attack::LongerFile || attack == Attack::EndlessFile) {
        TestHttpServer::Route endless;
        endless.fault = attack == Attack::LongerFile ? Fault::Trickle : Fault::Chunked;
        endless.body = files[attackedFile].body + QByteArray(endlessExtra, '#');
        endless.trickleChunk = endlessPiece;
        endless.trickleIntervalMs = endlessIntervalMs;
        m_server.setRoute(filesRoute + files[attackedFile].name, endless);
    }

    StderrCapture errors;
    QVERIFY(errors.isCapturing());
    auto launcher = checkedLauncher();
    QVERIFY(!QTest::currentTestFailed());

    Contents expected = before;
    // The launcher keeps the manifest it fetched, whatever the check says.
    expected[QStringLiteral("maj.txt")] = servedManifest;
    if (!refusal.isEmpty()) {
        verifyRefused(*launcher, refusal, files);
    } else {
        QCOMPARE(launcher->boutonMiseAJour->text(), updateAvailable);
        QVERIFY(launcher->boutonJouer->isEnabled());

        // The temporary file of the attacked file, watched while it arrives.
        const QString attackedTemporary = Launcher::nomTemporaire(QString::fromLatin1(files[attackedFile].name));
        qint64 largestTemporary = 0;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this,
            [&] { largestTemporary = qMax(largestTemporary, QFileInfo(attackedTemporary).size()); });
        watch.start(1);

        MessageBoxCloser boxes;
        boxes.start();
        QElapsedTimer clock;
        clock.start();
        pressUpdateAndWait(*launcher, boxes);
        const qint64 elapsedMs = clock.elapsed();
        watch.stop();
        QVERIFY(largestTemporary <= files[attackedFile].body.size());

        QList<ServedFile> recorded = release(1);
        const int installed = failingFile < 0 ? int(files.size()) : failingFile;
        for (int file = 0; file < installed; ++file) {
            recorded[file] = files[file];
            expected[QString::fromLatin1(files[file].name)] = files[file].body;
        }
        expected[QStringLiteral("maj.conf")] = installRecord(recorded);

        if (failingFile >= 0) {
            QCOMPARE(boxes.texts(), QStringList { downloadFailed });
            QCOMPARE(launcher->moteur.failure(), HttpTransfer::Error::Content);
            QCOMPARE(launcher->boutonMiseAJour->text(), QString::fromLatin1(files[failingFile].name));
            QVERIFY(!launcher->boutonJouer->isEnabled());
            if (attack == Attack::LongerFile || attack == Attack::EndlessFile)
                QVERIFY2(elapsedMs < endlessStopsWithinMs, qPrintable(QString::number(elapsedMs)));
        } else {
            QCOMPARE(boxes.count(), 0);
            QCOMPARE(launcher->boutonMiseAJour->text(), updateDone);
            QVERIFY(launcher->boutonJouer->isEnabled());
        }
        QVERIFY(!launcher->boutonMiseAJour->isEnabled());
        // The check passed, so its list is the new floor, even though a file failed after it. An
        // unsigned game keeps a valid list too, for offline verification.
        const bool listUsable = attack != Attack::ListMissing && attack != Attack::ListUnparsable
            && attack != Attack::ListOfOtherManifest;
        if (signedMode || listUsable)
            expected[QStringLiteral("maj.sha256")] = checksum;
    }
    // The signature is only asked for when there is a key to check it with. A list made for
    // another manifest is asked for once more, with the manifest: it may be a publication caught
    // half-way rather than an attack.
    const bool listOfAnotherManifest = attack == Attack::ListOfOtherManifest || attack == Attack::ManifestAltered;
    QCOMPARE(m_server.hits(manifestRoute), listOfAnotherManifest ? 2 : 1);
    QCOMPARE(m_server.hits(signatureRoute), signedMode ? (listOfAnotherManifest ? 2 : 1) : 0);

    const QByteArray linePrefix = refusal.isEmpty() ? "warning: " : "update refused: ";
    const ByteList lines = errors.linesStartingWith("update refused: ") + errors.linesStartingWith("warning: ");
    if (englishLine.isEmpty()) {
        QCOMPARE(lines, ByteList());
    } else {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(
            lines.first().startsWith(linePrefix) && lines.first().contains(englishLine), lines.first().constData());
        // One line, said once.
        QVERIFY2(lines.first().count(linePrefix.trimmed()) == 1, lines.first().constData());
    }

    verifyContents(game, expected);
    if (QTest::currentTestFailed())
        return;
    // Closing the window changes nothing on disk either.
    launcher.reset();
    verifyContents(game, expected);
}

void SignedUpdateTest::installsSignedUpdateAndKeepsFloor_data()
{
    QTest::addColumn<TestSigner::Algorithm>("algorithm");
    QTest::newRow("pre-hashed signature") << TestSigner::Algorithm::Prehashed;
    QTest::newRow("legacy signature") << TestSigner::Algorithm::Legacy;
}

void SignedUpdateTest::installsSignedUpdateAndKeepsFloor()
{
    QFETCH(TestSigner::Algorithm, algorithm);

    GameDirectory game;
    installFirstRelease(game, m_signer.publicKeyFile());
    if (QTest::currentTestFailed())
        return;
    const QList<ServedFile> files = release(2);
    const QByteArray manifest = manifestOf(files);
    const qint64 serie = storedSerie + 1;
    const QByteArray checksum = checksumOf(serie, inDays(30), manifest, files);
    serve(m_server, manifest, files, checksum, m_signer.sign(checksum, algorithm));

    const Contents expected = installedOver(game.contents(), manifest, files, checksum);

    {
        auto launcher = checkedLauncher();
        QCOMPARE(launcher->boutonMiseAJour->text(), updateAvailable);
        // Accepted lists are kept as they came, byte for byte.
        QCOMPARE(game.read(QStringLiteral("maj.sha256")), checksum);
        MessageBoxCloser boxes;
        boxes.start();
        pressUpdateAndWait(*launcher, boxes);
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(launcher->boutonMiseAJour->text(), updateDone);
        QVERIFY(launcher->boutonJouer->isEnabled());
        verifyContents(game, expected);
        for (const ServedFile &file : files)
            QCOMPARE(m_server.hits(filesRoute + file.name), 1);
    }

    // The same serie again is accepted: the floor is not above it.
    {
        auto launcher = checkedLauncher();
        QCOMPARE(launcher->boutonMiseAJour->text(), nothingToFetch);
        QVERIFY(launcher->boutonJouer->isEnabled());
        verifyContents(game, expected);
    }

    // A genuine list one below the accepted one is refused now.
    m_server.clear();
    const QByteArray older = checksumOf(serie - 1, inDays(30), manifest, files);
    serve(m_server, manifest, files, older, m_signer.sign(older, algorithm));
    {
        auto launcher = checkedLauncher();
        verifyRefused(*launcher, refusedRollback, {});
        verifyContents(game, expected);
    }
}

// The game ships its next key as an ordinary file, vouched for by the current key; from then on
// only the next key is trusted.
void SignedUpdateTest::rotatesUpdateKey()
{
    const TestSigner nextSigner;
    GameDirectory game;
    installFirstRelease(game, m_signer.publicKeyFile());
    if (QTest::currentTestFailed())
        return;

    QList<ServedFile> files = release(2);
    files.append({ "maj.pub", "maj.pub", 1, nextSigner.publicKeyFile() });
    QByteArray manifest = manifestOf(files);
    QByteArray checksum = checksumOf(storedSerie + 1, inDays(30), manifest, files);
    serve(m_server, manifest, files, checksum, m_signer.sign(checksum));
    {
        auto launcher = checkedLauncher();
        QCOMPARE(launcher->boutonMiseAJour->text(), updateAvailable);
        MessageBoxCloser boxes;
        boxes.start();
        pressUpdateAndWait(*launcher, boxes);
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(launcher->boutonMiseAJour->text(), updateDone);
    }
    QCOMPARE(game.read(QStringLiteral("maj.pub")), nextSigner.publicKeyFile());
    QCOMPARE(game.read(QStringLiteral("maj.conf")), installRecord(files));

    // The next publication: a new version of the first file.
    files.first().version = 3;
    files.first().body = bytesOf(files.first().name, 3);
    manifest = manifestOf(files);
    checksum = checksumOf(storedSerie + 2, inDays(30), manifest, files);
    const Contents beforeNext = game.contents();

    m_server.clear();
    serve(m_server, manifest, files, checksum, m_signer.sign(checksum));
    {
        auto launcher = checkedLauncher();
        verifyRefused(*launcher, refusedSignature, files.mid(0, 1));
    }
    Contents expected = beforeNext;
    expected[QStringLiteral("maj.txt")] = manifest;
    verifyContents(game, expected);

    m_server.clear();
    serve(m_server, manifest, files, checksum, nextSigner.sign(checksum));
    {
        auto launcher = checkedLauncher();
        QCOMPARE(launcher->boutonMiseAJour->text(), updateAvailable);
        QCOMPARE(launcher->fichiersATelecharger, ByteList { files.first().name });
        MessageBoxCloser boxes;
        boxes.start();
        pressUpdateAndWait(*launcher, boxes);
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(launcher->boutonMiseAJour->text(), updateDone);
    }
    expected[QString::fromLatin1(files.first().name)] = files.first().body;
    expected[QStringLiteral("maj.conf")] = installRecord(files);
    expected[QStringLiteral("maj.sha256")] = checksum;
    verifyContents(game, expected);
}

LAUNCHER_TEST_MAIN(SignedUpdateTest)
#include "SignedUpdate_test.moc"
