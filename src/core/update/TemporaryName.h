// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QLatin1String>
#include <QString>

// The names of the launcher's temporary files, each beside the game file on its way: ".maj-",
// the first 16 hex digits of the SHA-1 of the target's path, "-N" for attempt N > 0, then ".part"
// for the bytes or ".resume" for the note that lets a later run continue them.
//
// Of a fixed short length, so that a target name at the file system's limit still gets one; and
// the same at every run for attempt 0, so that an interrupted run's leftover is taken over by the
// next download of the file.
namespace TemporaryName {

inline constexpr QLatin1String prefix(".maj-");
inline constexpr qsizetype digestDigits = 16;
inline constexpr QLatin1String bytesSuffix(".part");
inline constexpr QLatin1String noteSuffix(".resume");

// The longest last component of such a name, counting attempt numbers of up to three digits
// (the files of one name in flight at once stay far below a thousand).
inline constexpr qsizetype longestBytes = prefix.size() + digestDigits + 4 + noteSuffix.size();

// The temporary file of attempt `attempt` for `target`, in the target's directory.
QString forTarget(const QString &target, int attempt = 0);
// The note beside the temporary file `temporary`.
QString noteFor(const QString &temporary);
// Whether `fileName` (one path component) is of this naming, a temporary file's or a note's, in
// any case: on a case-insensitive file system ".MAJ-…PART" is such a file.
bool isOne(QByteArrayView fileName);
// Whether `fileName` is of this naming exactly as the launcher writes it: what a sweep removes.
bool isOwn(QByteArrayView fileName);

} // namespace TemporaryName
