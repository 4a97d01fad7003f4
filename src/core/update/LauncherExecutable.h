// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>

// The launcher's own programs in the game directory (GameLayout::executableFileNames). An update
// replaces one only with a program this machine runs: a broken launcher could never start again
// to repair itself.
namespace LauncherExecutable {

// Whether the manifest name `name` is one of them, in the game directory's root ("./launcher"
// included).
bool isNamedBy(const QByteArray &name);

// The first bytes of a file that tell what it runs on: an ELF header's identification, type and
// machine.
inline constexpr qsizetype headerBytes = 20;

// Whether `header`, the start of a file, opens an ELF executable of the running program's kind:
// its class (32 or 64 bits), byte order and machine are those of /proc/self/exe. Nothing is run.
bool fitsThisMachine(QByteArrayView header);

} // namespace LauncherExecutable
