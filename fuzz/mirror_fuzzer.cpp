// SPDX-License-Identifier: GPL-3.0-or-later
// The update engine against an honest origin and a mirror that the input turns hostile, both
// in-process servers on loopback. The origin publishes a changed pack (built from chunks over its
// older copy when that works) and a small file, whole and genuine; the input's first byte says
// what else each host serves, then each four bytes change the mirror's index (a position's end,
// its id, a position duplicated or dropped, the chunker's sizes) or what the mirror answers for a
// chunk or a file (a status, a short or long body, other bytes). Whatever it does: the update
// ends well, each file in place is exactly its signed bytes, no temporary file is left, and the
// origin still serves afterwards.
#include "ChunkFrame.h"
#include "ChunkedContent.h"
#include "HttpTransfer.h"
#include "RecordFormat.h"
#include "TestHttpServer.h"
#include "TransferSession.h"
#include "UpdateEngine.h"
#include "fuzz_check.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

const QByteArray packName = "Data/pack.dat";
const QByteArray otherName = "lisezmoi.txt";
const QByteArray filesRoute = "/Fichiers_jeu/Vellamoria/";

QByteArray readFile(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

void writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(name);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size());
}

// The input, a byte at a time; zeros once it is used up.
struct Input
{
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    int byte() { return at < size ? data[at++] : 0; }
    int word() { return byte() | byte() << 8; }
};

struct World
{
    World()
    {
        static int argc = 1;
        static char name[] = "mirror_fuzzer";
        static char *argv[] = { name, nullptr };
        application = std::make_unique<QCoreApplication>(argc, argv);
        FUZZ_CHECK(directory.isValid());
        FUZZ_CHECK(origin.listen() && mirror.listen());
        olderPack = randomBytes(1200 << 10, 1);
        pack = olderPack;
        pack.replace(500 << 10, 150 << 10, randomBytes(150 << 10, 2));
        other = randomBytes(20000, 3);
        olderOther = randomBytes(20000, 4);
        later = randomBytes(5000, 5);
        index = indexOf(pack);
        for (qsizetype i = 0; i < index.chunks.size(); ++i)
            frames.append(compressChunk(pack.mid(index.chunkOffset(i), index.chunkSize(i))));
    }

    std::unique_ptr<QCoreApplication> application;
    QTemporaryDir directory;
    TestHttpServer origin;
    TestHttpServer mirror;
    QByteArray olderPack, pack, other, olderOther, later;
    ChunkIndex index;
    QList<QByteArray> frames;
};

World &world()
{
    static World *made = new World;
    return *made;
}

TestHttpServer::Route answer(int kind, const QByteArray &body)
{
    TestHttpServer::Route route;
    route.body = body;
    switch (kind % 6) {
    case 0:
        route.fault = TestHttpServer::Fault::Status;
        route.status = 503;
        break;
    case 1:
        route.fault = TestHttpServer::Fault::ShortBody;
        break;
    case 2:
        route.body += "plus";
        break;
    case 3:
        route.fault = TestHttpServer::Fault::Stall;
        route.dropAfter = body.size() / 2;
        break;
    case 4:
        route.fault = TestHttpServer::Fault::DropMidBody;
        break;
    default:
        route.status = 404;
        break;
    }
    return route;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    World &w = world();
    // The engine works in the game directory, the current one; libFuzzer and the replay name
    // their files relative to the one they started in.
    const QString started = QDir::currentPath();
    FUZZ_CHECK(QDir::setCurrent(w.directory.path()));
    struct Back
    {
        QString to;
        ~Back() { QDir::setCurrent(to); }
    } back { started };
    Input input { data, size };
    w.origin.clear();
    w.mirror.clear();

    const int flags = input.byte();
    const bool otherSigned = !(flags & 4);
    // The origin: both files whole and genuine; its chunk store and index only when told.
    w.origin.setFile(filesRoute + packName, w.pack);
    w.origin.setFile(filesRoute + otherName, w.other);
    if (flags & 1) {
        for (qsizetype i = 0; i < w.index.chunks.size(); ++i)
            w.origin.setFile(chunkRoute(w.index.chunks.at(i).id), w.frames.at(i));
    }
    if (flags & 2)
        w.origin.setFile(indexRoute(w.pack), w.index.serialize());
    // The mirror: the genuine chunks, then what the input changes.
    for (qsizetype i = 0; i < w.index.chunks.size(); ++i)
        w.mirror.setFile(chunkRoute(w.index.chunks.at(i).id), w.frames.at(i));
    if (flags & 8)
        w.mirror.setFile(filesRoute + packName, flags & 16 ? randomBytes(w.pack.size(), 6) : w.pack);
    if (flags & 32)
        w.mirror.setFile(filesRoute + otherName, randomBytes(w.other.size(), 7));
    ChunkIndex crafted = w.index;
    while (input.more()) {
        const int op = input.byte();
        const int a = input.byte();
        const int b = input.word();
        const qsizetype count = crafted.chunks.size();
        if (count == 0)
            break;
        const qsizetype p = a % count;
        switch (op % 8) {
        case 0: // a position ends elsewhere
            crafted.chunks[p].end += qint16(b);
            break;
        case 1: // a position names another's chunk
            crafted.chunks[p].id = w.index.chunks.at(b % w.index.chunks.size()).id;
            break;
        case 2:
            crafted.chunks.insert(p, crafted.chunks.at(p));
            break;
        case 3:
            crafted.chunks.removeAt(p);
            break;
        case 4: // a chunk's answer
            w.mirror.setRoute(chunkRoute(w.index.chunks.at(p % w.index.chunks.size()).id),
                answer(b, w.frames.at(p % w.frames.size())));
            break;
        case 5: // a chunk's name serves other bytes
            w.mirror.setFile(chunkRoute(w.index.chunks.at(p % w.index.chunks.size()).id),
                b & 1 ? w.frames.at(b % w.frames.size())
                      : compressChunk(randomBytes(w.index.chunkSize(p % w.index.chunks.size()), quint32(b))));
            break;
        case 6: // the chunker's sizes
            if (a & 1)
                crafted.parameters.maximum = qint64(b) << (a % 13);
            else
                crafted.parameters.minimum = qint64(b) << (a % 9);
            break;
        default: // a whole file's answer
            w.mirror.setRoute(filesRoute + (a & 1 ? packName : otherName), answer(b, a & 1 ? w.pack : w.other));
            break;
        }
    }
    if (!(flags & 128))
        w.mirror.setFile(indexRoute(w.pack), crafted.serialize());

    // The older copies installed and on record.
    UpdateEngine::createDirectories({ packName, otherName });
    writeFile(QString::fromLatin1(packName), w.olderPack);
    writeFile(QString::fromLatin1(otherName), w.olderOther);
    writeFile(QStringLiteral("maj.conf"), RecordFormat::formatInstallRecord({ packName, otherName }, { 1, 1 }));

    TransferSession session;
    session.setFirstRetryDelayMs(1);
    // Short, but not so short that a loaded machine running the sanitizers makes the honest
    // origin look stalled.
    session.setStallTimeoutMs(1000);
    session.setMirrors(w.origin.baseUrl(), { w.mirror.baseUrl() });
    // Its jobs are deleted from the event loop: that is done before the session goes.
    auto owned = std::make_unique<UpdateEngine>(&session);
    UpdateEngine &engine = *owned;
    engine.setFilesUrl(w.origin.baseUrl() + QString::fromLatin1(filesRoute));
    engine.setChunkStoreUrl(w.origin.baseUrl() + QString::fromLatin1(storeRoute));
    engine.setInstallRecord(QStringLiteral("maj.conf"), { packName, otherName }, { 1, 1 });
    QEventLoop loop;
    UpdateEngine::Outcome outcome = UpdateEngine::Outcome::Interrupted;
    bool ended = false;
    QObject::connect(&engine, &UpdateEngine::finished, &loop, [&](UpdateEngine::Outcome how) {
        outcome = how;
        ended = true;
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    FileToInstall other { otherName, 2, -1, {} };
    if (otherSigned) {
        other.size = w.other.size();
        other.sha256 = sha256Of(w.other);
    }
    engine.start({ { packName, 2, w.pack.size(), sha256Of(w.pack) }, other });
    if (!ended)
        loop.exec();

    // The origin serves every file whole and genuine: whatever the mirror does, it is the last
    // resort, and the update ends well with exactly the signed bytes.
    FUZZ_CHECK(ended);
    if (outcome != UpdateEngine::Outcome::Finished)
        std::fprintf(stderr, "the update failed: %s\n", qPrintable(engine.failureString()));
    FUZZ_CHECK(outcome == UpdateEngine::Outcome::Finished);
    FUZZ_CHECK(readFile(QString::fromLatin1(packName)) == w.pack);
    FUZZ_CHECK(readFile(QString::fromLatin1(otherName)) == w.other);
    FUZZ_CHECK(
        readFile(QStringLiteral("maj.conf")) == RecordFormat::formatInstallRecord({ packName, otherName }, { 2, 2 }));
    const QStringList left = QDir(QStringLiteral("Data")).entryList(QDir::Files | QDir::Hidden)
        + QDir(QStringLiteral(".")).entryList({ QStringLiteral(".maj-*") }, QDir::Files | QDir::Hidden);
    FUZZ_CHECK(left == QStringList { QStringLiteral("pack.dat") });

    // Nothing the mirror did keeps the origin from serving a file that only it has.
    w.origin.setFile(filesRoute + "encore.dat", w.later);
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    HttpTransfer later(&session);
    later.setFailOnHttpError(true);
    later.setRetries(UpdateEngine::fileRetries);
    later.setMirrorable(true);
    later.setExpectedContent(w.later.size(), sha256Of(w.later));
    QObject::connect(&later, &HttpTransfer::done, &loop, &QEventLoop::quit);
    later.get(w.origin.baseUrl() + QString::fromLatin1(filesRoute) + QStringLiteral("encore.dat"), &body);
    loop.exec();
    FUZZ_CHECK(later.isFinished() && later.error() == HttpTransfer::Error::None && body.data() == w.later);
    owned.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
