// SPDX-License-Identifier: GPL-3.0-or-later
#include "DiskFlush.h"

#include "SystemError.h"

#include <QFile>
#include <QHash>
#include <QStringList>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <utility>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isDirectory(const QString &path)
{
    return path.endsWith(QLatin1Char('/'));
}

// Starts writing a file's bytes out without waiting: done for every file before the first
// fsync(), their blocks are allocated together and one journal commit can record them all.
void startWriteback(const QString &path)
{
    if (isDirectory(path))
        return;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return; // the flush that follows tells why
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

// Why `path` could not be made durable; empty when it was.
QString flushPath(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int flags = O_CLOEXEC | (isDirectory(path) ? O_DIRECTORY : 0);
    int fd = ::open(name.constData(), O_RDONLY | flags);
    // A file the player made write-only is flushed through a write descriptor.
    if (fd < 0 && errno == EACCES && !isDirectory(path))
        fd = ::open(name.constData(), O_WRONLY | flags);
    const bool flushed = fd >= 0 && ::fsync(fd) == 0;
    // The reason is taken before close() may change errno.
    const QString reason = flushed ? QString() : SystemError::last();
    if (fd >= 0)
        ::close(fd);
    if (flushed)
        return {};
    if (isDirectory(path))
        return QStringLiteral("cannot flush the files put in place in %1 to disk: %2").arg(path, reason);
    return QStringLiteral("cannot flush %1 to disk: %2").arg(path, reason);
}

// The data the kernel holds unwritten for every program: /proc/meminfo's Dirty and Writeback;
// -1 when it cannot tell.
qint64 unwrittenSystemBytes()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    qint64 kibibytes = 0;
    int found = 0;
    for (const QByteArray &line : meminfo.readAll().split('\n')) {
        if (!line.startsWith("Dirty:") && !line.startsWith("Writeback:"))
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        bool ok = false;
        kibibytes += fields.value(1).toLongLong(&ok);
        found += ok ? 1 : 0;
    }
    return found == 2 ? kibibytes * 1024 : -1;
}

// One syncfs() per file system holding `ordered`, each path opened first so that one gone is
// told as an fsync() of it would tell it.
QString syncFileSystems(const QStringList &ordered)
{
    QString failure;
    QHash<dev_t, int> fileSystems;
    for (const QString &path : ordered) {
        const int flags = O_RDONLY | O_CLOEXEC | (isDirectory(path) ? O_DIRECTORY : 0);
        int fd = ::open(QFile::encodeName(path).constData(), flags);
        if (fd < 0 && errno == EACCES && !isDirectory(path))
            fd = ::open(QFile::encodeName(path).constData(), (flags & ~O_RDONLY) | O_WRONLY);
        struct stat status;
        if (fd < 0 || ::fstat(fd, &status) != 0) {
            if (fd >= 0)
                ::close(fd);
            failure = flushPath(path); // tells why, as the per-file flush would
            if (!failure.isEmpty())
                break;
            continue;
        }
        if (fileSystems.contains(status.st_dev))
            ::close(fd);
        else
            fileSystems.insert(status.st_dev, fd);
    }
    for (auto it = fileSystems.cbegin(); it != fileSystems.cend(); ++it) {
        if (failure.isEmpty() && ::syncfs(it.value()) != 0) {
            const QString reason = SystemError::last();
            failure = QStringLiteral("cannot flush the files put in place to disk: %1").arg(reason);
        }
        ::close(it.value());
    }
    return failure;
}

} // namespace

void DiskFlush::addFile(const QString &file)
{
    m_paths.insert(file);
    const qsizetype slash = file.lastIndexOf(QLatin1Char('/'));
    m_paths.insert(slash < 0 ? QStringLiteral("./") : file.left(slash + 1));
}

QString DiskFlush::flush()
{
    const QString error = flush(m_paths);
    if (error.isEmpty())
        m_paths.clear();
    return error;
}

QSet<QString> DiskFlush::take()
{
    return std::exchange(m_paths, {});
}

void DiskFlush::giveBack(const QSet<QString> &paths)
{
    m_paths.unite(paths);
}

QString DiskFlush::flush(const QSet<QString> &paths)
{
    // In name order, so that the failure told is the same whatever order the set keeps.
    QStringList ordered(paths.cbegin(), paths.cend());
    ordered.sort();
    const qint64 unwritten = ordered.size() > 1 ? unwrittenSystemBytes() : -1;
    if (unwritten >= 0 && unwritten <= quietSystemBytes)
        return syncFileSystems(ordered);
    for (const QString &path : std::as_const(ordered))
        startWriteback(path);
    QStringList reasons;
    if (ordered.size() <= 1) {
        for (const QString &path : std::as_const(ordered))
            reasons.append(flushPath(path));
    } else {
        // A pool of the flush's own: the shared one is sized for work on the processor, and
        // these threads mostly wait for the disk.
        QThreadPool pool;
        pool.setMaxThreadCount(int(std::min<qsizetype>(ordered.size(), parallelFlushes)));
        reasons = QtConcurrent::blockingMapped<QStringList>(&pool, ordered, flushPath);
    }
    const auto failure = std::find_if(reasons.cbegin(), reasons.cend(), [](const QString &r) { return !r.isEmpty(); });
    return failure == reasons.cend() ? QString() : *failure;
}
