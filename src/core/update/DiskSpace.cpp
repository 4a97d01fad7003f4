// SPDX-License-Identifier: GPL-3.0-or-later
#include "DiskSpace.h"

#include <QFile>

#include <limits>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace DiskSpace {

namespace {

// Sizes come from the server: added without overflow, however large. `b` is at least 0.
qint64 saturatingSum(qint64 a, qint64 b)
{
    return a > 0 && b > std::numeric_limits<qint64>::max() - a ? std::numeric_limits<qint64>::max() : a + b;
}

// The bytes a file holds on disk, which its replacement frees.
qint64 bytesOnDisk(const QByteArray &name)
{
    struct stat status = {};
    if (::stat(name.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    return qint64(status.st_blocks) * 512;
}

} // namespace

qint64 missingBytes(const QList<FileToInstall> &files, const QString &directory)
{
    struct statvfs fileSystem = {};
    if (::statvfs(QFile::encodeName(directory).constData(), &fileSystem) != 0)
        return 0; // unknown: the writes will tell
    const qint64 available = qint64(fileSystem.f_bavail) * qint64(fileSystem.f_frsize);

    if (announcedBytes(files) <= available)
        return 0;

    // Less is free than the files hold: count what each replaced copy gives back, in order.
    qint64 inUse = 0;
    qint64 peak = 0;
    for (const FileToInstall &file : files) {
        if (!file.sha256.isEmpty())
            inUse = saturatingSum(inUse, file.size);
        peak = qMax(peak, inUse);
        // Below 0 when the copies replaced so far freed more than their successors took.
        inUse -= bytesOnDisk(file.name);
    }
    return qMax<qint64>(0, peak - available);
}

qint64 announcedBytes(const QList<FileToInstall> &files)
{
    qint64 total = 0;
    for (const FileToInstall &file : files) {
        if (!file.sha256.isEmpty())
            total = saturatingSum(total, file.size);
    }
    return total;
}

qint64 megabytesOf(qint64 bytes)
{
    constexpr qint64 megabyte = 1000 * 1000;
    return bytes / megabyte + (bytes % megabyte != 0 ? 1 : 0);
}

} // namespace DiskSpace
