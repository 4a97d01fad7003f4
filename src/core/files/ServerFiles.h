// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <sys/types.h>

// Files that the publishing side writes into a served tree. A web server usually runs as another
// user than the operator, so modes are set explicitly, whatever the umask; every file is written
// under a temporary name first and put in place by a rename, so a served name never shows a
// half-written file. The temporary names are ".<final name>.<hex digits>.tmp" beside the final
// name: a killed run leaves only such names, which the next run removes.
namespace ServerFiles {

constexpr mode_t fileMode = 0644;
constexpr mode_t directoryMode = 0755;

// A fresh temporary name beside `finalPath`.
QByteArray stagingPathFor(const QByteArray &finalPath);
// Whether a file name (without its directory) is one that stagingPathFor() makes.
bool isStagingName(QByteArrayView fileName);

// Writes all of `bytes` to a new file `path` (which must not exist) with fileMode, and starts its
// writeback. An English error, or empty; on error nothing stays at `path`.
QString writeNewFile(const QByteArray &path, QByteArrayView bytes);

// Makes `path` and its missing parents with directoryMode. An English error, or empty.
QString makeDirectories(const QByteArray &path);

// Flushes the file system that holds `path` to disk: one call makes every file written there
// durable. An English error, or empty.
QString flushFileSystem(const QByteArray &path);

// Flushes a directory's entries (the renames made in it). An English error, or empty.
QString flushDirectory(const QByteArray &path);

} // namespace ServerFiles
