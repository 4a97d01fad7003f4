// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChunkIndex.h"

#include <QString>

#include <atomic>
#include <vector>

// The bytes a player already holds of a file's new version, found by its chunk index: in an older
// copy of the file (cut with the index's own chunker, so that moved bytes are found too), and in
// place in what an interrupted run left of the new file. Reads files only; meant for a thread
// other than the window's, and stops early when `cancelled` turns true.
namespace ChunkSeed {

// For each chunk of the index, in the index's order.
struct Reuse
{
    static constexpr qint64 none = -1;
    std::vector<qint64> oldOffset; // where the older copy holds the chunk's bytes, or none
    std::vector<bool> inPlace; // the target already holds them at their offset
    qint64 reusedBytes = 0; // of the new file, found in place or in the older copy
    qint64 missingBytes = 0; // of the chunks still to fetch, each distinct chunk counted once
};

// `oldFd`: the older copy (-1 when none). `targetFd` with `keptBytes`: the new file's first bytes,
// left by an earlier run (0 when none). Every chunk found is checked against its id.
Reuse find(const ChunkIndex &index, int oldFd, int targetFd, qint64 keptBytes, const std::atomic<bool> &cancelled);

// Copies the chunks the older copy holds to their offsets in the target, adding each chunk's
// size to `produced` once written. An English sentence on failure, empty on success;
// `olderCopyEnded` tells a failure because the older copy is shorter than found (it changed
// meanwhile), which chunks fetched whole can still mend.
QString copyReused(const ChunkIndex &index, const Reuse &reuse, int oldFd, int targetFd, std::atomic<qint64> &produced,
    const std::atomic<bool> &cancelled, bool *olderCopyEnded);

} // namespace ChunkSeed
