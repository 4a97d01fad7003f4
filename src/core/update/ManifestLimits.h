// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "TemporaryName.h"

#include <QtGlobal>

// What a server's manifest may ask of the launcher at most, so that a hostile or broken one
// cannot take the memory, the disk or the window's time.
namespace ManifestLimits {

// A record is "* name path version\n": with a name and a path of up to 100 bytes each and a
// version of up to 11 characters, about 216 bytes. A million such records fit with room to
// spare; a server that sends more is not sending a manifest.
constexpr qint64 maximumManifestSize = qint64(256) << 20;
// Under the size limit, records of a few bytes each would still be millions of entries to hold
// and plan: beyond this many records (counted as the '*' bytes that open them, as they arrive)
// the manifest is refused as an oversized one. It is read and planned off the window's thread.
constexpr qint64 maximumManifestRecords = 1'000'000;

// The file system's limits on a local name, counted in the bytes it has on disk (Linux's
// NAME_MAX, and PATH_MAX less its terminating NUL).
constexpr qsizetype maximumComponentBytes = 255;
constexpr qsizetype maximumPathBytes = 4095;

// The longest last component of a temporary file that stands beside a game file on its way: a
// name is kept only if that file fits too.
constexpr qsizetype temporaryComponentBytes = TemporaryName::longestBytes;

} // namespace ManifestLimits
