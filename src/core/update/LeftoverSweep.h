// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>

// The temporary files and notes that earlier runs left beside the game files.
namespace LeftoverSweep {

// Removes those of the launcher's own naming in the game directory and in the directories the
// manifest's names lie in, except those of `fetchedNames` (about to be fetched, so perhaps
// continued). Run at every update check: the directories are read by name only, and what is
// kept is worked out only when something of the launcher's naming is found at all.
void run(const QList<QByteArray> &manifestNames, const QList<QByteArray> &fetchedNames);

} // namespace LeftoverSweep
