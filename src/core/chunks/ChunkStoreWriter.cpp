// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChunkStoreWriter.h"

#include "ChunkLayout.h"
#include "ChunkStore.h"
#include "ServerFiles.h"
#include "SystemError.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <deque>

#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes of chunks cut and waiting for the pool, per pool thread, counted in KiB: enough to keep
// the pool busy (8 chunks of casync's largest), few enough that a large file never waits whole in
// memory, whatever the chunk sizes (the small files' stream cuts chunks of up to 4 MiB).
constexpr int waitingKiBPerThread = 8 * 256;

// Renames `from` to `to` unless `to` exists (errno is then EEXIST). A file system that cannot
// rename so gets a hard link and an unlink, which fail the same way.
bool renameWithoutReplacing(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

// Whether the chunk file at `path` is one whole zstd frame of `bytes`' size and, with
// `compareContent`, decompresses to `bytes`. A copy cut short (an interrupted cp or rsync) fails
// the first check, which reads the file but decompresses nothing.
bool chunkFileHolds(const QByteArray &path, const QByteArray &bytes, bool compareContent)
{
    QFile file(QFile::decodeName(path));
    const qint64 largest = qint64(ZSTD_compressBound(std::size_t(bytes.size()))) + 64;
    if (!file.open(QIODevice::ReadOnly) || file.size() > largest)
        return false;
    const QByteArray frame = file.readAll();
    if (frame.size() != file.size())
        return false;
    const std::size_t frameSize = ZSTD_findFrameCompressedSize(frame.constData(), std::size_t(frame.size()));
    if (ZSTD_isError(frameSize) || frameSize != std::size_t(frame.size()))
        return false;
    const unsigned long long contentSize = ZSTD_getFrameContentSize(frame.constData(), std::size_t(frame.size()));
    if (contentSize != ZSTD_CONTENTSIZE_UNKNOWN && contentSize != quint64(bytes.size()))
        return false;
    if (!compareContent)
        return true;
    const std::optional<QByteArray> content = decompressChunk(frame, bytes.size());
    return content && *content == bytes;
}

} // namespace

struct ChunkStoreWriter::State
{
    struct Slot
    {
        qint64 end = 0;
        ChunkId id;
    };
    // A chunk written under its temporary name, to be renamed by finish().
    struct Staged
    {
        QByteArray temporaryPath;
        QByteArray finalPath;
        qint64 bytes = 0;
        bool replaces = false; // a damaged chunk file stands at finalPath
    };

    State(const QString &storeDirectory, const ChunkerParameters &chunkerParameters, bool verify)
        : directory(QFile::encodeName(storeDirectory))
        , verifyContent(verify)
        , parameters(chunkerParameters)
        , chunker(chunkerParameters)
        , waitingCapacity(QThread::idealThreadCount() * waitingKiBPerThread)
        , waiting(waitingCapacity)
    {
        pool.setMaxThreadCount(QThread::idealThreadCount());
    }

    void dispatch(QByteArray bytes);
    void store(Slot *slot, const QByteArray &bytes);
    void fail(const QString &error);

    const QByteArray directory;
    const bool verifyContent;
    const ChunkerParameters parameters;
    Chunker chunker;
    QThreadPool pool;
    const int waitingCapacity;
    QSemaphore waiting;

    // The current file's chunks, in order; a deque keeps each slot in place while it grows.
    std::deque<Slot> cutChunks;
    qint64 offset = 0;
    QByteArray pending; // the bytes of the chunk being cut

    QMutex mutex; // guards what follows
    QSet<ChunkId> known; // in the store, or on their way there during this run
    QList<Staged> staged;
    qint64 fileChunksAdded = 0; // staged for the current file
    qint64 fileBytesAdded = 0;
    qint64 fileChunksRewritten = 0;
    QString error;
};

void ChunkStoreWriter::State::fail(const QString &message)
{
    QMutexLocker locker(&mutex);
    if (error.isEmpty())
        error = message;
}

void ChunkStoreWriter::State::dispatch(QByteArray bytes)
{
    offset += bytes.size();
    cutChunks.push_back({ offset, ChunkId() });
    Slot *const slot = &cutChunks.back();
    // A chunk larger than the whole allowance waits alone.
    const int kibibytes = int(std::min<qint64>(waitingCapacity, (bytes.size() + 1023) / 1024));
    waiting.acquire(kibibytes);
    pool.start([this, slot, kibibytes, bytes = std::move(bytes)] {
        store(slot, bytes);
        waiting.release(kibibytes);
    });
}

void ChunkStoreWriter::State::store(Slot *slot, const QByteArray &bytes)
{
    slot->id = chunkIdOf(bytes);
    {
        QMutexLocker locker(&mutex);
        if (!error.isEmpty() || known.contains(slot->id))
            return;
        known.insert(slot->id);
    }
    const QByteArray relative = ChunkLayout::chunkPathInStore(slot->id).toLatin1();
    const QByteArray finalPath = directory + '/' + relative;
    struct stat status;
    const bool exists = ::lstat(finalPath.constData(), &status) == 0;
    if (exists && S_ISREG(status.st_mode) && chunkFileHolds(finalPath, bytes, verifyContent))
        return;
    const QByteArray folder = finalPath.left(finalPath.lastIndexOf('/'));
    const QString folderError = ServerFiles::makeDirectories(folder);
    if (!folderError.isEmpty()) {
        fail(folderError);
        return;
    }
    const QByteArray frame = compressChunk(bytes);
    const QByteArray temporaryPath = ServerFiles::stagingPathFor(finalPath);
    const QString writeError = ServerFiles::writeNewFile(temporaryPath, frame);
    if (!writeError.isEmpty()) {
        fail(writeError);
        return;
    }
    QMutexLocker locker(&mutex);
    staged.append({ temporaryPath, finalPath, frame.size(), exists });
    ++fileChunksAdded;
    fileBytesAdded += frame.size();
    fileChunksRewritten += exists ? 1 : 0;
}

ChunkStoreWriter::ChunkStoreWriter(
    const QString &storeDirectory, const ChunkerParameters &parameters, bool verifyExistingContent)
    : state(std::make_unique<State>(storeDirectory, parameters, verifyExistingContent))
{
}

ChunkStoreWriter::~ChunkStoreWriter()
{
    state->pool.waitForDone();
    for (const State::Staged &chunk : std::as_const(state->staged))
        ::unlink(chunk.temporaryPath.constData());
}

void ChunkStoreWriter::begin()
{
    state->chunker.reset();
    state->cutChunks.clear();
    state->offset = 0;
    state->pending.clear();
    QMutexLocker locker(&state->mutex);
    state->fileChunksAdded = 0;
    state->fileBytesAdded = 0;
    state->fileChunksRewritten = 0;
}

void ChunkStoreWriter::add(QByteArrayView bytes)
{
    qsizetype used = 0;
    while (used < bytes.size()) {
        const qsizetype end = state->chunker.scan(bytes.data() + used, bytes.size() - used);
        if (end < 0) {
            state->pending.append(bytes.data() + used, bytes.size() - used);
            return;
        }
        QByteArray chunk = std::move(state->pending);
        chunk.append(bytes.data() + used, end);
        state->pending = QByteArray();
        state->dispatch(std::move(chunk));
        used += end;
    }
}

std::optional<ChunkStoreWriter::Result> ChunkStoreWriter::finish(QString *error)
{
    if (!state->pending.isEmpty())
        state->dispatch(std::exchange(state->pending, QByteArray()));
    state->pool.waitForDone();

    Result result;
    result.index.parameters = state->parameters;
    result.index.chunks.reserve(qsizetype(state->cutChunks.size()));
    for (const State::Slot &slot : state->cutChunks)
        result.index.chunks.append({ slot.end, slot.id });
    state->cutChunks.clear();

    QMutexLocker locker(&state->mutex);
    if (!state->error.isEmpty()) {
        if (error)
            *error = state->error;
        return std::nullopt;
    }
    result.chunksAdded = state->fileChunksAdded;
    result.bytesAdded = state->fileBytesAdded;
    result.chunksRewritten = state->fileChunksRewritten;
    return result;
}

QString ChunkStoreWriter::commit()
{
    state->pool.waitForDone();
    QList<State::Staged> staged = std::exchange(state->staged, {});
    QString failure = std::exchange(state->error, QString());
    // The frames reach the disk before any of them gets its final name: one flush for them all.
    if (failure.isEmpty() && !staged.isEmpty())
        failure = ServerFiles::flushFileSystem(state->directory);
    for (const State::Staged &chunk : std::as_const(staged)) {
        if (failure.isEmpty()) {
            // A damaged chunk is replaced by a new file, never written into: with releases that
            // share the store by hard links, the other releases keep their own copy. A new one
            // never goes over an existing chunk: another publisher's copy of the same bytes stays.
            if (chunk.replaces ? ::rename(chunk.temporaryPath.constData(), chunk.finalPath.constData()) == 0
                               : renameWithoutReplacing(chunk.temporaryPath, chunk.finalPath))
                continue;
            if (errno != EEXIST)
                failure = QStringLiteral("cannot rename %1 to %2: %3")
                              .arg(QFile::decodeName(chunk.temporaryPath), QFile::decodeName(chunk.finalPath),
                                  SystemError::text(errno));
        }
        ::unlink(chunk.temporaryPath.constData());
    }
    if (!failure.isEmpty()) {
        // What failed may be tried again: nothing of it stands in the store.
        QMutexLocker locker(&state->mutex);
        state->known.clear();
    }
    return failure;
}

std::optional<ChunkStoreWriter::Result> ChunkStoreWriter::addFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    begin();
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 count = file.read(buffer.data(), buffer.size());
        if (count < 0) {
            finish();
            if (error)
                *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return std::nullopt;
        }
        if (count == 0)
            return finish(error);
        add(QByteArrayView(buffer.constData(), count));
    }
}
