// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "UpdateEngine.h"

#include <QList>
#include <QString>

// Whether the files of an update fit on the file systems they land on.
namespace DiskSpace {

// How many more bytes than are free installing `files` in order in the game directory (the
// working directory) needs, summed over the file systems they land on; 0 when they fit. Each file
// arrives beside the copy it replaces (through the player's links: on the disk that copy is on),
// and that copy counts as freed only once the new one has taken its place; what a temporary file
// left for it holds already counts as the file's. A file that the checksum file does not size
// counts for nothing. Run it after the sweep of stale temporary files, which frees their room.
qint64 missingBytes(const QList<FileToInstall> &files);

// The bytes that the checksum file announces for `files`, those it does not size left out;
// never more than the largest qint64, however large the announced sizes.
qint64 announcedBytes(const QList<FileToInstall> &files);

// Megabytes (10^6 bytes, as "Mo" counts them), rounded up.
qint64 megabytesOf(qint64 bytes);

} // namespace DiskSpace
