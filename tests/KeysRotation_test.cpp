// SPDX-License-Identifier: GPL-3.0-or-later
#include "GameDirectory.h"
#include "Launcher.h"
#include "LauncherFixture.h"
#include "MinisignKey.h"
#include "MinisignProgram.h"
#include "Publication.h"
#include "StderrCapture.h"
#include "TestHttpServer.h"

#include <QPushButton>

#include <array>
#include <memory>
#include <optional>

using ByteList = QList<QByteArray>;

namespace {

// Compared with the button's whole text, so a change of wording in the launcher has to be made
// here too.
const QString updateAvailable = QStringLiteral("Mise à jour disponible.");
const QString refusedKeys = QStringLiteral("Mise à jour refusée : clés invalides.");
const QString refusedExpiredKeys = QStringLiteral("Mise à jour refusée : clés expirées.");
const QString refusedSignature = QStringLiteral("Mise à jour refusée : signature invalide.");

// Ends with a slash, so that what keysRequests() cuts off leaves a bare name such as "2.txt".
const QByteArray keysFolder = "/Fichiers_jeu/cles/";

// The operator's keys: the root of maj.pub, the root it hands over to, release keys.
enum class Key { Root, NewRoot, A, B, C };
// Must be the number of values in Key, which serve as indexes into m_keys.
constexpr int keyCount = 5;

// How a document is served, besides its text and signatures.
enum class Serving {
    Normal,
    ServerError, // 500 for every request of the document
    Oversized, // a comment makes it pass 64 KiB; validly signed
    Endless, // its text, then endless more without a length
    SeventeenKeys, // one release key too many; validly signed
};

// One keys document on the server: cles/<name>.txt.
struct KeysDoc
{
    // The number in the served path. It is kept apart from the version line so that a row can make
    // the two disagree.
    int name;
    int version; // its version line
    Key root;
    QList<Key> release;
    Key signer = Key::Root; // of .minisig
    std::optional<Key> rootSigner; // of .racine.minisig, when there is one
    int expireDays = 30; // negative: expired; 0: no expire line
    Serving serving = Serving::Normal;
};
using KeysDocs = QList<KeysDoc>;

// A document signed by the root in force that keeps it: most of the chain.
KeysDoc document(int version, Key root, QList<Key> release, int expireDays = 30)
{
    // Values go in the order of KeysDoc's fields, so a field added or moved there changes this
    // line too. The version also serves as the name, and the racine as the signer.
    return { version, version, root, std::move(release), root, std::nullopt, expireDays, Serving::Normal };
}

// The requests of a walk below cles/: each valid document with its signature, then the next name.
ByteList walked(int from, int to, bool endsWithNext = true)
{
    // walked(2, 3) gives 2.txt, 2.txt.minisig, 3.txt, 3.txt.minisig and 4.txt. A document that
    // changes the root also has its .racine.minisig asked for, so rows with one write their list
    // out by hand.
    ByteList requests;
    for (int version = from; version <= to; ++version)
        requests << QByteArray::number(version) + ".txt" << QByteArray::number(version) + ".txt.minisig";
    if (endsWithNext)
        requests << QByteArray::number(to + 1) + ".txt";
    return requests;
}

} // namespace

// Needed to use these types as columns and with QFETCH, and it has to stand outside the unnamed
// namespace. ByteList needs none, as Qt already knows QList<QByteArray>.
Q_DECLARE_METATYPE(Key)
Q_DECLARE_METATYPE(KeysDocs)

// Keys documents walked by the real window at its start, against real minisign keys and
// signatures: what is stored, what is requested, and what the update button says.
class KeysRotationTest : public LauncherWindowTest
{
    Q_OBJECT

private slots:
    void walksKeysDocuments_data();
    void walksKeysDocuments();
    void walksAtMostSixtyFourDocumentsARun();
    void asksBesideTheChecksumFile();
    void closedWindowBetweenDocumentsKeepsStoredKeys();

private:
    const MinisignKey &key(Key which) const { return *m_keys.at(size_t(which)); }
    // Not const, since a document with 17 release keys may add to m_extraKeys.
    QByteArray textOf(const KeysDoc &doc);
    void serveDocument(const KeysDoc &doc);
    // The release of version 2 signed by `signer`; its checksum file.
    QByteArray serveRelease(Key signer);
    // The requests below cles/ in the order they came, repeats included, so retries show up as
    // well.
    QList<QByteArray> keysRequests() const;

    std::array<std::unique_ptr<MinisignKey>, keyCount> m_keys;
    // Filled on first use and then kept: the text of a document is built once to serve it and
    // again to compare it, and both must have the same keys.
    std::vector<std::unique_ptr<MinisignKey>> m_extraKeys;

public:
    KeysRotationTest()
    {
        // Made once for all tests and rows. A key that failed is reported by the isValid() checks
        // at the start of the tests.
        for (auto &made : m_keys)
            made = std::make_unique<MinisignKey>();
    }
};

QByteArray KeysRotationTest::textOf(const KeysDoc &doc)
{
    // The comment line here and the unknown keyword near the end are in all served documents, so
    // each accepted one also shows that they are skipped.
    QByteArray text = "# keys of the test operator\nversion " + QByteArray::number(doc.version) + '\n';
    text += "racine " + key(doc.root).keyLine() + '\n';
    for (const Key release : doc.release)
        text += "cle " + key(release).keyLine() + '\n';
    if (doc.serving == Serving::SeventeenKeys) {
        // Tops the document's own release keys up to 17. One that lists A and B gets 15 more,
        // which is one key over the limit of 16.
        while (m_extraKeys.size() + size_t(doc.release.size()) < 17)
            m_extraKeys.push_back(std::make_unique<MinisignKey>());
        for (size_t i = 0; i + doc.release.size() < 17; ++i)
            text += "cle " + m_extraKeys.at(i)->keyLine() + '\n';
    }
    // Negative days give a midnight already past, so -1 is an expired document at any time of the
    // day.
    if (doc.expireDays != 0) {
        // At midnight, so that the same document has the same bytes all day.
        const QDate day = QDateTime::currentDateTimeUtc().date().addDays(doc.expireDays);
        text += "expire " + day.toString(Qt::ISODate).toLatin1() + "T00:00:00Z\n";
    }
    text += "futur mot inconnu\n";
    // The comment is longer than 64 KiB by itself, whatever the lines above it hold.
    if (doc.serving == Serving::Oversized)
        text += '#' + QByteArray(64 * 1024, '=') + '\n';
    return text;
}

void KeysRotationTest::serveDocument(const KeysDoc &doc)
{
    const QByteArray route = keysFolder + QByteArray::number(doc.name) + ".txt";
    const QByteArray text = textOf(doc);
    TestHttpServer::Route answer;
    answer.body = text;
    answer.contentType = "text/plain";
    if (doc.serving == Serving::ServerError) {
        answer.status = 500;
        answer.fault = TestHttpServer::Fault::Status;
    } else if (doc.serving == Serving::Endless) {
        // 32 MiB stand in for a body without end: 512 times the 64 KiB limit, so a reader that
        // waited for the end would take in far more than it may.
        answer.fault = TestHttpServer::Fault::Chunked;
        answer.body = text + QByteArray(32 << 20, '#');
        answer.trickleChunk = 8 << 10;
    }
    m_server.setRoute(route, answer);
    // The signatures are made over the text and served for faulty documents too. A missing
    // signature is then never the reason for a refusal, and a row can show that it was not even
    // asked for.
    m_server.setFile(route + ".minisig", key(doc.signer).sign(text));
    // Without a rootSigner no route is set, so a request for this signature finds nothing.
    if (doc.rootSigner)
        m_server.setFile(route + ".racine.minisig", key(*doc.rootSigner).sign(text));
}

QByteArray KeysRotationTest::serveRelease(Key signer)
{
    const QList<ServedFile> files = release(2);
    const QByteArray manifest = manifestOf(files);
    // The series number is one above storedSerie, so the release counts as newer than the
    // installed one.
    const QByteArray checksum = checksumOf(storedSerie + 1, inDays(30), manifest, files);
    // What the release key signs is the checksum file, not the manifest. The same bytes are
    // returned so that a test can look for them in maj.sha256.
    serve(m_server, manifest, files, checksum, key(signer).sign(checksum));
    return checksum;
}

QList<QByteArray> KeysRotationTest::keysRequests() const
{
    QList<QByteArray> requests;
    for (const QByteArray &target : m_server.requests()) {
        if (target.startsWith(keysFolder))
            requests.append(target.mid(keysFolder.size()));
    }
    return requests;
}

void KeysRotationTest::walksKeysDocuments_data()
{
    QTest::addColumn<int>("stored"); // the version of maj.cles before the start; 0: none
    QTest::addColumn<KeysDocs>("documents"); // on the server, stored ones included
    QTest::addColumn<Key>("releaseSigner");
    QTest::addColumn<QString>("refusal"); // empty: the update is offered
    QTest::addColumn<int>("storedAfter"); // the version of maj.cles after the check
    QTest::addColumn<ByteList>("requested"); // below cles/, in order
    QTest::addColumn<QByteArray>("englishLine"); // part of the one refusal line

    // The rotation from A to B in three steps: A alone, both during the overlap, then B alone,
    // which revokes A.
    const KeysDoc withA = document(1, Key::Root, { Key::A });
    const KeysDoc overlap = document(2, Key::Root, { Key::A, Key::B });
    const KeysDoc revoked = document(3, Key::Root, { Key::B });
    // The root hands over to a new root: signed by both.
    KeysDoc handOver = document(2, Key::NewRoot, { Key::A });
    // document() made the new root the signer. The signature in .minisig has to come from the root
    // still in force, and the new root proves itself in .racine.minisig.
    handOver.signer = Key::Root;
    handOver.rootSigner = Key::NewRoot;
    const KeysDoc underNewRoot = document(3, Key::NewRoot, { Key::B });
    // Same text as underNewRoot, with the new root as racine, but signed by the root that was
    // replaced.
    KeysDoc underOldRoot = underNewRoot;
    underOldRoot.signer = Key::Root;
    KeysDoc handOverUnproven = handOver;
    handOverUnproven.rootSigner.reset();
    KeysDoc misnamed = document(1, Key::Root, { Key::A });
    // The name stays 1, and the signature covers the text that says 2, so the mismatch is all that
    // is wrong.
    misnamed.version = 2;
    // Document 2, genuine, served again as 3 with its signature.
    KeysDoc replayed = overlap;
    replayed.name = 3;
    // Takes its document by value, so overlap itself stays as the other rows need it.
    const auto served = [](KeysDoc doc, Serving serving) {
        doc.serving = serving;
        return doc;
    };

    // With nothing stored the walk starts at 1.txt; not finding it ends the walk without an error,
    // and maj.pub stays the key for releases.
    QTest::newRow("no documents: maj.pub signs the release")
        << 0 << KeysDocs() << Key::Root << QString() << 0 << ByteList { "1.txt" } << QByteArray();
    QTest::newRow("no documents: a release key is not trusted")
        << 0 << KeysDocs() << Key::A << refusedSignature << 0 << ByteList { "1.txt" }
        << QByteArray("the signature of maj.sha256 is not valid");
    QTest::newRow("document 1 lists A: release by A accepted")
        << 0 << KeysDocs { withA } << Key::A << QString() << 1 << walked(1, 1) << QByteArray();
    // Once a document is in force its cle lines decide, and the root is not among them. The
    // document is stored although the release is refused.
    QTest::newRow("document 1 lists A: release by the root alone refused")
        << 0 << KeysDocs { withA } << Key::Root << refusedSignature << 1 << walked(1, 1)
        << QByteArray("the keys document in force is cles/1.txt");
    // The walk starts one above the stored version; the stored document is not fetched again.
    QTest::newRow("stored document, nothing newer")
        << 1 << KeysDocs { withA } << Key::A << QString() << 1 << ByteList { "2.txt" } << QByteArray();
    QTest::newRow("rotation A to B, overlap: release by A accepted")
        << 1 << KeysDocs { withA, overlap } << Key::A << QString() << 2 << walked(2, 2) << QByteArray();
    QTest::newRow("rotation A to B, overlap: release by B accepted")
        << 1 << KeysDocs { withA, overlap } << Key::B << QString() << 2 << walked(2, 2) << QByteArray();
    // Document 3 is kept despite the refusal, so the revocation of A also holds at the next start.
    QTest::newRow("revocation of A: release by A refused")
        << 2 << KeysDocs { withA, overlap, revoked } << Key::A << refusedSignature << 3 << walked(3, 3)
        << QByteArray("the keys document in force is cles/3.txt");
    QTest::newRow("revocation of A: release by B accepted")
        << 2 << KeysDocs { withA, overlap, revoked } << Key::B << QString() << 3 << walked(3, 3) << QByteArray();
    QTest::newRow("three documents behind, walked in one start")
        << 1 << KeysDocs { withA, overlap, revoked, document(4, Key::Root, { Key::C }) } << Key::C << QString() << 4
        << walked(2, 4) << QByteArray();
    // Document 2 changes the racine, so it is the one whose .racine.minisig is requested. Document
    // 3 needs just the new root's signature.
    QTest::newRow("root rotation, then a document of the new root alone")
        << 0 << KeysDocs { withA, handOver, underNewRoot } << Key::B << QString() << 3
        << ByteList { "1.txt", "1.txt.minisig", "2.txt", "2.txt.minisig", "2.txt.racine.minisig", "3.txt",
               "3.txt.minisig", "4.txt" }
        << QByteArray();
    // Document 2 is stored, so the new root is in force from the start. The release is signed by
    // A, which document 2 lists, so the bad document alone causes the refusal.
    QTest::newRow("after a root rotation, a document signed by the old root refused")
        << 2 << KeysDocs { withA, handOver, underOldRoot } << Key::A << refusedKeys << 2
        << ByteList { "3.txt", "3.txt.minisig" } << QByteArray("keys document cles/3.txt is not valid");
    // The second signature is asked for because the racine changes; as it is not there, document 1
    // stays stored.
    QTest::newRow("new root without its signature refused")
        << 1 << KeysDocs { withA, handOverUnproven } << Key::A << refusedKeys << 1
        << ByteList { "2.txt", "2.txt.minisig", "2.txt.racine.minisig" }
        << QByteArray("without the new root's signature");
    QTest::newRow("version line not matching the name")
        << 0 << KeysDocs { misnamed } << Key::A << refusedKeys << 0 << ByteList { "1.txt", "1.txt.minisig" }
        << QByteArray("its version line says 2");
    QTest::newRow("older document replayed under a newer number")
        << 2 << KeysDocs { withA, overlap, replayed } << Key::A << refusedKeys << 2
        << ByteList { "3.txt", "3.txt.minisig" } << QByteArray("its version line says 2");
    // Asked three times: the first answer and two retries.
    QTest::newRow("next document answers 500")
        << 1 << KeysDocs { withA, served(overlap, Serving::ServerError) } << Key::A << refusedKeys << 1
        << ByteList { "2.txt", "2.txt", "2.txt" } << QByteArray("keys document cles/2.txt could not be fetched");
    // Expiry does not stop the walk or the storing: 3.txt is still asked for and document 2 is
    // kept. The refusal comes after that.
    QTest::newRow("latest document expired")
        << 0 << KeysDocs { withA, document(2, Key::Root, { Key::A }, -1) } << Key::A << refusedExpiredKeys << 2
        << walked(1, 2) << QByteArray("keys document cles/2.txt expired at ");
    // Document 1 is past its date but still leads to document 2. The expiry that counts is that of
    // the last document reached.
    QTest::newRow("an expired document followed by a current one")
        << 0 << KeysDocs { document(1, Key::Root, { Key::A }, -1), overlap } << Key::A << QString() << 2 << walked(1, 2)
        << QByteArray();
    // The size limit ends the fetch, so the signature is not requested even though a valid one is
    // served.
    QTest::newRow("document over 64 KiB")
        << 1 << KeysDocs { withA, served(overlap, Serving::Oversized) } << Key::A << refusedKeys << 1
        << ByteList { "2.txt" } << QByteArray("keys document cles/2.txt could not be fetched");
    // This document arrives whole and is refused on reading it, before its signature is requested.
    // Hence the reason about cle lines rather than about fetching.
    QTest::newRow("document with 17 release keys")
        << 1 << KeysDocs { withA, served(overlap, Serving::SeventeenKeys) } << Key::A << refusedKeys << 1
        << ByteList { "2.txt" } << QByteArray("more than 16 cle lines");
    QTest::newRow("document with an endless body")
        << 1 << KeysDocs { withA, served(overlap, Serving::Endless) } << Key::A << refusedKeys << 1
        << ByteList { "2.txt" } << QByteArray("keys document cles/2.txt could not be fetched");
}

void KeysRotationTest::walksKeysDocuments()
{
    QFETCH(int, stored);
    QFETCH(KeysDocs, documents);
    QFETCH(Key, releaseSigner);
    QFETCH(QString, refusal);
    QFETCH(int, storedAfter);
    QFETCH(ByteList, requested);
    QFETCH(QByteArray, englishLine);
    for (const auto &made : m_keys)
        QVERIFY2(made->isValid(), qPrintable(made->error()));

    GameDirectory game;
    installFirstRelease(game, key(Key::Root).publicKeyFile());
    // Keyed by the name, not the version line: the replayed document is 3 here while its text says
    // 2.
    QHash<int, QByteArray> texts;
    for (const KeysDoc &doc : std::as_const(documents)) {
        serveDocument(doc);
        texts.insert(doc.name, textOf(doc));
    }
    // A document stored by an earlier run is set up as its bare text, without a signature.
    if (stored > 0)
        game.write(QStringLiteral("maj.cles"), texts.value(stored));
    // Read before the launcher starts, to show later that a refused update left the file alone.
    const QByteArray checksumBefore = game.read(QStringLiteral("maj.sha256"));
    const QByteArray checksum = serveRelease(releaseSigner);

    // Has to be in place before the launcher starts, or the refusal line would be missed.
    StderrCapture errors;
    QVERIFY(errors.isCapturing());
    auto launcher = checkedLauncher();
    if (refusal.isEmpty()) {
        QCOMPARE(launcher->boutonMiseAJour->text(), updateAvailable);
        // An offered update has already had its checksum file stored, before any click on the
        // button.
        QCOMPARE(game.read(QStringLiteral("maj.sha256")), checksum);
        QCOMPARE(errors.linesStartingWith("update refused: "), ByteList());
    } else {
        // The failed-check state: the game stays playable, nothing is fetched or kept.
        QCOMPARE(launcher->boutonMiseAJour->text(), refusal);
        QVERIFY(!launcher->boutonMiseAJour->isEnabled());
        QVERIFY(launcher->boutonJouer->isEnabled());
        for (const ServedFile &file : release(2))
            QCOMPARE(m_server.hits(fileRoute(file.name)), 0);
        QCOMPARE(game.read(QStringLiteral("maj.sha256")), checksumBefore);
        const ByteList lines = errors.linesStartingWith("update refused: ");
        // One refusal gives one line, so a second message for the same cause fails here.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(englishLine), lines.first().constData());
    }
    // The whole list is compared, so a request too many, a missing one or another order fails the
    // row.
    QCOMPARE(keysRequests(), requested);
    // With 0 the file must not exist at all; an empty one would fail too.
    if (storedAfter > 0)
        QCOMPARE(game.read(QStringLiteral("maj.cles")), texts.value(storedAfter));
    else
        QVERIFY(!game.exists(QStringLiteral("maj.cles")));
}

// 66 documents each naming the next release key: one start walks 64 and stores the 64th, the
// next start goes on from there.
void KeysRotationTest::walksAtMostSixtyFourDocumentsARun()
{
    for (const auto &made : m_keys)
        QVERIFY2(made->isValid(), qPrintable(made->error()));
    GameDirectory game;
    installFirstRelease(game, key(Key::Root).publicKeyFile());
    QHash<int, QByteArray> texts;
    for (int version = 1; version <= 66; ++version) {
        // Documents 1 to 65 list A and document 66 lists B, so which release is accepted tells how
        // far the walk has come.
        const KeysDoc doc = document(version, Key::Root, { version < 66 ? Key::A : Key::B });
        serveDocument(doc);
        texts.insert(version, textOf(doc));
    }
    // Signed by A, which document 64 lists, so the update is offered although two newer documents
    // are waiting.
    serveRelease(Key::A);
    {
        // The block closes this window before the server is changed for the second start.
        auto launcher = checkedLauncher();
        QCOMPARE(launcher->boutonMiseAJour->text(), updateAvailable);
    }
    // Passing false leaves out 65.txt: the run stops at its limit without asking for the next
    // name.
    QCOMPARE(keysRequests(), walked(1, 64, false));
    QCOMPARE(game.read(QStringLiteral("maj.cles")), texts.value(64));

    // Starts the list of requests afresh. Documents 1 to 64 are not served again, since the stored
    // 64th is enough to go on from.
    m_server.clear();
    for (int version = 65; version <= 66; ++version)
        serveDocument(document(version, Key::Root, { version < 66 ? Key::A : Key::B }));
    // B is listed by document 66 alone, so this release can be accepted only after the walk has
    // reached it.
    serveRelease(Key::B);
    {
        auto launcher = checkedLauncher();
        QCOMPARE(launcher->boutonMiseAJour->text(), updateAvailable);
    }
    // This run ends below the limit, so it does ask for the next name, 67.txt.
    QCOMPARE(keysRequests(), walked(65, 66));
    QCOMPARE(game.read(QStringLiteral("maj.cles")), textOf(document(66, Key::Root, { Key::B })));
}

// The walk does not wait for the checksum file: while that one hangs, the documents are asked
// for and checked.
void KeysRotationTest::asksBesideTheChecksumFile()
{
    for (const auto &made : m_keys)
        QVERIFY2(made->isValid(), qPrintable(made->error()));
    GameDirectory game;
    installFirstRelease(game, key(Key::Root).publicKeyFile());
    serveDocument(document(1, Key::Root, { Key::A }));
    const QByteArray checksum = serveRelease(Key::A);
    TestHttpServer::Route hanging;
    hanging.body = checksum;
    hanging.fault = TestHttpServer::Fault::Stall;
    hanging.dropAfter = 0;
    // Replaces the checksum route set by serveRelease(), so this has to come after it.
    m_server.setRoute(checksumRoute, hanging);

    // Made directly, as the check cannot finish while the checksum file hangs.
    Launcher launcher;
    // 2.txt is asked for once document 1 and its signature have been accepted, so this one request
    // shows that the walk got through a whole document.
    QTRY_VERIFY_WITH_TIMEOUT(m_server.hits(keysFolder + "2.txt") == 1, 10000);
    QCOMPARE(keysRequests(), walked(1, 1));
    QCOMPARE(m_server.hits(checksumRoute), 1);
    // The button still shows the download: the keys alone do not settle the check.
    QCOMPARE(launcher.boutonMiseAJour->text(), QStringLiteral("Téléchargement de la base de données..."));
}

// The window closed while the second of three new documents is on its way: the stored document
// stays the one from before, whole, and the next start walks them all.
void KeysRotationTest::closedWindowBetweenDocumentsKeepsStoredKeys()
{
    for (const auto &made : m_keys)
        QVERIFY2(made->isValid(), qPrintable(made->error()));
    GameDirectory game;
    installFirstRelease(game, key(Key::Root).publicKeyFile());
    // The first is the stored one, the other three are new. C is listed by the last alone.
    const KeysDocs documents { document(1, Key::Root, { Key::A }), document(2, Key::Root, { Key::A, Key::B }),
        document(3, Key::Root, { Key::B }), document(4, Key::Root, { Key::C }) };
    for (const KeysDoc &doc : documents)
        serveDocument(doc);
    game.write(QStringLiteral("maj.cles"), textOf(documents.first()));
    serveRelease(Key::C);
    TestHttpServer::Route hanging;
    hanging.body = textOf(documents.at(2));
    hanging.fault = TestHttpServer::Fault::Stall;
    hanging.dropAfter = 10;
    // Set after the loop above, so that it replaces the good answer for document 3.
    m_server.setRoute(keysFolder + "3.txt", hanging);
    {
        // Leaving the block destroys the window while 3.txt is unanswered. By then document 2 has
        // been accepted, as the walk has moved past it.
        Launcher launcher;
        QTRY_VERIFY_WITH_TIMEOUT(m_server.hits(keysFolder + "3.txt") == 1, 10000);
    }
    // Still document 1 and not 2: documents accepted on the way are not written one by one, so a
    // broken walk leaves the old file.
    QCOMPARE(game.read(QStringLiteral("maj.cles")), textOf(documents.first()));

    // Drops the hanging route and the requests of the first window, so that the list below is that
    // of the second start.
    m_server.clear();
    for (const KeysDoc &doc : documents)
        serveDocument(doc);
    serveRelease(Key::C);
    auto launcher = checkedLauncher();
    QCOMPARE(launcher->boutonMiseAJour->text(), updateAvailable);
    // Document 2 is fetched again, since nothing of the interrupted walk was kept.
    QCOMPARE(keysRequests(), walked(2, 4));
    QCOMPARE(game.read(QStringLiteral("maj.cles")), textOf(documents.last()));
}

LAUNCHER_TEST_MAIN(KeysRotationTest)
#include "KeysRotation_test.moc"
