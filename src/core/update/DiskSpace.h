// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "UpdateEngine.h"

#include <QList>
#include <QString>

// Whether the files of an update fit on the game directory's file system.
namespace DiskSpace {

// How many more bytes than are free there installing `files` in order needs; 0 when they fit.
// Each file arrives beside the copy it replaces, and that copy counts as freed only once the new
// one has taken its place. A file that the checksum file does not size counts for nothing.
qint64 missingBytes(const QList<FileToInstall> &files, const QString &directory = QStringLiteral("."));

// The bytes that the checksum file announces for `files`, those it does not size left out;
// never more than the largest qint64, however large the announced sizes.
qint64 announcedBytes(const QList<FileToInstall> &files);

// Megabytes (10^6 bytes, as "Mo" counts them), rounded up.
qint64 megabytesOf(qint64 bytes);

} // namespace DiskSpace
