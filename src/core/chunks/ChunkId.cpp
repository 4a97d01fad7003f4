// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChunkId.h"

#include <openssl/evp.h>

#include <cstdlib>

// Converts chunk ids to and from hex text, and computes them from a chunk's bytes with OpenSSL.
QByteArray ChunkId::toHex() const
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data()), qsizetype(size)).toHex();
}

std::optional<ChunkId> ChunkId::fromHex(QByteArrayView hex)
{
    if (hex.size() != qsizetype(2 * size))
        return std::nullopt;
    // QByteArray::fromHex skips characters that are not hex digits, so one bad digit would leave
    // fewer than 32 bytes and fromRaw, which copies 32 unchecked, would read past them. Upper-case
    // digits are accepted, though toHex writes lower case.
    for (const char character : hex) {
        if (!((character >= '0' && character <= '9') || (character >= 'a' && character <= 'f')
                || (character >= 'A' && character <= 'F')))
            return std::nullopt;
    }
    const QByteArray raw = QByteArray::fromHex(hex.toByteArray());
    return fromRaw(raw.constData());
}

ChunkId chunkIdOf(const void *data, qsizetype size)
{
    ChunkId id;
    unsigned int length = 0;
    // Fails only when the library cannot allocate a context: nothing sensible goes on from there.
    if (EVP_Digest(data, std::size_t(size), id.bytes.data(), &length, EVP_sha512_256(), nullptr) != 1
        || length != ChunkId::size)
        std::abort();
    return id;
}
