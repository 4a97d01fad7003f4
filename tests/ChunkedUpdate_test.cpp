// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChunkFrame.h"
#include "ChunkIndex.h"
#include "ChunkLayout.h"
#include "ChunkedContent.h"
#include "GameDirectory.h"
#include "Publication.h"
#include "RecordFormat.h"
#include "TemporaryName.h"
#include "TestContent.h"
#include "TestHttpServer.h"
#include "TransferFixture.h"
#include "UpdateEngine.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using Fault = TestHttpServer::Fault;
using Outcome = UpdateEngine::Outcome;

namespace {

// The same relative path is the installed file's name, its route on the server and its entry in
// the install record.
const QByteArray fileName = "Data/pack.dat";

// The same size and bytes but for 50,000 others in the middle.
QByteArray otherContentThan(QByteArray content)
{
    // The parameter is a copy, so the caller's bytes stay as they were. The content must reach at
    // least 50,000 bytes past its middle for the size to be kept; the 3 MiB used here do.
    return content.replace(content.size() / 2, 50000, randomBytes(50000, 99));
}

// publish() applies NoIndex, IndexRefused and IndexOfOtherContent. The three Chunk values are
// applied afterwards by fallsBackToWholeFile(), which knows the older copy and so which chunks
// will be asked for.
enum class Tamper { None, NoIndex, IndexRefused, ChunkMissing, ChunkBomb, ChunkOtherBytes, IndexOfOtherContent };

} // namespace

// A changed large file built from the chunks its older copy lacks, and the whole file fetched
// whenever that cannot be done.
class ChunkedUpdateTest : public TransferTest
{
    Q_OBJECT

private slots:
    // Qt Test runs the slot below once for each row that its _data partner adds.
    void fetchesOnlyMissingChunks_data();
    void fetchesOnlyMissingChunks();
    void fallsBackToWholeFile_data();
    void fallsBackToWholeFile();
    void continuesWhatAKilledRunLeft();
    void updatesFromStoreCasyncMade();
    void abortLeavesInstalledCopy();
    void abortAtTheEnd_data();
    void abortAtTheEnd();

private:
    // Serves `content` whole and as chunks; returns its index.
    ChunkIndex publish(const QByteArray &content, Tamper tamper = Tamper::None);
    // A test that needs to watch signals or call abort() passes its own engine; otherwise one is
    // made for the call.
    Outcome runEngine(const QByteArray &content, UpdateEngine *engine = nullptr);
    // Bytes of chunk and index bodies the server was asked for.
    qint64 chunkBytesServed(const ChunkIndex &index) const;

    // Filled by publish() with compressed sizes, since those are what travels, and read by
    // chunkBytesServed().
    QHash<QByteArray, qint64> m_chunkSizes; // route → body size
};

ChunkIndex ChunkedUpdateTest::publish(const QByteArray &content, Tamper tamper)
{
    // Drops the sizes of an earlier publish(), which would otherwise be counted with the new ones.
    m_chunkSizes.clear();
    // The whole file is served correctly whatever the tamper, so that falling back to it can
    // succeed.
    m_server.setFile(fileRoute(fileName), content);
    ChunkIndex index = indexOf(content);
    QByteArray indexBytes = index.serialize();
    switch (tamper) {
    case Tamper::IndexRefused:
        // One byte short, the index has no complete tail and ChunkIndex::parse() refuses it.
        indexBytes.chop(1);
        break;
    case Tamper::IndexOfOtherContent:
        // Chunks that are all whole and true, of the same bytes but for another change in the
        // middle: most are reused, and only the whole file's hash tells.
        index = indexOf(otherContentThan(content));
        indexBytes = index.serialize();
        break;
    default:
        break;
    }
    // The index goes under the route of the true content even when it describes the other one,
    // because the engine looks it up by the hash of the file it wants.
    if (tamper != Tamper::NoIndex)
        m_server.setFile(indexRoute(content), indexBytes);
    // Chunks must be cut from the content that the index describes; cut from the other, they would
    // not match their ids, and the test would fail on a chunk before reaching the final hash.
    const QByteArray source = tamper == Tamper::IndexOfOtherContent ? otherContentThan(content) : content;
    for (qsizetype i = 0; i < index.chunks.size(); ++i) {
        const QByteArray route = chunkRoute(index.chunks.at(i).id);
        // Offset and size come from the index, so chunk i here is exactly the piece that its id
        // names.
        QByteArray frame = compressChunk(source.mid(index.chunkOffset(i), index.chunkSize(i)));
        m_chunkSizes.insert(route, frame.size());
        m_server.setFile(route, frame);
    }
    return index;
}

qint64 ChunkedUpdateTest::chunkBytesServed(const ChunkIndex &index) const
{
    Q_UNUSED(index);
    // Adds up the bodies behind the requests received. A route that is not a chunk's, such as the
    // whole file's, is not in the hash and counts as 0; a chunk asked for twice counts twice.
    qint64 bytes = 0;
    for (const QByteArray &target : m_server.requests())
        bytes += m_chunkSizes.value(target);
    return bytes;
}

UpdateEngine::Outcome ChunkedUpdateTest::runEngine(const QByteArray &content, UpdateEngine *given)
{
    // The local engine is constructed even when one was given, and is then left idle; everything
    // below goes through the reference.
    UpdateEngine local(&m_session);
    UpdateEngine &engine = given ? *given : local;
    engine.setFilesUrl(m_server.baseUrl() + QString::fromLatin1(filesRoute));
    engine.setChunkStoreUrl(m_server.baseUrl() + QString::fromLatin1(storeRoute));
    // Records version 1 as installed, while start() asks for version 2. A test can therefore tell
    // from maj.conf whether the update was recorded.
    engine.setInstallRecord(QStringLiteral("maj.conf"), { fileName }, { 1 });
    // The spy is connected before start(), so that the signal cannot be missed.
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    UpdateEngine::createDirectories({ fileName });
    engine.start({ { fileName, 2, content.size(), sha256Of(content) } });
    // A run that gives no result within 30 seconds is reported as Interrupted, which fails the
    // tests that expect Finished.
    if (!finished.wait(30000))
        return Outcome::Interrupted;
    return finished.first().first().value<Outcome>();
}

void ChunkedUpdateTest::fetchesOnlyMissingChunks_data()
{
    QTest::addColumn<QByteArray>("older");
    QTest::addColumn<QByteArray>("newer");
    QTest::addColumn<qint64>("mostFetched"); // compressed chunk bytes, at most

    const QByteArray older = randomBytes(6 << 20, 1);
    const qint64 middle = older.size() / 2;
    // A change costs the chunks it touches and their neighbours: a few maximum-sized chunks.
    const qint64 fewChunks = 4 * ChunkerParameters().maximum;
    QByteArray overwritten = older;
    overwritten.replace(middle, 100000, randomBytes(100000, 2));
    QTest::newRow("overwrite") << older << overwritten << fewChunks;
    // Everything behind the insertion moves by 300,000 bytes. The limit holds only if chunks are
    // found again at another offset than the one they had.
    QTest::newRow("insertion") << older << QByteArray(older).insert(middle, randomBytes(300000, 3))
                               << fewChunks + 300000;
    QTest::newRow("deletion") << older << QByteArray(older).remove(middle, 300000) << fewChunks;
    // Takes off the end, so the chunk that held the cut becomes a shorter one that the older copy
    // lacks.
    QTest::newRow("truncation") << older << older.left(older.size() - 1500000) << fewChunks;
    QTest::newRow("append") << older << older + randomBytes(200000, 4) << fewChunks + 200000;
    // A limit of zero: every chunk must come from the installed copy, though the version still
    // goes from 1 to 2.
    QTest::newRow("unchanged bytes, new version") << older << older << qint64(0);
}

void ChunkedUpdateTest::fetchesOnlyMissingChunks()
{
    QFETCH(QByteArray, older);
    QFETCH(QByteArray, newer);
    QFETCH(qint64, mostFetched);

    GameDirectory game;
    UpdateEngine::createDirectories({ fileName });
    game.write(QString::fromLatin1(fileName), older);
    const ChunkIndex index = publish(newer);

    // Made here and not in runEngine(), so that the progress spy is connected before the update
    // starts.
    UpdateEngine engine(&m_session);
    QSignalSpy progress(&engine, &UpdateEngine::progress);
    QCOMPARE(runEngine(newer, &engine), Outcome::Finished);
    QCOMPARE(game.read(QString::fromLatin1(fileName)), newer);
    // Without this check a silent fall back to the whole file would pass the comparison above.
    QCOMPARE(m_server.hits(fileRoute(fileName)), 0);
    QCOMPARE(m_server.hits(indexRoute(newer)), 1);
    QVERIFY2(chunkBytesServed(index) <= mostFetched, QByteArray::number(chunkBytesServed(index)).constData());
    // The file's bar ends full: the bytes produced, copied or fetched, are the file's.
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last().at(0).toLongLong(), qint64(newer.size()));
    // The record must have moved on from the version 1 that runEngine() declared.
    QCOMPARE(game.read(QStringLiteral("maj.conf")), RecordFormat::formatInstallRecord({ fileName }, { 2 }));
    QVERIFY(!game.exists(TemporaryName::forTarget(QString::fromLatin1(fileName))));
}

void ChunkedUpdateTest::fallsBackToWholeFile_data()
{
    // The Tamper value travels as an int and is cast back in the test.
    QTest::addColumn<int>("tamper");
    QTest::addColumn<bool>("unrelatedOlder");
    QTest::addColumn<QString>("reason"); // what the reason told says

    QTest::newRow("no index") << int(Tamper::NoIndex) << false << QStringLiteral("no index: ");
    QTest::newRow("index refused") << int(Tamper::IndexRefused) << false << QStringLiteral("index refused: ");
    QTest::newRow("chunk missing") << int(Tamper::ChunkMissing) << false << QStringLiteral("could not be fetched");
    QTest::newRow("chunk bomb") << int(Tamper::ChunkBomb) << false << QStringLiteral("is not what its name says");
    QTest::newRow("chunk of other bytes")
        << int(Tamper::ChunkOtherBytes) << false << QStringLiteral("is not what its name says: other bytes");
    QTest::newRow("hash differs at the end")
        << int(Tamper::IndexOfOtherContent) << false << QStringLiteral("another SHA-256");
    // Nothing in common: chunks would cost more than the file.
    QTest::newRow("too little to reuse") << int(Tamper::None) << true << QStringLiteral("bytes would be fetched");
}

// Whatever is wrong with the chunks, the update must still finish with the right bytes, after one
// fetch of the whole file and one signal that says why.
void ChunkedUpdateTest::fallsBackToWholeFile()
{
    QFETCH(int, tamper);
    QFETCH(bool, unrelatedOlder);
    QFETCH(QString, reason);

    // Seed 5 is also the newer content's, so the two share all but the 50,000 bytes replaced
    // below. Seed 6 gives unrelated bytes with no chunk to reuse.
    const QByteArray older = randomBytes(3 << 20, unrelatedOlder ? 6 : 5);
    QByteArray newer = randomBytes(3 << 20, 5);
    newer.replace(newer.size() / 2, 50000, randomBytes(50000, 7));
    GameDirectory game;
    UpdateEngine::createDirectories({ fileName });
    game.write(QString::fromLatin1(fileName), older);
    const ChunkIndex index = publish(newer, Tamper(tamper));

    // The chunk that carries the change, spoiled.
    const ChunkIndex olderIndex = indexOf(older);
    // Looks for the chunks whose id the older copy does not have. Only those are fetched, so
    // spoiling one that is already held would go unnoticed.
    for (qsizetype i = 0; i < index.chunks.size(); ++i) {
        const ChunkId &id = index.chunks.at(i).id;
        bool held = false;
        for (const ChunkIndex::Chunk &chunk : olderIndex.chunks)
            held = held || chunk.id == id;
        if (held)
            continue;
        // Replaces what publish() served: nothing at all, a valid frame that inflates to 64 MiB,
        // or a frame of the right length with other bytes. The last passes the size check, so only
        // the comparison with the id can refuse it. The other Tamper values leave the route alone.
        const QByteArray route = chunkRoute(id);
        if (Tamper(tamper) == Tamper::ChunkMissing)
            m_server.removeRoute(route);
        else if (Tamper(tamper) == Tamper::ChunkBomb)
            m_server.setFile(route, compressChunk(QByteArray(64 << 20, '\0')));
        else if (Tamper(tamper) == Tamper::ChunkOtherBytes)
            m_server.setFile(route, compressChunk(randomBytes(index.chunkSize(i), 8)));
    }

    UpdateEngine engine(&m_session);
    QSignalSpy fetchedWhole(&engine, &UpdateEngine::fetchedWhole);
    QCOMPARE(runEngine(newer, &engine), Outcome::Finished);
    QCOMPARE(game.read(QString::fromLatin1(fileName)), newer);
    QCOMPARE(m_server.hits(fileRoute(fileName)), 1);
    // The signal must come once, not once for each spoiled chunk.
    QCOMPARE(fetchedWhole.size(), 1);
    // The reason is the signal's second argument.
    const QString told = fetchedWhole.first().at(1).toString();
    QVERIFY2(told.contains(reason), qPrintable(told));
    QCOMPARE(game.read(QStringLiteral("maj.conf")), RecordFormat::formatInstallRecord({ fileName }, { 2 }));
}

void ChunkedUpdateTest::continuesWhatAKilledRunLeft()
{
    // A first install killed half-way: the chunks written at their offsets are kept, beside a
    // note that names the file's hash; no older copy is installed.
    const QByteArray newer = randomBytes(4 << 20, 9);
    const ChunkIndex index = publish(newer);
    GameDirectory game;
    UpdateEngine::createDirectories({ fileName });
    const QString temporary = TemporaryName::forTarget(QString::fromLatin1(fileName));
    // The file has its full size from the start, with zeros where chunks are still to come, so a
    // chunk's place is its offset in the finished file.
    QByteArray left(newer.size(), '\0');
    qint64 keptBytes = 0;
    // Keeps chunks 0, 2, 4 and so on. Replacing a range by one of equal length leaves the other
    // offsets unchanged.
    for (qsizetype i = 0; i < index.chunks.size(); i += 2) {
        left.replace(index.chunkOffset(i), index.chunkSize(i), newer.mid(index.chunkOffset(i), index.chunkSize(i)));
        keptBytes += index.chunkSize(i);
    }
    game.write(temporary, left);
    // The note's lines are the file's name, the version 2 and the SHA-256 in hexadecimal. They
    // match what runEngine() asks for, which is what lets the leftover be taken up again.
    game.write(TemporaryName::noteFor(temporary), fileName + "\n2\n" + sha256Of(newer).toHex() + "\n\n");

    QCOMPARE(runEngine(newer), Outcome::Finished);
    QCOMPARE(game.read(QString::fromLatin1(fileName)), newer);
    QCOMPARE(m_server.hits(fileRoute(fileName)), 0);
    // A kept chunk must not be asked for again and a missing one exactly once, so even positions
    // expect 0 hits and odd ones 1.
    for (qsizetype i = 0; i < index.chunks.size(); ++i)
        QCOMPARE(m_server.hits(chunkRoute(index.chunks.at(i).id)), i % 2 == 0 ? 0 : 1);
}

void ChunkedUpdateTest::updatesFromStoreCasyncMade()
{
    const QString casync = QStandardPaths::findExecutable(QStringLiteral("casync"));
    // The test depends on a program outside the build, so it is skipped and not failed where that
    // is absent.
    if (casync.isEmpty())
        QSKIP("casync is not installed (scripts/install-deps.sh installs it)");
    const QByteArray older = randomBytes(4 << 20, 12);
    QByteArray newer = older;
    newer.insert(older.size() / 3, randomBytes(70000, 13));

    // The store and the index as an operator's `casync make` writes them, served as they are.
    QTemporaryDir made;
    QVERIFY(made.isValid());
    const QString source = made.filePath(QStringLiteral("source"));
    QFile file(source);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(newer) == newer.size());
    // Closing flushes the buffered bytes; casync, another process, might otherwise read a short
    // file.
    file.close();
    const QString store = made.filePath(QStringLiteral("store"));
    // The folder for the index has to exist before casync is told to write into it.
    QVERIFY(QDir().mkpath(store + QStringLiteral("/index")));
    QProcess process;
    process.start(casync,
        { QStringLiteral("make"), QStringLiteral("--store=") + store + QStringLiteral("/blocs"),
            store + QLatin1Char('/') + ChunkLayout::indexPath(sha256Of(newer)), source });
    // A timeout is checked apart from the exit code, which means nothing while the process is
    // still running.
    QVERIFY(process.waitForFinished(60000));
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    m_server.setFile(fileRoute(fileName), newer);
    // publish() is not used here: each file that casync wrote becomes a route named by its path
    // inside the store. The + 1 drops the slash after the store's own path.
    for (QDirIterator it(store, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        QFile served(path);
        QVERIFY(served.open(QIODevice::ReadOnly));
        m_server.setFile(storeRoute + path.mid(store.size() + 1).toLatin1(), served.readAll());
    }

    GameDirectory game;
    UpdateEngine::createDirectories({ fileName });
    game.write(QString::fromLatin1(fileName), older);
    QCOMPARE(runEngine(newer), Outcome::Finished);
    QCOMPARE(game.read(QString::fromLatin1(fileName)), newer);
    // No fall back to the whole file means that casync's index and chunks were read and accepted.
    QCOMPARE(m_server.hits(fileRoute(fileName)), 0);
    QCOMPARE(m_server.hits(indexRoute(newer)), 1);
}

void ChunkedUpdateTest::abortLeavesInstalledCopy()
{
    const QByteArray older = randomBytes(3 << 20, 10);
    QByteArray newer = older;
    // Replaces the middle one of three MiB, so there are chunks to reuse on both sides and others
    // that must be fetched.
    newer.replace(1 << 20, 1 << 20, randomBytes(1 << 20, 11));
    GameDirectory game;
    UpdateEngine::createDirectories({ fileName });
    game.write(QString::fromLatin1(fileName), older);
    const ChunkIndex index = publish(newer);
    // Every chunk stalls: the engine is in the middle of the chunks when it is stopped.
    for (const ChunkIndex::Chunk &chunk : index.chunks) {
        // Takes the place of the good route that publish() set. The body does not match the
        // chunk's id, so no chunk can be completed from it.
        TestHttpServer::Route stalled;
        stalled.body = compressChunk(newer.mid(0, 1));
        stalled.fault = Fault::Stall;
        stalled.dropAfter = 0;
        m_server.setRoute(chunkRoute(chunk.id), stalled);
    }

    // Set up by hand, because runEngine() returns only when the update is over and abort() has to
    // come before that.
    UpdateEngine engine(&m_session);
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    QSignalSpy requested(&m_server, &TestHttpServer::requestReceived);
    engine.setFilesUrl(m_server.baseUrl() + QString::fromLatin1(filesRoute));
    engine.setChunkStoreUrl(m_server.baseUrl() + QString::fromLatin1(storeRoute));
    engine.setInstallRecord(QStringLiteral("maj.conf"), { fileName }, { 1 });
    engine.start({ { fileName, 2, newer.size(), sha256Of(newer) } });
    // Two requests show that the index was read and a chunk is under way; stopping earlier would
    // test another moment.
    QTRY_VERIFY_WITH_TIMEOUT(requested.size() >= 2, 10000); // the index, then a chunk
    engine.abort();
    // wait() counts only signals that arrive while it runs, so finished has to be delivered after
    // abort() has returned.
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Interrupted);
    QCOMPARE(game.read(QString::fromLatin1(fileName)), older);
    QVERIFY(!game.exists(TemporaryName::forTarget(QString::fromLatin1(fileName))));
}

void ChunkedUpdateTest::abortAtTheEnd_data()
{
    QTest::addColumn<int>("queuedCall"); // aborted just before the n-th queued call once every byte is in
    // If fewer than n calls are queued after the last byte, nothing is aborted, and the test then
    // expects a normal finish.
    for (int n = 1; n <= 6; ++n)
        QTest::newRow(qPrintable(QStringLiteral("call %1").arg(n))) << n;
}

// An abort that lands while the file's end is still on its way (built, hashed, its result queued)
// stops the update at once: nothing put in place after it, nothing touched that it freed.
void ChunkedUpdateTest::abortAtTheEnd()
{
    QFETCH(int, queuedCall);
    const QByteArray older = randomBytes(3 << 20, 14);
    QByteArray newer = older;
    newer.replace(1 << 20, 200000, randomBytes(200000, 15));
    GameDirectory game;
    UpdateEngine::createDirectories({ fileName });
    game.write(QString::fromLatin1(fileName), older);
    publish(newer);

    UpdateEngine engine(&m_session);
    // Set by the progress signal once the bytes produced equal the file's size; the filter counts
    // nothing before that.
    bool whole = false;
    connect(&engine, &UpdateEngine::progress, this, [&](qint64 produced) { whole = produced == newer.size(); });
    // Every queued call, whatever it is for, passes here before it is delivered.
    struct AbortAt : QObject
    {
        // A function, so that the filter can be declared first and given its captures of the
        // counters and the engine afterwards.
        std::function<bool(QEvent *)> seen;
        bool eventFilter(QObject *, QEvent *event) override { return seen(event); }
    } filter;
    int calls = 0;
    bool aborted = false;
    filter.seen = [&](QEvent *event) {
        // The order of the conditions matters: ++calls runs only for a queued call, after the last
        // byte and before the abort. With queuedCall 3, two such calls are delivered and the third
        // triggers the abort.
        if (event->type() == QEvent::MetaCall && whole && !aborted && ++calls == queuedCall) {
            // Set before abort(), so that an event passing through the filter during that call
            // cannot start a second one.
            aborted = true;
            engine.abort();
        }
        // The event is never swallowed: the call that triggered the abort is still delivered, to
        // an engine that has just been stopped.
        return false;
    };
    // A filter on the application object sees the events of every object in the main thread, so
    // the test need not know which of them queues the calls.
    QCoreApplication::instance()->installEventFilter(&filter);
    const Outcome outcome = runEngine(newer, &engine);
    QCoreApplication::instance()->removeEventFilter(&filter);

    const QString temporary = TemporaryName::forTarget(QString::fromLatin1(fileName));
    QVERIFY(laterTransferEnds()); // whatever the abort left queued has run
    // Either result is valid, but it must be whole: Interrupted goes with the older bytes,
    // Finished with the newer ones.
    if (aborted) {
        QCOMPARE(outcome, Outcome::Interrupted);
        QCOMPARE(game.read(QString::fromLatin1(fileName)), older);
        // After an abort the record may be absent or still at version 1, but must not claim
        // version 2.
        QVERIFY(!game.exists(QStringLiteral("maj.conf"))
            || game.read(QStringLiteral("maj.conf")) == RecordFormat::formatInstallRecord({ fileName }, { 1 }));
    } else {
        QCOMPARE(outcome, Outcome::Finished);
        QCOMPARE(game.read(QString::fromLatin1(fileName)), newer);
    }
    // The temporary file must be gone in both cases, renamed into place or removed.
    QVERIFY(!game.exists(temporary));
}

// Provides the QCoreApplication whose event loop delivers the queued calls and network replies,
// and on which abortAtTheEnd() installs its filter.
QTEST_GUILESS_MAIN(ChunkedUpdateTest)
#include "ChunkedUpdate_test.moc"
