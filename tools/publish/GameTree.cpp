// SPDX-License-Identifier: GPL-3.0-or-later
#include "GameTree.h"

#include "ManifestLimits.h"
#include "RecordFormat.h"
#include "ServerFiles.h"
#include "SystemError.h"
#include "UpdatePlan.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace GameTree {

namespace {

QString whiteSpaceName(char32_t character)
{
    switch (character) {
    case U' ':
        return QStringLiteral("a blank");
    case U'\t':
        return QStringLiteral("a tab");
    case U'\n':
        return QStringLiteral("a line feed");
    case U'\v':
        return QStringLiteral("a vertical tab");
    case U'\f':
        return QStringLiteral("a form feed");
    case U'\r':
        return QStringLiteral("a carriage return");
    default:
        return {};
    }
}

// Why `name` cannot stand in the manifest, or an empty string when it can. The launcher reads
// names as white-space separated tokens and takes their bytes as Latin-1; it requests a file at
// the server address followed by the name as URL text, where '#' and '?' end the path and '%'
// starts an escape. It counts the '*' bytes of a manifest as its records, so a '*' inside a name
// would count against its limit; a '$' inside a name is read back as part of it and is fine.
QString nameProblem(const QString &name)
{
    for (const char32_t character : name.toUcs4()) {
        const QString space = whiteSpaceName(character);
        if (!space.isEmpty())
            return QStringLiteral("the name holds %1, and the launcher reads names up to the first white space")
                .arg(space);
        if (character == U'#' || character == U'?' || character == U'%')
            return QStringLiteral("the name holds '%1', which would change the address the launcher requests it at")
                .arg(QChar(character));
        if (character == U'*')
            return QStringLiteral("the name holds '*', which the launcher counts as the start of a record");
        if (character > 0xFF) {
            const QString codePoint
                = QString::number(uint(character), 16).toUpper().rightJustified(4, QLatin1Char('0'));
            return QStringLiteral("the name holds U+%1, which Latin-1 cannot carry").arg(codePoint);
        }
    }
    return {};
}

// Why the launcher would pass over the record of `name` (as the manifest carries it) instead of
// fetching the file, or an empty string when it would fetch it. The launcher's own rule decides.
QString launcherRefusal(const QByteArray &name)
{
    switch (UpdatePlan::refusalOf(name, pathOf(name))) {
    case UpdatePlan::Refusal::None:
        return {};
    case UpdatePlan::Refusal::BeyondFileSystem:
        return QStringLiteral("the launcher would pass it over: with room for its temporary file beside it, the "
                              "name is longer than a file system allows (%1 bytes a component, %2 a path)")
            .arg(ManifestLimits::maximumComponentBytes)
            .arg(ManifestLimits::maximumPathBytes);
    case UpdatePlan::Refusal::UnsafePath:
        return QStringLiteral("the launcher would pass it over: the name could lead outside the game directory");
    case UpdatePlan::Refusal::ControlCharacter:
        return QStringLiteral("the launcher would pass it over: the name holds a control character (a byte below "
                              "0x20, or 0x7F)");
    case UpdatePlan::Refusal::Bookkeeping:
        return QStringLiteral("the launcher would pass it over: the name is one of its own files (maj.txt, maj.conf, "
                              "maj.sha256 or maj.sha256.minisig at the top, or the temporary name of a file on "
                              "its way)");
    case UpdatePlan::Refusal::RequestLeavesGameFiles:
        return QStringLiteral("the launcher would pass it over: its request for the name would leave the game "
                              "files' directory on the server");
    }
    return {};
}

QString specialFileKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("a special file");
}

// Why the regular file at `path` cannot be read, or empty. Opened without following a link and
// without waiting, so that nothing but a readable regular file passes.
QString unreadable(int directory, const char *path)
{
    const int descriptor = ::openat(directory, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return QStringLiteral("the file cannot be read: %1").arg(SystemError::text(errno));
    ::close(descriptor);
    return {};
}

class Walk
{
public:
    explicit Walk(const QByteArray &root)
        : m_root(root)
    {
    }

    Listing listing;

    void run()
    {
        char *const resolved = ::realpath(m_root.constData(), nullptr);
        const int directory = ::open(m_root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (!resolved || directory < 0) {
            listing.problems << QStringLiteral("cannot read the directory \"%1\": %2")
                                    .arg(QFile::decodeName(m_root), SystemError::text(errno));
            std::free(resolved);
            if (directory >= 0)
                ::close(directory);
            return;
        }
        m_canonicalRoot = QByteArray(resolved) + '/';
        std::free(resolved);
        walkDirectory(directory, QByteArray());
    }

private:
    void refuse(const QByteArray &name, const QString &why)
    {
        listing.problems << QStringLiteral("refused \"%1\": %2").arg(QString::fromUtf8(name), why);
    }

    // `directory` is taken over and closed.
    void walkDirectory(int directory, const QByteArray &prefix)
    {
        DIR *const stream = ::fdopendir(directory);
        if (!stream) {
            refuse(prefix, QStringLiteral("the directory cannot be read: %1").arg(SystemError::text(errno)));
            ::close(directory);
            return;
        }
        const auto closeStream = std::unique_ptr<DIR, int (*)(DIR *)>(stream, ::closedir);
        for (;;) {
            errno = 0;
            const dirent *const entry = ::readdir(stream);
            if (!entry) {
                if (errno != 0)
                    refuse(prefix, QStringLiteral("the directory cannot be read: %1").arg(SystemError::text(errno)));
                return;
            }
            const QByteArray entryName(entry->d_name);
            if (entryName == "." || entryName == "..")
                continue;
            visit(directory, entryName, prefix + entryName);
        }
    }

    void visit(int directory, const QByteArray &entryName, const QByteArray &name)
    {
        struct stat status;
        if (::fstatat(directory, entryName.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            refuse(name, QStringLiteral("it cannot be read: %1").arg(SystemError::text(errno)));
            return;
        }
        if (S_ISDIR(status.st_mode)) {
            const int child
                = ::openat(directory, entryName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                refuse(name + '/', QStringLiteral("the directory cannot be read: %1").arg(SystemError::text(errno)));
            else
                walkDirectory(child, name + '/');
            return;
        }
        if (S_ISLNK(status.st_mode)) {
            visitLink(name);
            return;
        }
        if (!S_ISREG(status.st_mode)) {
            refuse(
                name, QStringLiteral("it is %1, which has no content to serve").arg(specialFileKind(status.st_mode)));
            return;
        }
        if (checkName(name)) {
            const QString why = unreadable(directory, entryName.constData());
            if (why.isEmpty())
                listing.files.append({ QString::fromUtf8(name).toLatin1(), m_root + '/' + name });
            else
                refuse(name, why);
        }
    }

    void visitLink(const QByteArray &name)
    {
        const QByteArray path = m_root + '/' + name;
        char *const resolved = ::realpath(path.constData(), nullptr);
        if (!resolved) {
            const int error = errno;
            QByteArray target(PATH_MAX, '\0');
            const ssize_t length = ::readlink(path.constData(), target.data(), std::size_t(target.size()));
            target.truncate(std::max<ssize_t>(length, 0));
            refuse(name,
                error == ENOENT ? QStringLiteral("it is a symbolic link that leads to no file (\"%1\")")
                                      .arg(QFile::decodeName(target))
                                : QStringLiteral("it is a symbolic link that cannot be followed: %1")
                                      .arg(SystemError::text(error)));
            return;
        }
        const QByteArray target(resolved);
        std::free(resolved);
        if (!target.startsWith(m_canonicalRoot)) {
            refuse(name,
                QStringLiteral("it is a symbolic link that leads outside the published tree, to \"%1\"; "
                               "nothing from outside the tree is published")
                    .arg(QFile::decodeName(target)));
            return;
        }
        struct stat status;
        if (::stat(target.constData(), &status) != 0) {
            refuse(name, QStringLiteral("it cannot be read: %1").arg(SystemError::text(errno)));
            return;
        }
        if (S_ISDIR(status.st_mode)) {
            refuse(name,
                QStringLiteral("it is a symbolic link to a directory, which is not followed; publish its files "
                               "under their own names"));
            return;
        }
        if (!S_ISREG(status.st_mode)) {
            refuse(name,
                QStringLiteral("it is a symbolic link to %1, which has no content to serve")
                    .arg(specialFileKind(status.st_mode)));
            return;
        }
        if (checkName(name)) {
            const QString why = unreadable(AT_FDCWD, target.constData());
            if (why.isEmpty())
                listing.files.append({ QString::fromUtf8(name).toLatin1(), target });
            else
                refuse(name, why);
        }
    }

    // Whether `name` may stand in the manifest; refuses it when not.
    bool checkName(const QByteArray &name)
    {
        const QString text = QString::fromUtf8(name);
        QString problem
            = text.toUtf8() == name ? nameProblem(text) : QStringLiteral("the name is not valid UTF-8 on disk");
        if (problem.isEmpty())
            problem = launcherRefusal(text.toLatin1());
        if (problem.isEmpty())
            return true;
        refuse(name, problem);
        return false;
    }

    const QByteArray m_root;
    QByteArray m_canonicalRoot; // with a final '/'
};

} // namespace

QByteArray pathOf(const QByteArray &name)
{
    const qsizetype lastSlash = name.lastIndexOf('/');
    return lastSlash < 0 ? name : name.left(lastSlash + 1);
}

Listing list(const QString &gameDirectory)
{
    Walk walk(QFile::encodeName(gameDirectory));
    walk.run();
    Listing listing = std::move(walk.listing);
    std::sort(listing.files.begin(), listing.files.end(),
        [](const GameFile &a, const GameFile &b) { return a.name < b.name; });
    listing.problems.sort();

    // The launcher's limits on the manifest, with every version at its longest: a release that
    // passes here is accepted by every launcher, whatever versions its files get.
    if (listing.files.size() > ManifestLimits::maximumManifestRecords)
        listing.problems << QStringLiteral("the tree holds %1 game files, and a launcher refuses a manifest of "
                                           "more than %2 records")
                                .arg(listing.files.size())
                                .arg(ManifestLimits::maximumManifestRecords);
    qint64 manifestSize = RecordFormat::formatManifest({}, {}, {}).size();
    for (const GameFile &file : std::as_const(listing.files))
        manifestSize += RecordFormat::formatManifest({ file.name }, { pathOf(file.name) }, { INT_MIN }).size()
            - RecordFormat::formatManifest({}, {}, {}).size();
    if (manifestSize > ManifestLimits::maximumManifestSize)
        listing.problems << QStringLiteral("the manifest of this tree could take %1 bytes, and a launcher refuses "
                                           "one of more than %2")
                                .arg(manifestSize)
                                .arg(ManifestLimits::maximumManifestSize);
    return listing;
}

} // namespace GameTree
