// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QList>
#include <QtGlobal>

#include <array>
#include <cstdint>

// The sizes that a content-defined cut aims at. The defaults are casync's, so that an index
// written here is byte for byte the one `casync make` writes for the same file.
struct ChunkerParameters
{
    // Limits of what this program cuts and accepts in an index. The floor keeps the number of
    // chunks of a file, and so the size of its index, bounded before the index is fetched
    // (ChunkIndex::maximumIndexSize); the ceiling bounds the memory a single chunk takes.
    static constexpr qint64 smallestMinimum = 4 * 1024;
    static constexpr qint64 largestMaximum = 16 * 1024 * 1024;

    qint64 minimum = 16 * 1024;
    qint64 average = 64 * 1024;
    qint64 maximum = 256 * 1024;

    // The small files' stream (packs): chunks of 1 MiB on average, because its purpose is fewer
    // requests; what `casync make --chunk-size=1048576` cuts.
    static constexpr ChunkerParameters packStream() { return { 256 * 1024, 1024 * 1024, 4 * 1024 * 1024 }; }

    // smallestMinimum <= minimum <= average <= maximum <= largestMaximum.
    bool isValid() const;
    // casync's cut test: a chunk ends after a byte whose rolling hash h has
    // h % discriminator == discriminator - 1.
    quint32 discriminator() const;

    friend bool operator==(const ChunkerParameters &a, const ChunkerParameters &b)
    {
        return a.minimum == b.minimum && a.average == b.average && a.maximum == b.maximum;
    }
    friend bool operator!=(const ChunkerParameters &a, const ChunkerParameters &b) { return !(a == b); }
};

// casync's buzhash chunker over a stream fed in pieces of any size. Usage:
//
//     Chunker chunker(parameters);
//     for each piece (data, size) of the stream:
//         qsizetype used = 0;
//         while (used < size) {
//             const qsizetype end = chunker.scan(data + used, size - used);
//             if (end < 0) break;          // the current chunk goes on into the next piece
//             used += end;                 // a chunk ends after data[used - 1]
//         }
//     at the end of the stream, the bytes since the last end (if any) are the last chunk.
//
// Or, for bytes held whole, Chunker::chunkEnds(bytes).
class Chunker
{
public:
    // casync's rolling hash window, in bytes.
    static constexpr int windowSize = 48;

    // `parameters` must be valid (ChunkerParameters::isValid()).
    explicit Chunker(const ChunkerParameters &parameters = {});

    // Scans the next `size` bytes of the stream. When the current chunk ends among them, returns
    // how many of them belong to it (at least 1); the next chunk starts right after. Otherwise
    // every byte belongs to the current chunk and the result is -1.
    qsizetype scan(const char *data, qsizetype size);
    // The bytes of the current chunk scanned so far.
    qint64 pendingSize() const { return chunkSize; }
    // Starts again as at the beginning of a stream.
    void reset();

    const ChunkerParameters &parameters() const { return chunkerParameters; }

    // The end offset of each chunk of `bytes`, the last one `bytes.size()` (none when empty).
    static QList<qint64> chunkEnds(QByteArrayView bytes, const ChunkerParameters &parameters = {});

private:
    qsizetype endChunk(qsizetype used);

    ChunkerParameters chunkerParameters;
    // The first chunk size at which the hash is tested: the window must be full, and casync never
    // cuts below the minimum.
    qint64 firstTest;
    quint32 discriminatorValue;
    quint64 divisibilityFactor; // for a division-free test of the discriminator

    qint64 chunkSize = 0;
    quint32 hash = 0;
    // The last windowSize bytes scanned, once chunkSize >= firstTest - windowSize; oldest first.
    std::array<quint8, windowSize> window {};
};
