// SPDX-License-Identifier: GPL-3.0-or-later
#include "DiskFlush.h"

#include <QFile>

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void DiskFlush::add(const QString &directory)
{
    m_directories.insert(directory);
}

bool DiskFlush::flush()
{
    return flush(take());
}

QSet<QString> DiskFlush::take()
{
    return std::exchange(m_directories, {});
}

bool DiskFlush::flush(const QSet<QString> &directories)
{
    bool flushed = true;
    QSet<dev_t> fileSystems;
    for (const QString &directory : directories) {
        const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat status;
        if (fd < 0 || ::fstat(fd, &status) != 0) {
            flushed = false;
        } else if (!fileSystems.contains(status.st_dev)) {
            fileSystems.insert(status.st_dev);
            flushed = ::syncfs(fd) == 0 && flushed;
        }
        if (fd >= 0)
            ::close(fd);
    }
    return flushed;
}
