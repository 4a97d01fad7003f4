// SPDX-License-Identifier: GPL-3.0-or-later
// An origin and one hostile mirror, each an in-process server on loopback, against the real
// engine: whatever the mirror serves (crafted indexes, chunks of other content, short or long
// bodies, a stall, errors), a file in place is exactly its signed bytes, or the older copy stays
// untouched and on record as before; the origin is never banned and still serves afterwards.
#include "ChunkFrame.h"
#include "ChunkedContent.h"
#include "GameDirectory.h"
#include "HttpTransfer.h"
#include "Publication.h"
#include "RecordFormat.h"
#include "TemporaryName.h"
#include "TestContent.h"
#include "TestHttpServer.h"
#include "TransferSession.h"
#include "UpdateEngine.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <zstd.h>

#include <functional>
#include <memory>

using Fault = TestHttpServer::Fault;
using Outcome = UpdateEngine::Outcome;
using Route = TestHttpServer::Route;

namespace {

const QByteArray packName = "Data/pack.dat";
const QByteArray otherName = "lisezmoi.txt"; // small, never built from chunks
const QByteArray laterName = "encore.dat"; // asked for after the update, of the same hosts

// What the attack is played on: an older copy of the pack, installed, and its new version.
struct Release
{
    QByteArray olderPack;
    QByteArray pack;
    QByteArray other = numbered(30000, 3);
    QByteArray olderOther = numbered(30000, 4);
    bool otherSigned = true;
};

// Release with 300,000 bytes changed in the middle of a 3 MiB pack: a few chunks to fetch.
Release changedPack(quint32 seed)
{
    Release release;
    release.olderPack = randomBytes(3 << 20, seed);
    release.pack = release.olderPack;
    release.pack.replace(release.pack.size() / 2, 300000, randomBytes(300000, seed + 1));
    return release;
}

// The positions of `index` whose chunks the older copy lacks.
QList<qsizetype> fetchedPositions(const ChunkIndex &index, const QByteArray &older)
{
    QSet<ChunkId> held;
    for (const ChunkIndex::Chunk &chunk : indexOf(older).chunks)
        held.insert(chunk.id);
    QList<qsizetype> fetched;
    for (qsizetype i = 0; i < index.chunks.size(); ++i) {
        if (!held.contains(index.chunks.at(i).id))
            fetched.append(i);
    }
    return fetched;
}

// Offers the chunks of `content` as its index cuts them.
void serveChunks(TestHttpServer &server, const QByteArray &content, const ChunkIndex &index)
{
    for (qsizetype i = 0; i < index.chunks.size(); ++i)
        server.setFile(
            chunkRoute(index.chunks.at(i).id), compressChunk(content.mid(index.chunkOffset(i), index.chunkSize(i))));
}

Route faulty(Fault fault, const QByteArray &body, int status = 200)
{
    Route route;
    route.fault = fault;
    route.body = body;
    route.status = status;
    return route;
}

// One row of the table: what the mirror serves (and what the origin leaves out), given the
// release, which it may change first.
using Attack = std::function<void(Release &, TestHttpServer &origin, TestHttpServer &mirror)>;

struct Expected
{
    Outcome outcome;
    bool otherInPlace; // the small file after the pack is in place and on record
};

} // namespace

Q_DECLARE_METATYPE(Attack)

class HostileMirrorTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void installsOnlySignedBytes_data();
    void installsOnlySignedBytes();
    void chunkMemoryStaysBounded();

private:
    QString filesUrl(const TestHttpServer &server) const { return server.baseUrl() + QString::fromLatin1(filesRoute); }
    // The origin's file that no mirror has, fetched as any mirrorable file is.
    bool originStillServes();

    TestHttpServer m_origin;
    TestHttpServer m_mirror;
    std::unique_ptr<TransferSession> m_session;
};

void HostileMirrorTest::initTestCase()
{
    QVERIFY(m_origin.listen());
    QVERIFY(m_mirror.listen());
}

void HostileMirrorTest::init()
{
    m_origin.clear();
    m_mirror.clear();
    // A run of its own for each row: what a host earned in one row does not carry over. The
    // transfers of the last row that wait for deletion go first: the session outlives them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_session = std::make_unique<TransferSession>();
    m_session->setFirstRetryDelayMs(5);
    m_session->setStallTimeoutMs(1000);
    m_session->setMirrors(m_origin.baseUrl(), { m_mirror.baseUrl() });
}

bool HostileMirrorTest::originStillServes()
{
    const QByteArray later = numbered(20000, 9);
    m_origin.setFile(fileRoute(laterName), later);
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer transfer(m_session.get());
    transfer.setFailOnHttpError(true);
    transfer.setMirrorable(true);
    transfer.setExpectedContent(later.size(), sha256Of(later));
    QSignalSpy done(&transfer, &HttpTransfer::done);
    transfer.get(filesUrl(m_origin) + QString::fromLatin1(laterName), &body);
    return done.wait(20000) && !done.first().first().toBool() && body.data() == later;
}

void HostileMirrorTest::installsOnlySignedBytes_data()
{
    QTest::addColumn<Attack>("attack");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<bool>("otherInPlace");

    // The origin serves the game files whole and no chunk store: indexes and chunks come from the
    // mirror alone unless a row says otherwise.
    QTest::newRow("longer file: a 1-byte last position naming a genuine chunk") << Attack(
        [](Release &release, TestHttpServer &, TestHttpServer &mirror) {
            // The last byte of the pack starts one of the chunks to fetch, so that the first
            // bytes of a file written too long hash right.
            ChunkIndex index = indexOf(release.pack);
            const qsizetype named = fetchedPositions(index, release.olderPack).constFirst();
            release.pack[index.chunkOffset(named)] = release.pack.at(release.pack.size() - 1);
            index = indexOf(release.pack);
            serveChunks(mirror, release.pack, index);
            mirror.setFile(fileRoute(packName), release.pack);
            ChunkIndex crafted = index;
            crafted.parameters.maximum = ChunkIndex::largestChunk;
            crafted.chunks.last().end -= 1;
            crafted.chunks.append({ release.pack.size(), index.chunks.at(named).id });
            mirror.setFile(indexRoute(release.pack), crafted.serialize());
        }) << int(Outcome::Finished) << true;

    QTest::newRow("unsigned file: the origin fails it, the mirror offers other bytes") << Attack(
        [](Release &release, TestHttpServer &origin, TestHttpServer &mirror) {
            release.otherSigned = false;
            origin.setRoute(fileRoute(otherName), faulty(Fault::Status, "busy", 503));
            mirror.setFile(fileRoute(otherName), tampered(release.other));
        }) << int(Outcome::Failed) << false;

    QTest::newRow("one id at two sizes") << Attack([](Release &release, TestHttpServer &, TestHttpServer &mirror) {
        const ChunkIndex index = indexOf(release.pack);
        serveChunks(mirror, release.pack, index);
        ChunkIndex crafted = index;
        const QList<qsizetype> fetched = fetchedPositions(index, release.olderPack);
        crafted.chunks[fetched.at(1)].id = index.chunks.at(fetched.at(0)).id;
        mirror.setFile(indexRoute(release.pack), crafted.serialize());
    }) << int(Outcome::Finished) << true;

    QTest::newRow("positions past the older copy") << Attack(
        [](Release &release, TestHttpServer &, TestHttpServer &mirror) {
            // Grown by 1,000 bytes at its end; the index says the older copy's last chunk
            // covers them: its bytes would be copied from beyond the older copy's end.
            release.pack = release.olderPack + randomBytes(1000, 77);
            const ChunkIndex older = indexOf(release.olderPack);
            serveChunks(mirror, release.olderPack, older);
            ChunkIndex crafted = older;
            crafted.parameters.maximum = ChunkIndex::largestChunk;
            crafted.chunks.last().end = release.pack.size();
            mirror.setFile(indexRoute(release.pack), crafted.serialize());
        }) << int(Outcome::Finished) << true;

    QTest::newRow("chunk maximum above the client's bound") << Attack(
        [](Release &release, TestHttpServer &, TestHttpServer &mirror) {
            const ChunkIndex index = indexOf(release.pack);
            serveChunks(mirror, release.pack, index);
            ChunkIndex crafted = index;
            crafted.parameters.maximum = ChunkerParameters::largestMaximum;
            mirror.setFile(indexRoute(release.pack), crafted.serialize());
        }) << int(Outcome::Finished) << true;

    QTest::newRow("chunks of other content") << Attack([](Release &release, TestHttpServer &, TestHttpServer &mirror) {
        const ChunkIndex index = indexOf(release.pack);
        mirror.setFile(indexRoute(release.pack), index.serialize());
        // Each chunk's name serves the next chunk's bytes, and a frame of other bytes of
        // the right size.
        for (qsizetype i = 0; i < index.chunks.size(); ++i) {
            const qsizetype next = (i + 1) % index.chunks.size();
            mirror.setFile(chunkRoute(index.chunks.at(i).id),
                i % 2 ? compressChunk(release.pack.mid(index.chunkOffset(next), index.chunkSize(next)))
                      : compressChunk(randomBytes(index.chunkSize(i), 78)));
        }
        mirror.setFile(fileRoute(packName), tampered(release.pack));
    }) << int(Outcome::Finished) << true;

    QTest::newRow("short bodies") << Attack([](Release &release, TestHttpServer &, TestHttpServer &mirror) {
        const ChunkIndex index = indexOf(release.pack);
        mirror.setFile(indexRoute(release.pack), index.serialize());
        for (qsizetype i = 0; i < index.chunks.size(); ++i)
            mirror.setRoute(chunkRoute(index.chunks.at(i).id),
                faulty(Fault::ShortBody, compressChunk(release.pack.mid(index.chunkOffset(i), index.chunkSize(i)))));
        mirror.setRoute(fileRoute(packName), faulty(Fault::ShortBody, release.pack));
        mirror.setRoute(fileRoute(otherName), faulty(Fault::ShortBody, release.other));
    }) << int(Outcome::Finished) << true;

    QTest::newRow("long bodies") << Attack([](Release &release, TestHttpServer &, TestHttpServer &mirror) {
        const ChunkIndex index = indexOf(release.pack);
        mirror.setFile(indexRoute(release.pack), index.serialize() + QByteArray(40, '\0'));
        for (qsizetype i = 0; i < index.chunks.size(); ++i)
            mirror.setFile(chunkRoute(index.chunks.at(i).id),
                compressChunk(release.pack.mid(index.chunkOffset(i), index.chunkSize(i))) + "plus");
        mirror.setFile(fileRoute(packName), release.pack + "plus");
        mirror.setFile(fileRoute(otherName), release.other + "plus");
    }) << int(Outcome::Finished) << true;

    QTest::newRow("a stall") << Attack([](Release &release, TestHttpServer &, TestHttpServer &mirror) {
        const ChunkIndex index = indexOf(release.pack);
        Route stalled = faulty(Fault::Stall, index.serialize());
        stalled.dropAfter = 100;
        mirror.setRoute(indexRoute(release.pack), stalled);
        stalled.body = release.pack;
        mirror.setRoute(fileRoute(packName), stalled);
        stalled.body = release.other;
        mirror.setRoute(fileRoute(otherName), stalled);
    }) << int(Outcome::Finished)
                             << true;

    QTest::newRow("503 for everything but the index") << Attack(
        [](Release &release, TestHttpServer &, TestHttpServer &mirror) {
            const ChunkIndex index = indexOf(release.pack);
            mirror.setFile(indexRoute(release.pack), index.serialize());
            for (qsizetype i = 0; i < index.chunks.size(); ++i)
                mirror.setRoute(chunkRoute(index.chunks.at(i).id), faulty(Fault::Status, "busy", 503));
            mirror.setRoute(fileRoute(packName), faulty(Fault::Status, "busy", 503));
            mirror.setRoute(fileRoute(otherName), faulty(Fault::Status, "busy", 503));
        }) << int(Outcome::Finished) << true;

    QTest::newRow("an index that lies about a chunk the origin serves") << Attack(
        [](Release &release, TestHttpServer &origin, TestHttpServer &mirror) {
            // The origin has the genuine chunks and no index; the mirror has an index whose
            // sizes for two fetched chunks are off by 1,000 bytes, and no chunk.
            const ChunkIndex index = indexOf(release.pack);
            serveChunks(origin, release.pack, index);
            ChunkIndex crafted = index;
            crafted.chunks[fetchedPositions(index, release.olderPack).constFirst()].end += 1000;
            mirror.setFile(indexRoute(release.pack), crafted.serialize());
            // The next file, which no mirror has, must still come from the origin.
            mirror.removeRoute(fileRoute(otherName));
        }) << int(Outcome::Finished) << true;
}

void HostileMirrorTest::installsOnlySignedBytes()
{
    QFETCH(Attack, attack);
    QFETCH(int, outcome);
    QFETCH(bool, otherInPlace);

    Release release = changedPack(40);
    attack(release, m_origin, m_mirror);
    // The origin serves the game files, whole and genuine.
    m_origin.setFile(fileRoute(packName), release.pack);
    if (release.otherSigned)
        m_origin.setFile(fileRoute(otherName), release.other);

    GameDirectory game;
    UpdateEngine::createDirectories({ packName, otherName });
    game.write(QString::fromLatin1(packName), release.olderPack);
    game.write(QString::fromLatin1(otherName), release.olderOther);
    const QByteArray olderRecord = RecordFormat::formatInstallRecord({ packName, otherName }, { 1, 1 });
    game.write(QStringLiteral("maj.conf"), olderRecord);

    UpdateEngine engine(m_session.get());
    engine.setFilesUrl(filesUrl(m_origin));
    engine.setChunkStoreUrl(m_origin.baseUrl() + QString::fromLatin1(storeRoute));
    engine.setInstallRecord(QStringLiteral("maj.conf"), { packName, otherName }, { 1, 1 });
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    FileToInstall other { otherName, 2, -1, {} };
    if (release.otherSigned) {
        other.size = release.other.size();
        other.sha256 = sha256Of(release.other);
    }
    engine.start({ { packName, 2, release.pack.size(), sha256Of(release.pack) }, other });
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.first().first().value<Outcome>(), Outcome(outcome));

    // The pack is exactly its signed bytes, and on record.
    QCOMPARE(game.read(QString::fromLatin1(packName)).size(), release.pack.size());
    QVERIFY(game.read(QString::fromLatin1(packName)) == release.pack);
    // The next file: exactly its bytes and on record, or its older copy untouched and on record
    // as before.
    QVERIFY(game.read(QString::fromLatin1(otherName)) == (otherInPlace ? release.other : release.olderOther));
    QCOMPARE(game.read(QStringLiteral("maj.conf")),
        RecordFormat::formatInstallRecord({ packName, otherName }, { 2, otherInPlace ? 2 : 1 }));
    for (const QByteArray &name : { packName, otherName })
        QVERIFY(!game.exists(TemporaryName::forTarget(QString::fromLatin1(name))));
    QVERIFY(originStillServes());
}

// However many files are built from chunks at once and however the hosts hold their bodies back,
// the chunk bodies under way fit the engine's budget for them.
void HostileMirrorTest::chunkMemoryStaysBounded()
{
    constexpr int files = 3;
    constexpr qint64 budget = 512 << 10;
    GameDirectory game;
    QList<FileToInstall> toInstall;
    QHash<QByteArray, qint64> largestBody; // chunk route → the most its body may be
    QList<QByteArray> names;
    for (int file = 0; file < files; ++file) {
        const QByteArray name = "Data/pack" + QByteArray::number(file);
        Release release = changedPack(50 + 2 * file);
        const ChunkIndex index = indexOf(release.pack);
        m_origin.setFile(fileRoute(name), release.pack);
        m_mirror.setFile(indexRoute(release.pack), index.serialize());
        // Both hosts send most of every chunk body, then nothing: each body is held until the
        // engine gives up on it.
        for (qsizetype i = 0; i < index.chunks.size(); ++i) {
            const QByteArray frame = compressChunk(release.pack.mid(index.chunkOffset(i), index.chunkSize(i)));
            Route stalled = faulty(Fault::Stall, frame);
            stalled.dropAfter = frame.size() - 1;
            m_origin.setRoute(chunkRoute(index.chunks.at(i).id), stalled);
            m_mirror.setRoute(chunkRoute(index.chunks.at(i).id), stalled);
            largestBody.insert(
                chunkRoute(index.chunks.at(i).id), qint64(ZSTD_COMPRESSBOUND(size_t(index.chunkSize(i)))));
        }
        UpdateEngine::createDirectories({ name });
        game.write(QString::fromLatin1(name), release.olderPack);
        toInstall.append({ name, 2, release.pack.size(), sha256Of(release.pack) });
        names.append(name);
    }

    // Until a chunk is asked for again (its first body stalled), every chunk asked for is a body
    // held at once. Then the chunks are gone from both hosts, and the files come whole.
    QSet<QByteArray> asked;
    qint64 heldAtOnce = -1;
    const auto onRequest = [&](const QByteArray &target) {
        if (heldAtOnce >= 0 || !largestBody.contains(target))
            return;
        if (!asked.contains(target)) {
            asked.insert(target);
            return;
        }
        heldAtOnce = 0;
        for (const QByteArray &route : std::as_const(asked))
            heldAtOnce += largestBody.value(route);
        for (auto it = largestBody.cbegin(); it != largestBody.cend(); ++it) {
            m_origin.removeRoute(it.key());
            m_mirror.removeRoute(it.key());
        }
    };
    connect(&m_origin, &TestHttpServer::requestReceived, this, onRequest);
    connect(&m_mirror, &TestHttpServer::requestReceived, this, onRequest);
    m_session->setStallTimeoutMs(500);
    UpdateEngine engine(m_session.get());
    engine.setChunkMemory(budget);
    engine.setFilesUrl(filesUrl(m_origin));
    engine.setChunkStoreUrl(m_origin.baseUrl() + QString::fromLatin1(storeRoute));
    engine.setInstallRecord(QStringLiteral("maj.conf"), names, { 1, 1, 1 });
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    engine.start(toInstall);
    QVERIFY(finished.wait(60000));
    m_origin.disconnect(this);
    m_mirror.disconnect(this);
    QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Finished);
    QVERIFY(heldAtOnce > 0);
    QVERIFY2(heldAtOnce <= budget, QByteArray::number(heldAtOnce).constData());
}

QTEST_GUILESS_MAIN(HostileMirrorTest)
#include "HostileMirror_test.moc"
