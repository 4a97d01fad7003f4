// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>

// Deciding what an update must fetch: pure functions, no file or network access.
namespace UpdatePlan {

struct Files
{
    QList<QByteArray> names;
    QList<QByteArray> paths;
    QList<int> versions;
};

// A manifest entry is current when the install record holds one record with the same name
// (byte for byte) and the same version. Every other entry is to be fetched, in manifest order,
// duplicates included. Entries that are not fetchable (see isFetchable) are passed over.
// Runs in linear time.
Files filesToFetch(const QList<QByteArray> &installedNames, const QList<int> &installedVersions,
    const QList<QByteArray> &serverNames, const QList<QByteArray> &serverPaths, const QList<int> &serverVersions);

// Whether a manifest entry may be planned at all: its name and path fit the file system, stay in
// the game directory and hold no control character, its name is none of the launcher's own
// files, and the request for it stays below the game files' directory on the server. Checks the
// lengths first, so that an entry far beyond them costs no more than reading it.
bool isFetchable(const QByteArray &name, const QByteArray &path);
// How many entries of a manifest are not fetchable.
int unfetchableCount(const QList<QByteArray> &names, const QList<QByteArray> &paths);

// The rule of isFetchable that an entry breaks first, in the order isFetchable checks them.
enum class Refusal {
    None, // fetchable
    BeyondFileSystem, // fitsFileSystem, with room for a temporary file beside the name
    UnsafePath, // isSafeRelativePath of the name or the path
    ControlCharacter, // holdsControlCharacter of the name or the path
    Bookkeeping, // isBookkeepingName
    RequestLeavesGameFiles, // requestStaysInGameFiles
};
Refusal refusalOf(const QByteArray &name, const QByteArray &path);

// False for a name or path that could lead outside the game directory (one that begins with
// '/' or holds a ".." component) or name another file than it says (one holding a NUL byte).
bool isSafeRelativePath(const QByteArray &path);

// True for a name or path holding a control character (a byte below 0x20, or 0x7F): such a name
// would reach a terminal, a log or a dialog as a command rather than as text.
bool holdsControlCharacter(const QByteArray &path);

// False when a component of `path` or the whole of it is longer than the file system allows,
// counted in the bytes the local name has on disk (a byte from 0x80 on, taken as Latin-1,
// becomes two bytes of UTF-8). The last component counts as at least `lastComponentAtLeast`
// bytes: room for a temporary file beside it.
bool fitsFileSystem(const QByteArray &path, qsizetype lastComponentAtLeast = 0);

// The launcher's own files: in the game directory's root the manifest, the install record and
// the checksum file with its signature; anywhere, the temporary names of files on their way
// (see TemporaryName). The update key maj.pub is not one of them: an update may ship a new one.
bool isBookkeepingName(const QByteArray &name);

// Whether the request for `name`, built as a game file's transfer builds it (percent escapes
// decoded, dot segments resolved), stays below the game files' directory on the server.
bool requestStaysInGameFiles(const QByteArray &name);

} // namespace UpdatePlan
