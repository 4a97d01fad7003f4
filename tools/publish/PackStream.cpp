// SPDX-License-Identifier: GPL-3.0-or-later
#include "PackStream.h"

PackStream::PackStream(const QString &storeDirectory, qint64 threshold, bool verifyExistingContent)
    : packThreshold(threshold)
    , writer(storeDirectory, ChunkerParameters::packStream(), verifyExistingContent)
{
    writer.begin();
}

void PackStream::add(QByteArrayView bytes)
{
    writer.add(bytes);
    hash.add(bytes);
    size += bytes.size();
}

std::optional<PackStream::Result> PackStream::finish(QString *error)
{
    std::optional<ChunkStoreWriter::Result> chunks = writer.finish(error);
    if (!chunks || size == 0)
        return std::nullopt;
    return Result { { hash.result(), size, packThreshold }, std::move(*chunks) };
}
