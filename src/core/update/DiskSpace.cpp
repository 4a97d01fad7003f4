// SPDX-License-Identifier: GPL-3.0-or-later
#include "DiskSpace.h"

#include "GameLayout.h"
#include "StagedFile.h"
#include "TemporaryName.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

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
qint64 bytesOnDisk(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    return qint64(status.st_blocks) * 512;
}

// One file system that files of the update land on.
struct FileSystem
{
    qint64 available = 0;
    qint64 inUse = 0; // what the files so far add, less what their replaced copies freed
    qint64 peak = 0;
};

} // namespace

qint64 missingBytes(const QList<FileToInstall> &files)
{
    // Each target's own file system: a directory the player linked to another disk is measured
    // there. Keyed by device, each measured once.
    QHash<dev_t, FileSystem> fileSystems;
    QHash<QString, dev_t> deviceOfDirectory;
    const auto fileSystemOf = [&](const QString &target) -> FileSystem * {
        // The nearest directory that exists: a file's directories may not be made yet.
        QString folder = QFileInfo(target).path();
        while (!QFileInfo(folder).isDir() && folder != QLatin1String(".") && folder != QLatin1String("/"))
            folder = QFileInfo(folder).path();
        auto known = deviceOfDirectory.constFind(folder);
        if (known == deviceOfDirectory.cend()) {
            const QByteArray path = QFile::encodeName(folder);
            struct stat status = {};
            struct statvfs fileSystem = {};
            if (::stat(path.constData(), &status) != 0 || ::statvfs(path.constData(), &fileSystem) != 0)
                return nullptr; // unknown: the writes will tell
            if (!fileSystems.contains(status.st_dev))
                fileSystems.insert(status.st_dev, { qint64(fileSystem.f_bavail) * qint64(fileSystem.f_frsize), 0, 0 });
            known = deviceOfDirectory.insert(folder, status.st_dev);
        }
        return &fileSystems[*known];
    };

    // In order, as the files are installed: each arrives beside the copy it replaces, which
    // counts as freed once the new one has taken its place. A temporary file that an earlier
    // run left for it is either continued (its bytes are progress) or dropped when the file
    // starts (its room is given back): either way, the file needs that much less.
    for (const FileToInstall &file : files) {
        if (file.sha256.isEmpty())
            continue;
        const QString path = GameLayout::localPath(file.name);
        const QString target = StagedFile::stagingTarget(path);
        FileSystem *const fileSystem = fileSystemOf(target.isEmpty() ? path : target);
        if (!fileSystem)
            continue;
        const qint64 leftover = target.isEmpty() ? 0 : bytesOnDisk(TemporaryName::forTarget(target));
        fileSystem->inUse = saturatingSum(fileSystem->inUse, file.size) - leftover;
        fileSystem->peak = qMax(fileSystem->peak, fileSystem->inUse);
        // Below 0 when the copies replaced so far freed more than their successors took.
        fileSystem->inUse -= bytesOnDisk(target.isEmpty() ? path : target);
    }
    qint64 missing = 0;
    for (const FileSystem &fileSystem : std::as_const(fileSystems))
        missing = saturatingSum(missing, qMax<qint64>(0, fileSystem.peak - fileSystem.available));
    return missing;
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
