// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileHash.h"
#include "GameDirectory.h"
#include "Publication.h"
#include "TemporaryName.h"
#include "TestContent.h"
#include "TestHttpServer.h"
#include "TransferFixture.h"
#include "TransferSession.h"
#include "UpdateEngine.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <unistd.h>

using Fault = TestHttpServer::Fault;
using Outcome = UpdateEngine::Outcome;

namespace {

const QByteArray fileName = "Data/grand.pak";
const QByteArray route = fileRoute(fileName);

const QByteArray served = numbered(3 << 20);
const QByteArray changed = numbered(3 << 20, 5);
const QByteArray servedTag = "\"grand-1\"";
const QByteArray changedTag = "\"grand-2\"";

QString temporaryOf(const QByteArray &name)
{
    return TemporaryName::forTarget(QString::fromLatin1(name));
}

} // namespace

// What a run that was killed leaves, and what the next run makes of it: the bytes continued when
// they can be vouched for, fetched again otherwise, and the launcher's own leftovers swept away.
class UpdateResumeTest : public TransferTest
{
    Q_OBJECT

private slots:
    void notesLargeDownloads_data();
    void notesLargeDownloads();
    void continuesWhatAnEarlierRunLeft_data();
    void continuesWhatAnEarlierRunLeft();
    void hashesKeptBytesBesideEventLoop();
    void neverFollowsLinkAtTemporaryName();
    void removesOnlyItsOwnLeftovers();

private:
    Outcome runEngine(const QList<FileToInstall> &files);
};

UpdateEngine::Outcome UpdateResumeTest::runEngine(const QList<FileToInstall> &files)
{
    UpdateEngine engine(&m_session);
    engine.setFilesUrl(m_server.baseUrl() + QString::fromLatin1(filesRoute));
    engine.setInstallRecord(QStringLiteral("maj.conf"), {}, {});
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    UpdateEngine::createDirectories({ "Data/" });
    engine.start(files);
    if (!finished.wait(20000))
        return Outcome::Interrupted;
    return finished.first().first().value<Outcome>();
}

void UpdateResumeTest::notesLargeDownloads_data()
{
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<bool>("checksum");
    QTest::addColumn<QByteArray>("note");

    const QByteArray hex = sha256Of(served).toHex();
    QTest::newRow("validator") << servedTag << false << QByteArray(fileName + "\n3\n\n" + servedTag + '\n');
    QTest::newRow("checksum") << QByteArray() << true << QByteArray(fileName + "\n3\n" + hex + "\n\n");
    QTest::newRow("both") << servedTag << true << QByteArray(fileName + "\n3\n" + hex + '\n' + servedTag + '\n');
    // Nothing could vouch for the bytes at a later run: no note.
    QTest::newRow("neither") << QByteArray() << false << QByteArray();
}

void UpdateResumeTest::notesLargeDownloads()
{
    QFETCH(QByteArray, etag);
    QFETCH(bool, checksum);
    QFETCH(QByteArray, note);

    // The body stops coming after 2 MiB: the note is there while the rest is awaited.
    TestHttpServer::Route stalled;
    stalled.body = served;
    stalled.etag = etag;
    stalled.fault = Fault::Stall;
    stalled.dropAfter = 2 << 20;
    m_server.setRoute(route, stalled);

    GameDirectory game;
    UpdateEngine engine(&m_session);
    engine.setFilesUrl(m_server.baseUrl() + QString::fromLatin1(filesRoute));
    engine.setInstallRecord(QStringLiteral("maj.conf"), {}, {});
    UpdateEngine::createDirectories({ "Data/" });
    QSignalSpy progress(&engine, &UpdateEngine::progress);
    engine.start({ { fileName, 3, checksum ? served.size() : -1, checksum ? sha256Of(served) : QByteArray() } });
    QTRY_VERIFY(!progress.isEmpty() && progress.last().first().toLongLong() == 2 << 20);

    const QString noteName = TemporaryName::noteFor(temporaryOf(fileName));
    QCOMPARE(game.read(noteName), note);
    // A window closed now removes both, as any interrupted download.
    engine.shutDown();
    QVERIFY(!game.exists(noteName));
    QVERIFY(!game.exists(temporaryOf(fileName)));
}

void UpdateResumeTest::continuesWhatAnEarlierRunLeft_data()
{
    QTest::addColumn<QByteArray>("noteVersion");
    QTest::addColumn<QByteArray>("noteValidator");
    QTest::addColumn<bool>("checksum");
    QTest::addColumn<QByteArray>("kept"); // the bytes the earlier run left
    QTest::addColumn<bool>("serverChanged");
    // Where each request asked the body from: "" for the whole body.
    QTest::addColumn<QList<QByteArray>>("ranges");

    const QByteArray start = served.left(1 << 20);
    const QByteArray from = "bytes=" + QByteArray::number(start.size()) + '-';
    QTest::newRow("same version, same ETag")
        << QByteArray("3") << servedTag << false << start << false << QList<QByteArray> { from };
    QTest::newRow("same version, checksum only")
        << QByteArray("3") << QByteArray() << true << start << false << QList<QByteArray> { from };
    QTest::newRow("file changed on the server: whole new file")
        << QByteArray("3") << servedTag << false << start << true << QList<QByteArray> { from };
    QTest::newRow("other version: whole file")
        << QByteArray("2") << servedTag << false << start << false << QList<QByteArray> { QByteArray() };
    QTest::newRow("bytes kept are not the file: checksum starts it over") << QByteArray(
        "3") << servedTag << true << changed.left(1 << 20) << false << QList<QByteArray> { from, QByteArray() };
    QTest::newRow("all bytes kept: the server cannot send more, whole file") << QByteArray(
        "3") << servedTag << false << served << false << QList<QByteArray> { "bytes=3145728-", QByteArray() };
}

void UpdateResumeTest::continuesWhatAnEarlierRunLeft()
{
    QFETCH(QByteArray, noteVersion);
    QFETCH(QByteArray, noteValidator);
    QFETCH(bool, checksum);
    QFETCH(QByteArray, kept);
    QFETCH(bool, serverChanged);
    QFETCH(QList<QByteArray>, ranges);

    const QByteArray body = serverChanged ? changed : served;
    TestHttpServer::Route file;
    file.body = body;
    file.etag = serverChanged ? changedTag : servedTag;
    file.ranges = true;
    m_server.setRoute(route, file);
    QList<QByteArray> asked;
    QObject rowOnly;
    connect(&m_server, &TestHttpServer::requestReceived, &rowOnly,
        [&] { asked.append(m_server.lastRequestHeader("Range")); });

    GameDirectory game;
    QVERIFY(QDir().mkpath(QStringLiteral("Data")));
    const QByteArray hash = checksum ? sha256Of(body) : QByteArray();
    game.write(temporaryOf(fileName), kept);
    game.write(TemporaryName::noteFor(temporaryOf(fileName)),
        fileName + '\n' + noteVersion + '\n' + hash.toHex() + '\n' + noteValidator + '\n');

    const QList<FileToInstall> files { { fileName, 3, checksum ? body.size() : -1, hash } };
    QCOMPARE(runEngine(files), Outcome::Finished);
    QCOMPARE(asked, ranges);
    QVERIFY(game.read(QString::fromLatin1(fileName)) == body);
    QCOMPARE(game.files(), QStringList({ "Data/grand.pak", "configuration.conf", "maj.conf" }));
}

// The start of a large file that an earlier run left is hashed from the disk beside the event
// loop, which never waits for it: the window stays live and other transfers do not stall.
void UpdateResumeTest::hashesKeptBytesBesideEventLoop()
{
    // 512 MiB of zeros in a sparse file, which the server does not hold either: reading and
    // hashing them takes well over the gap allowed below, and no disk.
    constexpr qint64 keptSize = qint64(512) << 20;
    const QByteArray rest = numbered(2 << 20);
    Sha256 whole;
    const QByteArray zeros(1 << 20, '\0');
    for (qint64 hashed = 0; hashed < keptSize; hashed += zeros.size())
        whole.add(zeros);
    whole.add(rest);
    const QByteArray hash = whole.result();
    TestHttpServer::Route file;
    file.body = rest;
    file.zeroPrefix = keptSize;
    file.ranges = true;
    m_server.setRoute(route, file);

    GameDirectory game;
    QVERIFY(QDir().mkpath(QStringLiteral("Data")));
    QFile kept(temporaryOf(fileName));
    QVERIFY(kept.open(QIODevice::WriteOnly) && kept.resize(keptSize));
    kept.close();
    game.write(TemporaryName::noteFor(temporaryOf(fileName)), fileName + "\n3\n" + hash.toHex() + "\n\n");

    UpdateEngine engine(&m_session);
    engine.setFilesUrl(m_server.baseUrl() + QString::fromLatin1(filesRoute));
    engine.setInstallRecord(QStringLiteral("maj.conf"), {}, {});
    UpdateEngine::createDirectories({ "Data/" });
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    // A timer of 10 ms keeps firing from the start until the file is in place (the record's
    // flush at the end of the update is not this test's matter).
    QTimer tick;
    tick.setInterval(10);
    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    const auto tock = [&] { longestGapMs = qMax(longestGapMs, sinceTick.restart()); };
    connect(&tick, &QTimer::timeout, &tick, tock);
    connect(&engine, &UpdateEngine::fileEnded, &tick, [&] {
        tock();
        tick.stop();
    });
    sinceTick.start();
    tick.start();
    engine.start({ { fileName, 3, keptSize + rest.size(), hash } });
    QVERIFY(finished.wait(30000));

    QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Finished);
    QCOMPARE(m_server.hits(route), 1);
    QCOMPARE(m_server.lastRequestHeader("Range"), "bytes=" + QByteArray::number(keptSize) + '-');
    QVERIFY2(longestGapMs < 200, QByteArray::number(longestGapMs).constData());
    QFile installed(QString::fromLatin1(fileName));
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QCOMPARE(installed.size(), keptSize + rest.size());
    QVERIFY(installed.seek(keptSize));
    QVERIFY(installed.readAll() == rest);
}

void UpdateResumeTest::neverFollowsLinkAtTemporaryName()
{
    m_server.setFile(route, served);
    GameDirectory game;
    QVERIFY(QDir().mkpath(QStringLiteral("Data")));
    game.write(QStringLiteral("../precieux"), "à garder");
    QVERIFY(QFile::link(game.filePath(QStringLiteral("../precieux")), temporaryOf(fileName)));
    game.write(TemporaryName::noteFor(temporaryOf(fileName)), fileName + "\n3\n\n" + servedTag + '\n');

    QCOMPARE(runEngine({ { fileName, 3, -1, {} } }), Outcome::Finished);
    QCOMPARE(m_server.lastRequestHeader("Range"), QByteArray());
    QVERIFY(game.read(QString::fromLatin1(fileName)) == served);
    QCOMPARE(game.read(QStringLiteral("../precieux")), QByteArray("à garder"));
}

void UpdateResumeTest::removesOnlyItsOwnLeftovers()
{
    GameDirectory game;
    QVERIFY(QDir().mkpath(QStringLiteral("Data/Cartes")));
    QVERIFY(QDir().mkpath(QStringLiteral("Autre")));
    const QStringList fetchedNow { temporaryOf("Data/a.pak"), TemporaryName::noteFor(temporaryOf("Data/a.pak")) };
    const QStringList leftovers {
        temporaryOf("Data/b.pak"), // its file is current now
        TemporaryName::noteFor(temporaryOf("Data/b.pak")),
        TemporaryName::forTarget(QStringLiteral("Data/a.pak"), 2), // a second copy is never continued
        temporaryOf("racine.txt"),
        temporaryOf("Data/Cartes/c.map"),
    };
    const QStringList others {
        QStringLiteral("Data/.maj-zz.part"), // not the launcher's naming
        QStringLiteral("Data/notes.part"), QStringLiteral("Data/.maj-0123456789abcdef.partial"),
        QStringLiteral("Data/.MAJ-0123456789ABCDEF.PART"), // passed over in a manifest, never written by it
        temporaryOf("Autre/d.pak"), // a directory the manifest does not name
    };
    for (const QString &name : fetchedNow + leftovers + others)
        game.write(name, "octets");
    // A link planted at a leftover's name goes; what it leads to stays.
    game.write(QStringLiteral("../cible"), "à garder");
    const QString planted = temporaryOf("Data/e.pak");
    QVERIFY(QFile::link(game.filePath(QStringLiteral("../cible")), planted));

    UpdateEngine::removeLeftovers(
        { "Data/a.pak", "Data/b.pak", "racine.txt", "Data/Cartes/c.map", "Data/e.pak", "../x" },
        { { "Data/a.pak", 2, -1, {} } });

    for (const QString &name : fetchedNow + others)
        QVERIFY2(game.exists(name), qPrintable(name));
    for (const QString &name : leftovers)
        QVERIFY2(!game.exists(name), qPrintable(name));
    QVERIFY(!QFileInfo(game.filePath(planted)).isSymLink());
    QCOMPARE(game.read(QStringLiteral("../cible")), QByteArray("à garder"));
}

QTEST_GUILESS_MAIN(UpdateResumeTest)
#include "UpdateResume_test.moc"
