// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChecksumFile.h"
#include "ChunkStoreWriter.h"
#include "FileHash.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

// The small files' stream: the bytes of every game file smaller than the chunk threshold,
// concatenated in the order of their lines in maj.sha256, cut into the chunk store while the
// files are read for their own hashes. The stream itself is never held whole nor written: only
// its chunks, its SHA-256 and its size come out. Usage:
//
//     PackStream pack(serverFolder + ChunkLayout::chunkFolder, threshold);
//     for each game file, in the order of its line:
//         if (its size < pack.threshold()) pack.add(each piece of it, in order);
//     const std::optional<PackStream::Result> result = pack.finish(&error);
//     pack.commit();   // then write result->index as index/<result->pack.sha256>.caibx
class PackStream
{
public:
    struct Result
    {
        ChecksumFile::Pack pack; // the paquet line
        ChunkStoreWriter::Result chunks; // the stream's index and the chunks it added
    };

    PackStream(const QString &storeDirectory, qint64 threshold, bool verifyExistingContent = false);

    qint64 threshold() const { return packThreshold; }
    // The next bytes of the stream.
    void add(QByteArrayView bytes);
    // Ends the stream. Nothing when it is empty (no paquet line then) or when a chunk could not be
    // written (`error` then says why).
    std::optional<Result> finish(QString *error);
    // Puts the stream's chunks in place (ChunkStoreWriter::commit()). An English error, or empty.
    QString commit() { return writer.commit(); }

private:
    const qint64 packThreshold;
    ChunkStoreWriter writer;
    Sha256 hash;
    qint64 size = 0;
};
