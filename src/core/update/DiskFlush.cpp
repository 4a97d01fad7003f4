// SPDX-License-Identifier: GPL-3.0-or-later
#include "DiskFlush.h"

#include <QFile>

#include <utility>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void DiskFlush::add(const QString &directory)
{
    m_directories.insert(directory);
}

QString DiskFlush::flush()
{
    const QString error = flush(m_directories);
    if (error.isEmpty())
        m_directories.clear();
    return error;
}

QSet<QString> DiskFlush::take()
{
    return std::exchange(m_directories, {});
}

void DiskFlush::giveBack(const QSet<QString> &directories)
{
    m_directories.unite(directories);
}

QString DiskFlush::flush(const QSet<QString> &directories)
{
    QSet<dev_t> fileSystems;
    for (const QString &directory : directories) {
        const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat status;
        bool flushed = fd >= 0 && ::fstat(fd, &status) == 0;
        if (flushed && !fileSystems.contains(status.st_dev)) {
            flushed = ::syncfs(fd) == 0;
            if (flushed)
                fileSystems.insert(status.st_dev);
        }
        // The reason is taken before close() may change errno.
        const QString reason = flushed ? QString() : QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        if (!flushed)
            return QStringLiteral("cannot flush the files put in place in %1 to disk: %2").arg(directory, reason);
    }
    return {};
}
