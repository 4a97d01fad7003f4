// SPDX-License-Identifier: GPL-3.0-or-later
// The chunk index reader on arbitrary bytes. The input's last eight bytes, little-endian, are the
// file size that the reader is told (the corpus holds casync's indexes followed by their file's
// size); the bytes before them are the index.
#include "ChunkIndex.h"
#include "fuzz_check.h"

#include <QByteArray>
#include <QtEndian>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 8)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size - 8));
    // Up to 2^48 - 1 bytes: beyond any file and still free of overflow in the bounds.
    const qint64 fileSize = qint64(qFromLittleEndian<quint64>(data + size - 8) & Q_UINT64_C(0xFFFFFFFFFFFF));

    QString why;
    const std::optional<ChunkIndex> index = ChunkIndex::parse(bytes, fileSize, &why);
    if (!index) {
        FUZZ_CHECK(!why.isEmpty());
        return 0;
    }
    FUZZ_CHECK(why.isEmpty());
    FUZZ_CHECK(index->parameters.isValid());
    FUZZ_CHECK(index->featureFlags & ChunkIndex::sha512_256Flag);
    FUZZ_CHECK(index->fileSize() == fileSize);
    FUZZ_CHECK(bytes.size() <= ChunkIndex::maximumIndexSize(fileSize));
    for (qsizetype i = 0; i < index->chunks.size(); ++i) {
        FUZZ_CHECK(index->chunkSize(i) > 0 && index->chunkSize(i) <= index->parameters.maximum);
        FUZZ_CHECK(i + 1 == index->chunks.size() || index->chunkSize(i) >= index->parameters.minimum);
    }
    // What was read is written back to the same bytes.
    FUZZ_CHECK(index->serialize() == bytes);
    return 0;
}
