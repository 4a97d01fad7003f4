// SPDX-License-Identifier: GPL-3.0-or-later
#include "StagedFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <optional>
#include <utility>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(const QString &what, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

const QString temporarySuffix = QStringLiteral(".part");
const QString noteSuffix = QStringLiteral(".resume");

// The note: name, version, SHA-256 in hex and validator, one a line. Names and versions come
// from the manifest's blank-separated fields and validators from header values: no line breaks.
QByteArray formatNote(const StagedFile::Origin &origin)
{
    return origin.name + '\n' + QByteArray::number(origin.version) + '\n' + origin.sha256.toHex() + '\n'
        + origin.validator + '\n';
}

// Reads a note without following a link; nothing when there is none or it is not one.
std::optional<StagedFile::Origin> readNote(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    QFile file;
    QByteArray text;
    constexpr qint64 largestNote = 16 * 1024;
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        text = file.read(largestNote + 1);
    else
        ::close(fd);
    const QList<QByteArray> lines = text.split('\n');
    if (text.size() > largestNote || lines.size() != 5 || !lines.at(4).isEmpty())
        return std::nullopt;
    StagedFile::Origin origin;
    bool number = false;
    origin.name = lines.at(0);
    origin.version = lines.at(1).toInt(&number);
    origin.sha256 = QByteArray::fromHex(lines.at(2));
    origin.validator = lines.at(3);
    if (!number)
        return std::nullopt;
    return origin;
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
    return name + temporarySuffix;
}

QString StagedFile::originNoteName(const QString &temporary)
{
    return temporary.chopped(temporarySuffix.size()) + noteSuffix;
}

QString StagedFile::stagingTarget(const QString &target)
{
    const QByteArray targetPath = QFile::encodeName(target);
    struct stat linkStatus;
    if (::lstat(targetPath.constData(), &linkStatus) != 0 || !S_ISLNK(linkStatus.st_mode))
        return target;
    // The player's link: the file it leads to is the one to replace.
    char resolved[PATH_MAX];
    if (!::realpath(targetPath.constData(), resolved))
        return {};
    return QFile::decodeName(resolved);
}

void StagedFile::removeLeftovers(const QSet<QString> &directories, const QList<QString> &kept)
{
    // Run at every update check: the directories are read by name only, and what is kept is
    // worked out only when something of the launcher's own naming is found at all.
    static const QRegularExpression ownName(QStringLiteral("^\\.maj-[0-9a-f]{16}(-[0-9]+)?\\.(part|resume)$"));
    QStringList found;
    for (const QString &directory : directories) {
        const QString prefix = directory.isEmpty() ? QString() : QDir::cleanPath(directory) + QLatin1Char('/');
        DIR *listing = ::opendir(QFile::encodeName(directory.isEmpty() ? QStringLiteral(".") : directory).constData());
        if (!listing)
            continue;
        while (const dirent *entry = ::readdir(listing)) {
            if (std::strncmp(entry->d_name, ".maj-", 5) != 0)
                continue;
            const QString name = QFile::decodeName(entry->d_name);
            if (ownName.match(name).hasMatch())
                found.append(prefix + name);
        }
        ::closedir(listing);
    }
    if (found.isEmpty())
        return;

    QSet<QString> keep;
    for (const QString &target : kept) {
        const QString temporary = temporaryName(stagingTarget(target));
        keep.insert(QDir::cleanPath(QFileInfo(temporary).absoluteFilePath()));
        keep.insert(QDir::cleanPath(QFileInfo(originNoteName(temporary)).absoluteFilePath()));
    }
    for (const QString &path : std::as_const(found)) {
        // unlink() removes a link itself, never what it leads to, and never a directory.
        if (!keep.contains(QDir::cleanPath(QFileInfo(path).absoluteFilePath())))
            ::unlink(QFile::encodeName(path).constData());
    }
}

bool StagedFile::open(const QSet<QString> &namesInUse, const Origin *resumable)
{
    m_resolvedTarget = stagingTarget(m_target);
    if (m_resolvedTarget.isEmpty()) {
        m_error = systemError(QStringLiteral("cannot follow the link"), m_target);
        return false;
    }

    int n = 0;
    while (namesInUse.contains(temporaryName(m_resolvedTarget, n)))
        ++n;
    m_temporary = temporaryName(m_resolvedTarget, n);
    const QByteArray temporaryPath = QFile::encodeName(m_temporary);
    const QByteArray notePath = QFile::encodeName(originNoteName(m_temporary));

    m_resumeOffset = 0;
    m_resumeValidator.clear();
    int fd = -1;
    if (resumable && n == 0) {
        fd = ::open(temporaryPath.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        const std::optional<Origin> note = fd >= 0 ? readNote(originNoteName(m_temporary)) : std::nullopt;
        const bool same = note && note->name == resumable->name && note->version == resumable->version
            && note->sha256 == resumable->sha256 && (!note->validator.isEmpty() || !note->sha256.isEmpty());
        if (same && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
            m_resumeOffset = status.st_size;
            m_resumeValidator = note->validator;
        } else if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0)
        ::unlink(notePath.constData());

    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (fd < 0)
        fd = ::open(temporaryPath.constData(), flags, 0666);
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
    // Readable too: a resumed download's start is hashed from the file.
    if (!m_file.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)
        || !m_file.seek(m_resumeOffset)) {
        if (!m_file.isOpen())
            ::close(fd);
        m_error = m_file.errorString();
        discard();
        return false;
    }
    m_writebackStarted = m_resumeOffset;
    return true;
}

void StagedFile::noteOrigin(const Origin &origin)
{
    if (m_temporary.isEmpty() || m_temporary != temporaryName(m_resolvedTarget))
        return;
    const QByteArray notePath = QFile::encodeName(originNoteName(m_temporary));
    ::unlink(notePath.constData());
    const int fd = ::open(notePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    const QByteArray text = formatNote(origin);
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    if (!written)
        ::unlink(notePath.constData());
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
    ::unlink(QFile::encodeName(originNoteName(m_temporary)).constData());
    return true;
}

void StagedFile::discard()
{
    if (m_committed || m_temporary.isEmpty())
        return;
    m_file.close();
    ::unlink(QFile::encodeName(m_temporary).constData());
    ::unlink(QFile::encodeName(originNoteName(m_temporary)).constData());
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
