// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChunkId.h"
#include "Chunker.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The chunks of one file in casync's blob index format (.caibx): a header with the chunker's
// minimum, average and maximum sizes, then each chunk's end offset and id, then the table's tail.
// Usage:
//
//     const qint64 limit = ChunkIndex::maximumIndexSize(fileSize);   // fetch no more than this
//     QString why;
//     const std::optional<ChunkIndex> index = ChunkIndex::parse(bytes, fileSize, &why);
//     if (!index) { ... why says what is wrong, in English ... }
//     for (qsizetype i = 0; i < index->chunks.size(); ++i)
//         index->chunkOffset(i), index->chunkSize(i), index->chunks[i].id ...
//
// An index read here is one that a file of `fileSize` bytes cut with its header's parameters can
// have; so chunks are never empty, never larger than the maximum, and never smaller than the
// minimum except the last.
class ChunkIndex
{
public:
    // The feature flags of the blob indexes that casync writes: chunk ids are SHA-512/256
    // (0x2000000000000000); the other two say that files with the nodump flag or listed in a
    // .caexclude were left out, which means nothing for a blob but is what casync sets.
    static constexpr quint64 sha512_256Flag = Q_UINT64_C(0x2000000000000000);
    static constexpr quint64 casyncBlobFlags = Q_UINT64_C(0xb000000000000000);

    // The largest chunk this client takes from an index, whatever its header allows: casync's
    // defaults stop at 256 KiB, and the packed stream of small files cuts pieces of up to 4 MiB.
    // Beyond, an index could make the client hold far more in memory for each chunk it fetches.
    static constexpr qint64 largestChunk = 4 << 20;

    struct Chunk
    {
        qint64 end = 0; // offset of the byte after the chunk
        ChunkId id;

        friend bool operator==(const Chunk &a, const Chunk &b) { return a.end == b.end && a.id == b.id; }
    };

    ChunkerParameters parameters;
    quint64 featureFlags = casyncBlobFlags;
    QList<Chunk> chunks;

    qint64 fileSize() const { return chunks.isEmpty() ? 0 : chunks.constLast().end; }
    qint64 chunkOffset(qsizetype i) const { return i == 0 ? 0 : chunks.at(i - 1).end; }
    qint64 chunkSize(qsizetype i) const { return chunks.at(i).end - chunkOffset(i); }

    QByteArray serialize() const;

    // Reads `bytes` as the index of a file of `fileSize` bytes. Refused, with the reason in `why`:
    // a header or tail that is not casync's, chunk ids other than SHA-512/256, chunker sizes
    // outside ChunkerParameters' limits or out of order, a maximum above largestChunk, offsets
    // that do not grow, a chunk larger than the maximum or (but the last) smaller than the
    // minimum, one id at two sizes (an id names bytes, and so their count), a last offset other
    // than `fileSize`, bytes missing or left over.
    static std::optional<ChunkIndex> parse(const QByteArray &bytes, qint64 fileSize, QString *why = nullptr);

    // The most bytes that parse() accepts for a file of `fileSize` bytes: with no chunk smaller
    // than ChunkerParameters::smallestMinimum but the last, a file has at most
    // ceil(fileSize / smallestMinimum) chunks. Lets a reader bound the fetch before the header
    // says the actual minimum.
    static qint64 maximumIndexSize(qint64 fileSize);

    friend bool operator==(const ChunkIndex &a, const ChunkIndex &b)
    {
        return a.parameters == b.parameters && a.featureFlags == b.featureFlags && a.chunks == b.chunks;
    }
};
