// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChunkStoreWriter.h"

#include "ChunkFrame.h"
#include "ChunkLayout.h"
#include "SystemError.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Chunks cut and waiting for the pool, per pool thread: enough to keep the pool busy, few enough
// that a large file never waits whole in memory.
constexpr int waitingChunksPerThread = 8;

// Writes all of `bytes` to a new file `path`, which must not exist. An English error, or empty.
QString writeNewFile(const QByteArray &path, const QByteArray &bytes)
{
    const int descriptor = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return QStringLiteral("cannot create %1: %2").arg(QFile::decodeName(path), SystemError::text(errno));
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.constData() + written, std::size_t(bytes.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            const int error = count < 0 ? errno : ENOSPC;
            ::close(descriptor);
            ::unlink(path.constData());
            return QStringLiteral("cannot write %1: %2").arg(QFile::decodeName(path), SystemError::text(error));
        }
        written += count;
    }
    // The disk starts on it now, beside the hashing, rather than all at once when finish() flushes.
    ::sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(descriptor) != 0) {
        const int error = errno;
        ::unlink(path.constData());
        return QStringLiteral("cannot write %1: %2").arg(QFile::decodeName(path), SystemError::text(error));
    }
    return {};
}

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
    };

    State(const QString &storeDirectory, const ChunkerParameters &chunkerParameters)
        : directory(QFile::encodeName(storeDirectory))
        , parameters(chunkerParameters)
        , chunker(chunkerParameters)
        , waiting(QThread::idealThreadCount() * waitingChunksPerThread)
    {
        pool.setMaxThreadCount(QThread::idealThreadCount());
    }

    void dispatch(QByteArray bytes);
    void store(Slot *slot, const QByteArray &bytes);
    void fail(const QString &error);

    const QByteArray directory;
    const ChunkerParameters parameters;
    Chunker chunker;
    QThreadPool pool;
    QSemaphore waiting;

    // The current file's chunks, in order; a deque keeps each slot in place while it grows.
    std::deque<Slot> cutChunks;
    qint64 offset = 0;
    QByteArray pending; // the bytes of the chunk being cut

    QMutex mutex; // guards what follows
    QSet<ChunkId> known; // in the store, or on their way there during this run
    QList<Staged> staged;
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
    waiting.acquire();
    pool.start([this, slot, bytes = std::move(bytes)] {
        store(slot, bytes);
        waiting.release();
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
    if (::stat(finalPath.constData(), &status) == 0)
        return;
    const QByteArray folder = finalPath.left(finalPath.lastIndexOf('/'));
    bool folderMade = ::mkdir(folder.constData(), 0755) == 0 || errno == EEXIST;
    // The store itself is made with its first chunk.
    if (!folderMade && errno == ENOENT && QDir().mkpath(QFile::decodeName(directory)))
        folderMade = ::mkdir(folder.constData(), 0755) == 0 || errno == EEXIST;
    if (!folderMade) {
        fail(QStringLiteral("cannot make the directory %1: %2")
                 .arg(QFile::decodeName(folder), SystemError::text(errno)));
        return;
    }
    const QByteArray frame = compressChunk(bytes);
    const QByteArray temporaryPath = folder + "/." + slot->id.toHex() + ".cacnk."
        + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".tmp";
    const QString writeError = writeNewFile(temporaryPath, frame);
    if (!writeError.isEmpty()) {
        fail(writeError);
        return;
    }
    QMutexLocker locker(&mutex);
    staged.append({ temporaryPath, finalPath, frame.size() });
}

ChunkStoreWriter::ChunkStoreWriter(const QString &storeDirectory, const ChunkerParameters &parameters)
    : state(std::make_unique<State>(storeDirectory, parameters))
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

    QList<State::Staged> staged = std::exchange(state->staged, {});
    QString failure = std::exchange(state->error, QString());
    // The frames reach the disk before any of them gets its final name.
    if (failure.isEmpty() && !staged.isEmpty()) {
        const int descriptor = ::open(state->directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0 || ::syncfs(descriptor) != 0)
            failure = QStringLiteral("cannot flush the chunk store %1: %2")
                          .arg(QFile::decodeName(state->directory), SystemError::text(errno));
        if (descriptor >= 0)
            ::close(descriptor);
    }
    for (const State::Staged &chunk : std::as_const(staged)) {
        if (failure.isEmpty()) {
            // Never over an existing chunk: another publisher's copy of the same bytes stays.
            if (renameWithoutReplacing(chunk.temporaryPath, chunk.finalPath)) {
                ++result.chunksAdded;
                result.bytesAdded += chunk.bytes;
                continue;
            }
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
        if (error)
            *error = failure;
        return std::nullopt;
    }
    return result;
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
