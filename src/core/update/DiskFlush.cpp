// SPDX-License-Identifier: GPL-3.0-or-later
#include "DiskFlush.h"

#include <QFile>
#include <QStringList>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <utility>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
    const QString reason = flushed ? QString() : QString::fromLocal8Bit(std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    if (flushed)
        return {};
    if (isDirectory(path))
        return QStringLiteral("cannot flush the files put in place in %1 to disk: %2").arg(path, reason);
    return QStringLiteral("cannot flush %1 to disk: %2").arg(path, reason);
}

} // namespace

void DiskFlush::addFile(const QString &file)
{
    m_paths.insert(file);
    const qsizetype slash = file.lastIndexOf(QLatin1Char('/'));
    m_paths.insert(slash < 0 ? QStringLiteral("./") : file.left(slash + 1));
}

void DiskFlush::addDirectory(const QString &directory)
{
    m_paths.insert(isDirectory(directory) ? directory : directory + QLatin1Char('/'));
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
