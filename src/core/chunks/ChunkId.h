// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QString>

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>

// A chunk's name: the SHA-512/256 of its bytes, 32 raw bytes, as casync names chunks. Usage:
//
//     const ChunkId id = chunkIdOf(bytes.constData(), bytes.size());
//     QHash<ChunkId, qint64> offsets;  offsets.insert(id, offset);
//     id.toHex();                        // 64 lower-case hex digits, as in the store's file names
//     ChunkId::fromHex(text);            // nothing unless 64 hex digits
struct ChunkId
{
    static constexpr std::size_t size = 32;
    std::array<quint8, size> bytes {};

    QByteArray toHex() const;
    static std::optional<ChunkId> fromHex(QByteArrayView hex);
    static ChunkId fromRaw(const char *raw)
    {
        ChunkId id;
        std::memcpy(id.bytes.data(), raw, size);
        return id;
    }

    friend bool operator==(const ChunkId &a, const ChunkId &b) { return a.bytes == b.bytes; }
    friend bool operator!=(const ChunkId &a, const ChunkId &b) { return a.bytes != b.bytes; }
    friend bool operator<(const ChunkId &a, const ChunkId &b) { return a.bytes < b.bytes; }
    // The id is a cryptographic hash already: its first bytes are as good as any hash of it.
    friend size_t qHash(const ChunkId &id, size_t seed = 0) noexcept
    {
        size_t value = 0;
        std::memcpy(&value, id.bytes.data(), sizeof value);
        return value ^ seed;
    }
};

namespace std {
template <> struct hash<ChunkId>
{
    std::size_t operator()(const ChunkId &id) const noexcept { return qHash(id); }
};
} // namespace std

// SHA-512/256 of `size` bytes at `data` (OpenSSL's).
ChunkId chunkIdOf(const void *data, qsizetype size);
inline ChunkId chunkIdOf(QByteArrayView bytes)
{
    return chunkIdOf(bytes.data(), bytes.size());
}
