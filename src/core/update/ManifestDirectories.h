// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>

// The directories that manifest paths ask for, made below the current directory.
namespace ManifestDirectories {

// Makes the directories of every path, outermost first: every '/' ends one ("a//b/" asks for
// "a/", "a//" and "a//b/"), and the text after the last '/' is not a directory. One that exists
// already stays; one that cannot be made is passed over with what lies below it, as a later
// write there fails anyway. A directory made here is flushed into its parent at once, so that
// no install record can name a file in a directory a power cut would take away. Each path's directories are made once,
// each level relative to the one above it: the work grows with the paths' length, not with their depth times their
// length, so a deep hostile path costs no more than reading it.
void create(const QList<QByteArray> &paths);

} // namespace ManifestDirectories
