// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PackPlan.h"

#include <QByteArrayView>
#include <QList>

#include <functional>

// Cuts verified chunks of the small files' stream into the wanted files: a chunk may hold the
// parts of many files, and a file may lie across many chunks. Usage:
//
//     PackSplitter splitter(wantedRanges);   // in any order; the ranges do not overlap
//     for each chunk, verified, given once, in any order:
//         splitter.split(chunkOffset, chunkBytes, [&](qsizetype file, qint64 at, QByteArrayView part) {
//             return PackSplitter::writeTo(descriptors[file], at, part);
//         });
//         ... splitter.isComplete(file) once all of a file's bytes were written
class PackSplitter
{
public:
    // Writes `part` at `offsetInFile` of the file of range `file` (an index in the ranges given);
    // false stops the split.
    using Writer = std::function<bool(qsizetype file, qint64 offsetInFile, QByteArrayView part)>;

    explicit PackSplitter(const QList<PackPlan::Range> &wanted);

    // Gives `write` each wanted file's part of `bytes`, the stream's bytes from `streamOffset` on,
    // in stream order; false when a write failed (the parts written before it count).
    bool split(qint64 streamOffset, QByteArrayView bytes, const Writer &write);

    // Whether every byte of the file of range `file` was written.
    bool isComplete(qsizetype file) const { return written.at(file) == ranges.at(file).size; }
    qint64 bytesWritten(qsizetype file) const { return written.at(file); }

    // A Writer's work for a temporary file open for writing: `part` at `offsetInFile`, whole
    // (errno tells why not).
    static bool writeTo(int descriptor, qint64 offsetInFile, QByteArrayView part);

private:
    QList<PackPlan::Range> ranges;
    QList<qsizetype> byOffset; // indexes in `ranges`, by growing offset
    QList<qint64> written;
};
