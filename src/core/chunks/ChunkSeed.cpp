// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChunkSeed.h"

#include "FileRange.h"
#include "SystemError.h"

#include <QHash>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ChunkSeed {

namespace {

constexpr qint64 readBytes = 8 << 20;

enum class Copy { Done, SourceEnded, Failed };

// In-kernel copy where the file systems allow it: the bytes never cross into this process.
Copy copyRange(int from, qint64 fromOffset, int to, qint64 toOffset, qint64 size, QByteArray &buffer)
{
    loff_t in = fromOffset;
    loff_t out = toOffset;
    while (size > 0) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, size_t(size), 0);
        if (n > 0) {
            size -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
            break;
        return Copy::Failed;
    }
    // Through this process's memory, a piece at a time.
    constexpr qint64 piece = 1 << 20;
    while (size > 0) {
        const qint64 length = qMin(size, piece);
        if (buffer.size() < length)
            buffer.resize(length);
        // The end of the file leaves errno as it was.
        errno = 0;
        if (!FileRange::readAt(from, buffer.data(), length, in))
            return errno == 0 ? Copy::SourceEnded : Copy::Failed;
        if (!FileRange::writeAt(to, buffer.constData(), length, out))
            return Copy::Failed;
        in += length;
        out += length;
        size -= length;
    }
    return Copy::Done;
}

} // namespace

Reuse find(const ChunkIndex &index, int oldFd, int targetFd, qint64 keptBytes, const std::atomic<bool> &cancelled)
{
    const qsizetype count = index.chunks.size();
    Reuse reuse;
    reuse.oldOffset.assign(size_t(count), Reuse::none);
    reuse.inPlace.assign(size_t(count), false);

    // Every position of each chunk still wanted: a chunk may stand at several places (zeros).
    QHash<ChunkId, QList<qsizetype>> wanted;
    wanted.reserve(count);
    QByteArray buffer;

    // What an earlier run left in place needs neither a copy nor a fetch.
    for (qsizetype i = 0; i < count && !cancelled; ++i) {
        const qint64 offset = index.chunkOffset(i);
        const qint64 size = index.chunkSize(i);
        const ChunkId &id = index.chunks.at(i).id;
        if (targetFd >= 0 && offset + size <= keptBytes) {
            buffer.resize(size);
            if (FileRange::readAt(targetFd, buffer.data(), size, offset) && chunkIdOf(buffer.constData(), size) == id) {
                reuse.inPlace[size_t(i)] = true;
                continue;
            }
        }
        wanted[id].append(i);
    }

    if (oldFd >= 0 && !wanted.isEmpty()) {
        // The older copy, cut as the index was cut: a chunk that only moved keeps its bytes.
        Chunker chunker(index.parameters);
        buffer.resize(readBytes + index.parameters.maximum);
        qint64 bufferOffset = 0; // offset in the file of buffer[0]
        qsizetype begin = 0; // where the current chunk starts in the buffer
        qsizetype scanned = 0; // bytes of the buffer given to the chunker
        qsizetype held = 0; // bytes in the buffer
        const auto takeChunk = [&](qsizetype end) {
            const auto found = wanted.find(chunkIdOf(buffer.constData() + begin, end - begin));
            // Reused only at the size the index gives it: an index that names a chunk with
            // another size than its bytes have would copy past them.
            if (found != wanted.end() && index.chunkSize(found->constFirst()) == end - begin) {
                for (const qsizetype i : std::as_const(*found))
                    reuse.oldOffset[size_t(i)] = bufferOffset + begin;
                wanted.erase(found);
            }
            begin = end;
        };
        bool atEnd = false;
        while (!atEnd && !wanted.isEmpty() && !cancelled) {
            // The current chunk moves to the front; a chunk is never longer than the maximum, so
            // a whole read always fits behind it.
            std::memmove(buffer.data(), buffer.constData() + begin, size_t(held - begin));
            bufferOffset += begin;
            held -= begin;
            scanned -= begin;
            begin = 0;
            ssize_t n;
            do
                n = ::pread(oldFd, buffer.data() + held, size_t(buffer.size() - held), bufferOffset + held);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                atEnd = true; // an unreadable older copy only gives fewer chunks
            else
                held += n;
            while (scanned < held) {
                const qsizetype end = chunker.scan(buffer.constData() + scanned, held - scanned);
                if (end < 0) {
                    scanned = held;
                    break;
                }
                scanned += end;
                takeChunk(scanned);
            }
            if (atEnd && held > begin)
                takeChunk(held);
        }
    }

    qint64 missing = 0;
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it)
        missing += index.chunkSize(it->constFirst());
    reuse.missingBytes = missing;
    for (qsizetype i = 0; i < count; ++i) {
        if (reuse.inPlace[size_t(i)] || reuse.oldOffset[size_t(i)] != Reuse::none)
            reuse.reusedBytes += index.chunkSize(i);
    }
    return reuse;
}

QString copyReused(const ChunkIndex &index, const Reuse &reuse, int oldFd, int targetFd, std::atomic<qint64> &produced,
    const std::atomic<bool> &cancelled, bool *olderCopyEnded)
{
    *olderCopyEnded = false;
    // Chunks that follow each other in both files go in one copy, up to this much.
    constexpr qint64 longestCopy = 64 << 20;
    QByteArray buffer;
    const qsizetype count = index.chunks.size();
    for (qsizetype i = 0; i < count && !cancelled;) {
        if (reuse.inPlace[size_t(i)]) {
            produced += index.chunkSize(i++);
            continue;
        }
        const qint64 from = reuse.oldOffset[size_t(i)];
        if (from == Reuse::none) {
            ++i;
            continue;
        }
        qint64 length = index.chunkSize(i);
        qsizetype next = i + 1;
        while (next < count && length < longestCopy && !reuse.inPlace[size_t(next)]
            && reuse.oldOffset[size_t(next)] == from + length)
            length += index.chunkSize(next++);
        switch (copyRange(oldFd, from, targetFd, index.chunkOffset(i), length, buffer)) {
        case Copy::Done:
            break;
        case Copy::SourceEnded:
            *olderCopyEnded = true;
            return QStringLiteral("the installed copy ends before the %1 bytes from %2 that were to be copied")
                .arg(length)
                .arg(from);
        case Copy::Failed:
            return QStringLiteral("cannot copy the bytes kept from the installed copy: %1").arg(SystemError::last());
        }
        produced += length;
        i = next;
    }
    return {};
}

} // namespace ChunkSeed
