// SPDX-License-Identifier: GPL-3.0-or-later
#include "LauncherExecutable.h"

#include "GameLayout.h"

#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstring>
#include <elf.h>

namespace LauncherExecutable {

namespace {

// e_type and e_machine lie at the same place in the headers of both classes, and end the first
// headerBytes.
static_assert(headerBytes == offsetof(Elf64_Ehdr, e_version));
static_assert(offsetof(Elf32_Ehdr, e_type) == offsetof(Elf64_Ehdr, e_type));
static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));
constexpr qsizetype typeOffset = offsetof(Elf64_Ehdr, e_type);
constexpr qsizetype machineOffset = offsetof(Elf64_Ehdr, e_machine);

QByteArray runningHeader()
{
    QFile self(QStringLiteral("/proc/self/exe"));
    return self.open(QIODevice::ReadOnly) ? self.read(headerBytes) : QByteArray();
}

// A program or a position-independent one, in the byte order of the running program.
bool isElfExecutable(QByteArrayView header)
{
    if (header.size() < headerBytes || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0)
        return false;
    Elf64_Half type;
    std::memcpy(&type, header.data() + typeOffset, sizeof type);
    return type == ET_EXEC || type == ET_DYN;
}

} // namespace

bool isNamedBy(const QByteArray &name)
{
    return GameLayout::executableFileNames.contains(QDir::cleanPath(GameLayout::localPath(name)));
}

bool fitsThisMachine(QByteArrayView header)
{
    static const QByteArray running = runningHeader();
    if (running.size() < headerBytes || header.size() < headerBytes)
        return false;
    const auto same = [&](qsizetype offset, qsizetype size) {
        return std::memcmp(header.data() + offset, running.data() + offset, size) == 0;
    };
    // The byte order is compared before the type is read in the running program's order.
    return same(EI_CLASS, 1) && same(EI_DATA, 1) && isElfExecutable(header) && isElfExecutable(running)
        && same(machineOffset, sizeof(Elf64_Half));
}

} // namespace LauncherExecutable
