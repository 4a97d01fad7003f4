// SPDX-License-Identifier: GPL-3.0-or-later
#include "StagedFile.h"

#include "SystemError.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <openssl/crypto.h>

namespace {

// The file that a write through the player's link `path` would create, when the link leads to
// no file: the last name its chain of links reaches, in its directory, which must exist. Only
// inside the game directory (the working directory): a link that leaves it is followed to a
// file that is there already, never to make one. Empty, with errno set, otherwise.
QString danglingLinkTarget(QByteArray path)
{
    // As many links in a row as the system follows before it gives up (MAXSYMLINKS).
    constexpr int linksInARow = 40;
    for (int links = 0;; ++links) {
        struct stat status;
        if (::lstat(path.constData(), &status) != 0) {
            if (errno != ENOENT)
                return {};
            break;
        }
        if (!S_ISLNK(status.st_mode) || links == linksInARow) {
            errno = S_ISLNK(status.st_mode) ? ELOOP : ENOENT;
            return {};
        }
        char text[PATH_MAX];
        const ssize_t length = ::readlink(path.constData(), text, sizeof text);
        if (length < 0 || length == sizeof text)
            return {};
        const QByteArray next(text, length);
        path = next.startsWith('/') ? next : path.left(path.lastIndexOf('/') + 1) + next;
    }

    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray name = path.mid(slash + 1);
    const QByteArray directory = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    if (name.isEmpty() || name == "." || name == "..") {
        errno = ENOENT;
        return {};
    }
    char resolvedDirectory[PATH_MAX];
    char gameDirectory[PATH_MAX];
    if (!::realpath(directory.constData(), resolvedDirectory) || !::realpath(".", gameDirectory))
        return {};
    const QByteArray inside = QByteArray(gameDirectory) + '/';
    const QByteArray target = QByteArray(resolvedDirectory) + '/' + name;
    if (!target.startsWith(inside)) {
        errno = ENOENT;
        return {};
    }
    return QFile::decodeName(target);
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

QString StagedFile::stagingTarget(const QString &target)
{
    return stagingTarget(target, nullptr);
}

QString StagedFile::stagingTarget(const QString &target, std::optional<mode_t> *regularFileMode)
{
    const QByteArray targetPath = QFile::encodeName(target);
    struct stat status;
    const bool found = ::lstat(targetPath.constData(), &status) == 0;
    if (!found || !S_ISLNK(status.st_mode)) {
        if (regularFileMode)
            *regularFileMode = found && S_ISREG(status.st_mode) ? std::optional(status.st_mode & 07777) : std::nullopt;
        return target;
    }
    // The player's link: the file it leads to is the one to replace.
    char resolved[PATH_MAX];
    if (!::realpath(targetPath.constData(), resolved))
        return errno == ENOENT ? danglingLinkTarget(targetPath) : QString();
    if (regularFileMode)
        *regularFileMode = ::stat(resolved, &status) == 0 && S_ISREG(status.st_mode)
            ? std::optional(status.st_mode & 07777)
            : std::nullopt;
    return QFile::decodeName(resolved);
}

bool StagedFile::open(const QSet<QString> &namesInUse, const ResumeNote *resumable)
{
    // The mode of the file replaced, kept by its successor; a first install finds none.
    std::optional<mode_t> targetMode;
    m_resolvedTarget = stagingTarget(m_target, &targetMode);
    if (m_resolvedTarget.isEmpty()) {
        const QString reason = SystemError::last();
        m_error = QStringLiteral("cannot follow the link %1: %2").arg(m_target, reason);
        return false;
    }

    int n = 0;
    m_temporary = TemporaryName::forTarget(m_resolvedTarget);
    while (namesInUse.contains(m_temporary))
        m_temporary = TemporaryName::forTarget(m_resolvedTarget, ++n);
    const QByteArray temporaryPath = QFile::encodeName(m_temporary);
    const QByteArray notePath = QFile::encodeName(TemporaryName::noteFor(m_temporary));

    m_resumeOffset = 0;
    m_resumeValidator.clear();
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Most names are free: then nothing stands there to resume or to remove first.
    int fd = ::open(temporaryPath.constData(), flags, 0666);
    int openError = fd < 0 ? errno : 0;
    if (openError == EEXIST && resumable && n == 0) {
        fd = ::open(temporaryPath.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        const std::optional<ResumeNote> note
            = fd >= 0 ? ResumeNote::read(TemporaryName::noteFor(m_temporary)) : std::nullopt;
        if (note && note->allowsResuming(*resumable) && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
            && status.st_size > 0) {
            m_resumeOffset = status.st_size;
            m_resumeValidator = note->validator;
            m_noteMayExist = true;
        } else if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // A note of an earlier run is not left beside bytes that are not the ones it describes.
    if (m_resumeOffset == 0)
        m_noteMayExist = ::unlink(notePath.constData()) != 0 && errno != ENOENT;
    if (fd < 0 && openError == EEXIST) {
        // A leftover of an interrupted run, or anything planted there: unlink() removes a link
        // itself, never what it points to.
        ::unlink(temporaryPath.constData());
        fd = ::open(temporaryPath.constData(), flags, 0666);
        openError = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        errno = openError;
        const QString reason = SystemError::last();
        m_error = QStringLiteral("cannot create %1's temporary file %2: %3").arg(m_target, m_temporary, reason);
        m_temporary.clear();
        return false;
    }

    if (targetMode)
        ::fchmod(fd, *targetMode);

    // The transfer hands over large chunks: a second buffer would only copy them once more.
    // Readable too: a resumed download's start is hashed from the file.
    if (!m_file.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)
        || (m_resumeOffset > 0 && !m_file.seek(m_resumeOffset))) {
        if (!m_file.isOpen())
            ::close(fd);
        m_error
            = QStringLiteral("cannot open %1's temporary file %2: %3").arg(m_target, m_temporary, m_file.errorString());
        discard();
        return false;
    }
    m_writebackStarted = m_resumeOffset;
    return true;
}

void StagedFile::noteOrigin(const ResumeNote &origin)
{
    // Only the first name is looked for by a later run.
    if (m_temporary.isEmpty() || m_temporary != TemporaryName::forTarget(m_resolvedTarget))
        return;
    m_noteMayExist = true;
    origin.write(TemporaryName::noteFor(m_temporary));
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

bool StagedFile::commit(const Signed &expected, const QByteArray &producedSha256)
{
    if (m_temporary.isEmpty() || !m_file.isOpen()) {
        m_error = QStringLiteral("nothing to put in place for %1").arg(m_target);
        return false;
    }
    if (!expected.sha256.isEmpty()) {
        struct stat status;
        const qint64 length = ::fstat(m_file.handle(), &status) == 0 ? qint64(status.st_size) : -1;
        QString refusal;
        if (length != expected.size)
            refusal = QStringLiteral("%1 has %2 bytes instead of %3").arg(m_target).arg(length).arg(expected.size);
        else if (producedSha256.size() != expected.sha256.size()
            || CRYPTO_memcmp(producedSha256.constData(), expected.sha256.constData(), size_t(expected.sha256.size()))
                != 0)
            refusal = QStringLiteral("%1's SHA-256 differs from the expected one").arg(m_target);
        if (!refusal.isEmpty()) {
            m_error = refusal + QStringLiteral(": the installed copy is kept");
            m_contentRefused = true;
            discard();
            return false;
        }
    }
    m_file.close();
    if (m_file.error() != QFileDevice::NoError) {
        m_error = m_file.errorString();
        discard();
        return false;
    }
    // rename(2) replaces the target in one step: there is never a moment without a whole file.
    if (std::rename(QFile::encodeName(m_temporary).constData(), QFile::encodeName(m_resolvedTarget).constData()) != 0) {
        const QString reason = SystemError::last();
        m_error = QStringLiteral("cannot put in place %1: %2").arg(m_resolvedTarget, reason);
        discard();
        return false;
    }
    m_committed = true;
    if (m_noteMayExist)
        ::unlink(QFile::encodeName(TemporaryName::noteFor(m_temporary)).constData());
    return true;
}

void StagedFile::discard()
{
    if (m_committed || m_temporary.isEmpty())
        return;
    m_file.close();
    ::unlink(QFile::encodeName(m_temporary).constData());
    ::unlink(QFile::encodeName(TemporaryName::noteFor(m_temporary)).constData());
    m_temporary.clear();
}
