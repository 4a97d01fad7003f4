// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChunkIndex.h"
#include "Chunker.h"

#include <QByteArrayView>
#include <QString>

#include <memory>
#include <optional>

// Publishes files into a chunk store in casync's layout (ChunkLayout): cuts each file, names
// its chunks and adds the ones the store lacks, each a zstd frame. Usage:
//
//     ChunkStoreWriter writer(serverRoot + "/Fichiers_jeu/blocs");
//     for each file:
//         writer.begin();
//         for each piece of the file, in order: writer.add(piece);
//         const std::optional<ChunkStoreWriter::Result> result = writer.finish(&error);
//     const QString error = writer.commit();
//     // then write the indexes: every chunk they name is in place
//
// add() cuts on the caller's thread; hashing, compression and writing run on a pool of one
// thread per core, at most a few megabytes of chunks waiting. A chunk written goes first to a
// temporary name beside its final one (ServerFiles); commit() flushes the store's file system
// once, then renames them all, so that a chunk file under its final name always holds its whole
// frame, even after a power cut, and a publication costs one flush however many files it adds.
// A chunk file that exists is kept when it is one whole zstd frame of the chunk's size (and, with
// `verifyExistingContent`, decompresses to the chunk's bytes); otherwise a new one replaces it.
class ChunkStoreWriter
{
public:
    struct Result
    {
        ChunkIndex index;
        qint64 chunksAdded = 0; // chunk files this file added to the store
        qint64 bytesAdded = 0; // their compressed bytes
        qint64 chunksRewritten = 0; // of those, chunk files that replace damaged ones
    };

    explicit ChunkStoreWriter(
        const QString &storeDirectory, const ChunkerParameters &parameters = {}, bool verifyExistingContent = false);
    ~ChunkStoreWriter();
    ChunkStoreWriter(const ChunkStoreWriter &) = delete;
    ChunkStoreWriter &operator=(const ChunkStoreWriter &) = delete;

    // Starts a file.
    void begin();
    // The file's next bytes; they are copied.
    void add(QByteArrayView bytes);
    // Ends the file: waits for its chunks, and gives its index, or nothing when a chunk could not
    // be written (`error` then says why). Its new chunks stand under temporary names until commit().
    std::optional<Result> finish(QString *error = nullptr);
    // Puts every chunk written since the last commit() in place. An English error, or empty.
    QString commit();

    // begin(), the whole file at `path`, finish() (commit() still to be called).
    std::optional<Result> addFile(const QString &path, QString *error = nullptr);

private:
    struct State;
    std::unique_ptr<State> state;
};
