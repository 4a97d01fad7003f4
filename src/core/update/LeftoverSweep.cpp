// SPDX-License-Identifier: GPL-3.0-or-later
#include "LeftoverSweep.h"

#include "GameLayout.h"
#include "StagedFile.h"
#include "TemporaryName.h"
#include "UpdatePlan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <dirent.h>
#include <unistd.h>

namespace LeftoverSweep {

namespace {

// Deletes leftover temporary files in three steps: the manifest's names give the directories, each
// directory is listed for names that TemporaryName recognises, and run() unlinks what is not to be
// kept. Relative paths are taken from the current directory, so it must be the game directory.
QSet<QString> directoriesOf(const QList<QByteArray> &manifestNames)
{
    // The empty string stands for the game directory itself, which is read even for an empty
    // manifest.
    QSet<QString> directories { QString() };
    for (const QByteArray &name : manifestNames) {
        // The path only places directories: the name alone tells where a temporary file lies.
        if (UpdatePlan::isFetchable(name, {}))
            directories.insert(GameLayout::localPath(name.left(name.lastIndexOf('/') + 1)));
    }
    return directories;
}

QStringList temporariesIn(const QSet<QString> &directories)
{
    QStringList found;
    for (const QString &directory : directories) {
        // No slash after an empty directory: "/" as the prefix would point at the file system's
        // root.
        const QString prefix = directory.isEmpty() ? QString() : QDir::cleanPath(directory) + QLatin1Char('/');
        DIR *listing = ::opendir(QFile::encodeName(directory.isEmpty() ? QStringLiteral(".") : directory).constData());
        if (!listing)
            continue;
        while (const dirent *entry = ::readdir(listing)) {
            if (TemporaryName::isOwn(entry->d_name))
                found.append(prefix + QFile::decodeName(entry->d_name));
        }
        ::closedir(listing);
    }
    return found;
}

// Gives both sides of the comparison in run() one spelling: "./data//x" and "data/x" become equal.
// Links are not resolved.
QString absolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

void run(const QList<QByteArray> &manifestNames, const QList<QByteArray> &fetchedNames)
{
    const QStringList found = temporariesIn(directoriesOf(manifestNames));
    if (found.isEmpty())
        return;

    QSet<QString> keep;
    for (const QByteArray &name : fetchedNames) {
        const QString temporary = TemporaryName::forTarget(StagedFile::stagingTarget(GameLayout::localPath(name)));
        keep.insert(absolute(temporary));
        keep.insert(absolute(TemporaryName::noteFor(temporary)));
    }
    // A failed removal is ignored, and the file stays.
    for (const QString &path : found) {
        // unlink() removes a link itself, never what it leads to, and never a directory.
        if (!keep.contains(absolute(path)))
            ::unlink(QFile::encodeName(path).constData());
    }
}

} // namespace LeftoverSweep
