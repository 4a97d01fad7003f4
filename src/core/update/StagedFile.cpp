// SPDX-License-Identifier: GPL-3.0-or-later
#include "StagedFile.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QHash>

#include <utility>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(const QString &what, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

StagedFile::StagedFile(const QString &target)
    : m_target(target)
{
}

StagedFile::~StagedFile()
{
    discard();
}

QString StagedFile::temporaryName(const QString &target, int n)
{
    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
    const QByteArray digest = QCryptographicHash::hash(target.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    QString name = target.left(slash + 1) + QStringLiteral(".maj-") + QString::fromLatin1(digest);
    if (n > 0)
        name += QLatin1Char('-') + QString::number(n);
    return name + QStringLiteral(".part");
}

bool StagedFile::open(const QSet<QString> &namesInUse)
{
    const QByteArray targetPath = QFile::encodeName(m_target);
    m_resolvedTarget = m_target;
    struct stat linkStatus;
    if (::lstat(targetPath.constData(), &linkStatus) == 0 && S_ISLNK(linkStatus.st_mode)) {
        // The player's link: the file it leads to is the one to replace.
        char resolved[PATH_MAX];
        if (!::realpath(targetPath.constData(), resolved)) {
            m_error = systemError(QStringLiteral("cannot follow the link"), m_target);
            return false;
        }
        m_resolvedTarget = QFile::decodeName(resolved);
    }

    int n = 0;
    while (namesInUse.contains(temporaryName(m_resolvedTarget, n)))
        ++n;
    m_temporary = temporaryName(m_resolvedTarget, n);
    const QByteArray temporaryPath = QFile::encodeName(m_temporary);

    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temporaryPath.constData(), flags, 0666);
    if (fd < 0 && errno == EEXIST) {
        // A leftover of an interrupted run, or anything planted there: unlink() removes a link
        // itself, never what it points to.
        ::unlink(temporaryPath.constData());
        fd = ::open(temporaryPath.constData(), flags, 0666);
    }
    if (fd < 0) {
        m_error = systemError(QStringLiteral("cannot create"), m_temporary);
        m_temporary.clear();
        return false;
    }

    struct stat targetStatus;
    if (::stat(QFile::encodeName(m_resolvedTarget).constData(), &targetStatus) == 0 && S_ISREG(targetStatus.st_mode))
        ::fchmod(fd, targetStatus.st_mode & 07777);

    // The transfer hands over large chunks: a second buffer would only copy them once more.
    if (!m_file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        m_error = m_file.errorString();
        discard();
        return false;
    }
    return true;
}

void StagedFile::startWriteback(qint64 received)
{
    constexpr qint64 writebackStep = 8 << 20;
    if (received - m_writebackStarted < writebackStep || !m_file.isOpen())
        return;
    // Asks the kernel to start the writes only: the call does not wait for the disk.
    ::sync_file_range(m_file.handle(), m_writebackStarted, received - m_writebackStarted, SYNC_FILE_RANGE_WRITE);
    m_writebackStarted = received;
}

bool StagedFile::commit()
{
    if (m_temporary.isEmpty() || !m_file.isOpen()) {
        m_error = QStringLiteral("nothing to put in place for %1").arg(m_target);
        return false;
    }
    m_file.close();
    if (m_file.error() != QFileDevice::NoError) {
        m_error = m_file.errorString();
        discard();
        return false;
    }
    // rename(2) replaces the target in one step: there is never a moment without a whole file.
    if (std::rename(QFile::encodeName(m_temporary).constData(), QFile::encodeName(m_resolvedTarget).constData()) != 0) {
        m_error = systemError(QStringLiteral("cannot put in place"), m_resolvedTarget);
        discard();
        return false;
    }
    m_committed = true;
    return true;
}

void StagedFile::discard()
{
    if (m_committed || m_temporary.isEmpty())
        return;
    m_file.close();
    ::unlink(QFile::encodeName(m_temporary).constData());
    m_temporary.clear();
}

QString StagedFile::committedDirectory() const
{
    if (!m_committed)
        return {};
    const qsizetype slash = m_resolvedTarget.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral(".") : m_resolvedTarget.left(slash + 1);
}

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
