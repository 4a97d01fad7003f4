// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChunkIndex.h"

#include <QHash>

#include <QtEndian>

#include <limits>

namespace {

// casync's record types and sizes (caformat.h).
constexpr quint64 indexType = Q_UINT64_C(0x96824d9c7b129ff9);
constexpr quint64 tableType = Q_UINT64_C(0xe75b9e112f17417d);
constexpr quint64 tailMarker = Q_UINT64_C(0x4b4f050e5549ecd1);
// The table's header gives no size: casync writes it before it knows the chunks.
constexpr quint64 tableSizeUnknown = std::numeric_limits<quint64>::max();
constexpr qsizetype headerSize = 48; // size, type, feature flags, minimum, average, maximum
constexpr qsizetype tableHeaderSize = 16; // size, type
// 8 + 32 = 40 bytes, the same as tailSize: parse() relies on this when one check for 40 remaining
// bytes covers reading either record.
constexpr qsizetype itemSize = 8 + qsizetype(ChunkId::size); // end offset, id
constexpr qsizetype tailSize = 40; // zero, zero, offset of the table, size of the table, marker
// 48 + 16 + 40 = 104 bytes.
constexpr qsizetype emptyIndexSize = headerSize + tableHeaderSize + tailSize;

// Does no bounds check: the caller must know that 8 bytes exist at `offset`. The offset needs no
// alignment.
quint64 word(const QByteArray &bytes, qsizetype offset)
{
    return qFromLittleEndian<quint64>(bytes.constData() + offset);
}

// Goes through a byte array so that the file is little-endian whatever the host's byte order.
void appendWord(QByteArray &bytes, quint64 value)
{
    char little[8];
    qToLittleEndian(value, little);
    bytes.append(little, 8);
}

// The size that a tail records: the table from its header to the end of the tail.
quint64 tableSizeOf(qsizetype itemCount)
{
    return quint64(tableHeaderSize) + quint64(itemCount) * itemSize + tailSize;
}

// Needs 40 readable bytes at `offset`. The recorded table size ties the tail to the number of
// items read so far: after two chunks it must be 16 + 2 * 40 + 40 = 136.
bool isTailAt(const QByteArray &bytes, qsizetype offset, qsizetype itemsBefore)
{
    return word(bytes, offset) == 0 && word(bytes, offset + 8) == 0 && word(bytes, offset + 16) == quint64(headerSize)
        && word(bytes, offset + 24) == tableSizeOf(itemsBefore) && word(bytes, offset + 32) == tailMarker;
}

std::optional<ChunkIndex> refuse(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

} // namespace

// Writes the fields as they stand, without checking them; parse() is where the rules are enforced.
// The order of the words here must match the offsets that parse() reads.
QByteArray ChunkIndex::serialize() const
{
    QByteArray bytes;
    // This is the exact final size, so the appends below never reallocate: three chunks give 104 +
    // 3 * 40 = 224 bytes.
    bytes.reserve(emptyIndexSize + chunks.size() * itemSize);
    appendWord(bytes, quint64(headerSize));
    appendWord(bytes, indexType);
    appendWord(bytes, featureFlags);
    appendWord(bytes, quint64(parameters.minimum));
    appendWord(bytes, quint64(parameters.average));
    appendWord(bytes, quint64(parameters.maximum));
    appendWord(bytes, tableSizeUnknown);
    appendWord(bytes, tableType);
    for (const Chunk &chunk : chunks) {
        appendWord(bytes, quint64(chunk.end));
        bytes.append(reinterpret_cast<const char *>(chunk.id.bytes.data()), qsizetype(ChunkId::size));
    }
    appendWord(bytes, 0);
    appendWord(bytes, 0);
    appendWord(bytes, quint64(headerSize));
    appendWord(bytes, tableSizeOf(chunks.size()));
    appendWord(bytes, tailMarker);
    return bytes;
}

qint64 ChunkIndex::maximumIndexSize(qint64 fileSize)
{
    if (fileSize <= 0)
        return emptyIndexSize;
    // Rounds up without adding to fileSize, which could overflow near the top of qint64. A file of
    // exactly smallestMinimum bytes gives 1 chunk, and one byte more gives 2.
    const qint64 mostChunks = (fileSize - 1) / ChunkerParameters::smallestMinimum + 1;
    return emptyIndexSize + mostChunks * itemSize;
}

// Checks the header, then walks the table once, appending each chunk only after its end, size and
// id have passed. The partly filled index is dropped at the first refusal, so a caller never sees
// one.
std::optional<ChunkIndex> ChunkIndex::parse(const QByteArray &bytes, qint64 fileSize, QString *why)
{
    // Later checks cast fileSize to unsigned, where a negative value would become a huge limit
    // that lets any end through.
    if (fileSize < 0)
        return refuse(why, QStringLiteral("the file size %1 is negative").arg(fileSize));
    // From here on the 48 header bytes and the 16 of the table's header are known to exist, so the
    // fixed offsets below need no further checks.
    if (bytes.size() < emptyIndexSize)
        return refuse(why,
            QStringLiteral("%1 bytes are fewer than the %2 of an index without chunks: bytes are missing")
                .arg(bytes.size())
                .arg(emptyIndexSize));
    if (word(bytes, 0) != quint64(headerSize) || word(bytes, 8) != indexType)
        return refuse(why, QStringLiteral("the header is not a casync index header"));

    ChunkIndex index;
    index.featureFlags = word(bytes, 16);
    // Only this flag is required. The others are kept as read, so that serialize() writes them
    // back.
    if (!(index.featureFlags & sha512_256Flag))
        return refuse(why,
            QStringLiteral("the chunk ids are not SHA-512/256 (feature flags 0x%1)")
                .arg(index.featureFlags, 16, 16, QLatin1Char('0')));
    const quint64 minimum = word(bytes, 24);
    const quint64 average = word(bytes, 32);
    const quint64 maximum = word(bytes, 40);
    for (const auto &[name, value] :
        { std::pair { "minimum", minimum }, std::pair { "average", average }, std::pair { "maximum", maximum } }) {
        // Compared while still unsigned: a value above the qint64 range is refused here instead of
        // turning negative in the casts below.
        if (value < quint64(ChunkerParameters::smallestMinimum) || value > quint64(ChunkerParameters::largestMaximum))
            return refuse(why,
                QStringLiteral("the %1 chunk size %2 is outside %3 to %4 bytes")
                    .arg(QLatin1String(name))
                    .arg(value)
                    .arg(ChunkerParameters::smallestMinimum)
                    .arg(ChunkerParameters::largestMaximum));
    }
    if (!(minimum <= average && average <= maximum))
        return refuse(why,
            QStringLiteral("the chunk sizes are out of order: minimum %1, average %2, maximum %3")
                .arg(minimum)
                .arg(average)
                .arg(maximum));
    if (maximum > quint64(largestChunk))
        return refuse(why,
            QStringLiteral("the maximum chunk size %1 is above the %2 bytes taken here")
                .arg(maximum)
                .arg(largestChunk));
    index.parameters = { qint64(minimum), qint64(average), qint64(maximum) };
    if (word(bytes, headerSize) != tableSizeUnknown || word(bytes, headerSize + 8) != tableType)
        return refuse(why, QStringLiteral("the chunk table's header is not casync's"));

    // Records follow until one is the tail; a chunk's end is never 0, so no chunk reads as one.
    qsizetype offset = headerSize + tableHeaderSize;
    // Starting at 0 makes the first chunk obey the same rule as the rest: its end must be at least
    // 1, so it cannot be empty.
    qint64 previousEnd = 0;
    QHash<ChunkId, qint64> sizes; // of each id met
    for (;;) {
        // Fewer than 40 bytes can hold neither a tail nor an item, so this also guards the reads
        // of the item below.
        if (bytes.size() - offset < tailSize)
            return refuse(why,
                QStringLiteral("the index ends after %1 chunks without its table's tail: bytes are missing")
                    .arg(index.chunks.size()));
        if (isTailAt(bytes, offset, index.chunks.size()))
            break;
        // Exactly one record is left and it is not the tail. Taken as an item, it would leave no
        // room for a tail, so the refusal can already say what is wrong.
        if (bytes.size() - offset == tailSize)
            return refuse(why,
                QStringLiteral("the index's last %1 bytes are not the tail of a table of %2 chunks")
                    .arg(tailSize)
                    .arg(index.chunks.size()));
        // Counts from 1 for the messages, so the chunk before this one has the list index number -
        // 2.
        const qsizetype number = index.chunks.size() + 1;
        const quint64 end = word(bytes, offset);
        // previousEnd is never negative, so the cast keeps its value. Equal ends are refused too,
        // as they would make an empty chunk.
        if (end <= quint64(previousEnd))
            return refuse(why,
                QStringLiteral("chunk %1 ends at %2, not after the end %3 of the one before it")
                    .arg(number)
                    .arg(end)
                    .arg(previousEnd));
        if (end > quint64(fileSize))
            return refuse(why,
                QStringLiteral("chunk %1 ends at %2, past the file's %3 bytes").arg(number).arg(end).arg(fileSize));
        // Cannot overflow or go negative, because `end` now lies above previousEnd and at most at
        // fileSize. Ends of 100000 and then 250000 give a chunk of 150000 bytes.
        const qint64 size = qint64(end) - previousEnd;
        if (size > index.parameters.maximum)
            return refuse(why,
                QStringLiteral("chunk %1 has %2 bytes, more than the maximum %3")
                    .arg(number)
                    .arg(size)
                    .arg(index.parameters.maximum));
        // Only the last chunk may be shorter than the minimum: the one before this one is not last.
        if (number > 1 && index.chunkSize(number - 2) < index.parameters.minimum)
            return refuse(why,
                QStringLiteral("chunk %1 has %2 bytes, fewer than the minimum %3, and is not the last")
                    .arg(number - 1)
                    .arg(index.chunkSize(number - 2))
                    .arg(index.parameters.minimum));
        const ChunkId id = ChunkId::fromRaw(bytes.constData() + offset + 8);
        const auto seen = sizes.constFind(id);
        // A repeated id is normal, as when a file holds the same chunk twice; only a differing
        // size is refused.
        if (seen != sizes.cend() && *seen != size)
            return refuse(why,
                QStringLiteral("chunk %1 has %2 bytes, and the same id stands before with %3")
                    .arg(number)
                    .arg(size)
                    .arg(*seen));
        // For a repeated id this stores the size it already had.
        sizes.insert(id, size);
        index.chunks.append({ qint64(end), id });
        previousEnd = qint64(end);
        offset += itemSize;
    }
    // A file of 0 bytes passes with no chunks, since previousEnd is then still 0.
    if (previousEnd != fileSize)
        return refuse(
            why, QStringLiteral("the chunks end at %1, not at the file's size %2").arg(previousEnd).arg(fileSize));
    offset += tailSize;
    if (offset != bytes.size())
        return refuse(why, QStringLiteral("%1 bytes follow the table's tail").arg(bytes.size() - offset));
    return index;
}
