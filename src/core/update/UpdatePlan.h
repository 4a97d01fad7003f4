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
// duplicates included. Entries whose name or path is unsafe (see below) are passed over.
// Runs in linear time.
Files filesToFetch(const QList<QByteArray> &installedNames, const QList<int> &installedVersions,
    const QList<QByteArray> &serverNames, const QList<QByteArray> &serverPaths, const QList<int> &serverVersions);

// False for a name or path that could lead outside the game directory (one that begins with
// '/' or holds a ".." component) or name another file than it says (one holding a NUL byte).
bool isSafeRelativePath(const QByteArray &path);

// The directories a manifest path asks for, outermost first: every '/' ends one, and the text
// after the last '/' is not a directory. "a//b/" gives "a/", "a//", "a//b/".
QList<QByteArray> directoryPrefixes(const QByteArray &path);

} // namespace UpdatePlan
