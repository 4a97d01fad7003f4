// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChunkIndex.h"
#include "Chunker.h"

#include <QByteArrayView>
#include <QString>

#include <memory>
#include <optional>

// Publishes files into a chunk store in casync's layout (ChunkLayout): cuts each file, names
// its chunks and adds the ones the store lacks, each a zstd frame. A chunk file is never
// overwritten nor removed: one that exists is taken as it is. Usage:
//
//     ChunkStoreWriter writer(serverRoot + "/Fichiers_jeu/blocs");
//     writer.begin();
//     for each piece of the file, in order: writer.add(piece);
//     QString error;
//     const std::optional<ChunkStoreWriter::Result> result = writer.finish(&error);
//     // result->index is the file's index; write it once its chunks are in place, as finish() returns
//
// add() cuts on the caller's thread; hashing, compression and writing run on a pool of one
// thread per core, at most a few megabytes of chunks waiting. A chunk written goes first to a
// temporary name beside its final one; finish() flushes the store's file system, then renames
// them, so that a chunk file under its final name always holds its whole frame, even after a
// power cut. Leftover temporary files (a run killed before finish()) are named
// .<64 hex digits>.cacnk.<random>.tmp; casync and the launchers pass them over.
class ChunkStoreWriter
{
public:
    struct Result
    {
        ChunkIndex index;
        qint64 chunksAdded = 0; // chunk files this file added to the store
        qint64 bytesAdded = 0; // their compressed bytes
    };

    explicit ChunkStoreWriter(const QString &storeDirectory, const ChunkerParameters &parameters = {});
    ~ChunkStoreWriter();
    ChunkStoreWriter(const ChunkStoreWriter &) = delete;
    ChunkStoreWriter &operator=(const ChunkStoreWriter &) = delete;

    // Starts a file.
    void begin();
    // The file's next bytes; they are copied.
    void add(QByteArrayView bytes);
    // Ends the file: waits for its chunks, and gives its index, or nothing when a chunk could not
    // be written (`error` then says why).
    std::optional<Result> finish(QString *error = nullptr);

    // begin(), the whole file at `path`, finish().
    std::optional<Result> addFile(const QString &path, QString *error = nullptr);

private:
    struct State;
    std::unique_ptr<State> state;
};
