// SPDX-License-Identifier: GPL-3.0-or-later
#include "GameDirectoryLock.h"

#include "SystemError.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

GameDirectoryLock::Result GameDirectoryLock::tryAcquire()
{
    if (m_fd >= 0)
        return Result::Acquired;
    const auto failure = [this](const char *what, int error) {
        m_error = QStringLiteral("cannot %1 the game directory: %2").arg(QLatin1String(what), SystemError::text(error));
        return Result::Failed;
    };
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failure("open", errno);
    // flock() rather than fcntl() locks: they belong to the open directory, so a second lock
    // taken in the same process (a test, a second window) is refused as another program's is.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return Result::HeldElsewhere;
        return failure("lock", error);
    }
    m_fd = fd;
    return Result::Acquired;
}

void GameDirectoryLock::release()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
}
