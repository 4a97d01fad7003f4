// SPDX-License-Identifier: GPL-3.0-or-later
#include "ServerFiles.h"

#include "SystemError.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ServerFiles {

// Writes files and directories of a served tree through POSIX calls, with fixed modes and errors
// returned as English sentences, empty on success. A publisher writes under a name from
// stagingPathFor() with writeNewFile(), which only starts the writeback, so flushFileSystem() must
// succeed before the data counts as durable. A rename is durable after flushDirectory() on its
// directory. isStagingName() recognises the names that stagingPathFor() builds, so the two must
// change together.
QByteArray stagingPathFor(const QByteArray &finalPath)
{
    const qsizetype slash = finalPath.lastIndexOf('/');
    return finalPath.left(slash + 1) + '.' + finalPath.mid(slash + 1) + '.'
        + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".tmp";
}

bool isStagingName(QByteArrayView fileName)
{
    // Hex digits run from 1 to 16 because a 64-bit number is written without padding. Latin-1 maps
    // each byte to one character, so names that are not UTF-8 can be matched too.
    static const QRegularExpression pattern(QStringLiteral("^\\..+\\.[0-9a-f]{1,16}\\.tmp$"));
    return pattern.match(QString::fromLatin1(fileName.data(), fileName.size())).hasMatch();
}

QString writeNewFile(const QByteArray &path, QByteArrayView bytes)
{
    // O_EXCL refuses a path that exists, so the unlink on failure removes only a file created by
    // this call.
    const int descriptor = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    if (descriptor < 0)
        return QStringLiteral("cannot create %1: %2").arg(QFile::decodeName(path), SystemError::text(errno));
    // The umask may have taken bits from the mode given to open(); fchmod() sets them all.
    int error = ::fchmod(descriptor, fileMode) == 0 ? 0 : errno;
    qsizetype written = 0;
    while (error == 0 && written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + written, std::size_t(bytes.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        // A write that takes nothing sets no errno, so it is reported as a full disk instead of
        // looping for ever.
        if (count <= 0)
            error = count < 0 ? errno : ENOSPC;
        else
            written += count;
    }
    // The disk starts on it now rather than all at once when the file system is flushed.
    if (error == 0)
        ::sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    // close() can report a late write error; an earlier error is kept, as it is the first cause.
    if (::close(descriptor) != 0 && error == 0)
        error = errno;
    if (error == 0)
        return {};
    ::unlink(path.constData());
    return QStringLiteral("cannot write %1: %2").arg(QFile::decodeName(path), SystemError::text(error));
}

QString makeDirectories(const QByteArray &path)
{
    struct stat status;
    // A directory already there keeps its mode; only those made below get directoryMode.
    if (::stat(path.constData(), &status) == 0)
        return S_ISDIR(status.st_mode) ? QString()
                                       : QStringLiteral("cannot make the directory %1: %2")
                                             .arg(QFile::decodeName(path), SystemError::text(EEXIST));
    const qsizetype slash = path.lastIndexOf('/');
    // Parents come first: for "a/b/c" the calls go down to "a", then make "a", "a/b" and "a/b/c".
    // A slash at 0 has the root as parent, and -1 means a relative name, so both end the
    // recursion.
    if (slash > 0) {
        const QString parentError = makeDirectories(path.left(slash));
        if (!parentError.isEmpty())
            return parentError;
    }
    // EEXIST is no failure: another process may have made it since the stat(), or `path` ends in a
    // slash and the recursion just made it.
    if (::mkdir(path.constData(), directoryMode) != 0 && errno != EEXIST)
        return QStringLiteral("cannot make the directory %1: %2")
            .arg(QFile::decodeName(path), SystemError::text(errno));
    if (::chmod(path.constData(), directoryMode) != 0)
        return QStringLiteral("cannot set the mode of %1: %2").arg(QFile::decodeName(path), SystemError::text(errno));
    return {};
}

namespace {

QString flushWith(const QByteArray &path, int (*flush)(int), const char *what)
{
    // O_DIRECTORY makes a path that is not a directory fail here, for syncfs() as well as fsync().
    const int descriptor = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // errno is saved before close() can change it.
    const int error = descriptor < 0 || flush(descriptor) != 0 ? errno : 0;
    if (descriptor >= 0)
        ::close(descriptor);
    if (error == 0)
        return {};
    return QStringLiteral("cannot flush %1 %2: %3")
        .arg(QLatin1String(what), QFile::decodeName(path), SystemError::text(error));
}

} // namespace

QString flushFileSystem(const QByteArray &path)
{
    return flushWith(path, ::syncfs, "the file system of");
}

QString flushDirectory(const QByteArray &path)
{
    return flushWith(path, ::fsync, "the directory");
}

} // namespace ServerFiles
