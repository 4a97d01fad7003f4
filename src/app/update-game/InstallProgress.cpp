// SPDX-License-Identifier: GPL-3.0-or-later
#include "InstallProgress.h"

#include "DiskSpace.h"
#include "GameLayout.h"
#include "ProgressLine.h"
#include "ToolOutput.h"

#include <QFileInfo>

#include <algorithm>

// Keeps count of an install's files and bytes from the engine's signals and draws them on the
// progress line. Progress signals set the bytes of the current file; a file that ends well moves
// into the finished total. The line and the list are held by reference and must outlive this
// object.
InstallProgress::InstallProgress(ProgressLine &line, const QList<FileToInstall> &files, bool quiet)
    : m_line(line)
    , m_files(files)
    , m_quiet(quiet)
    , m_totalBytes(knownTotalSize(files))
{
}

// A single file without a SHA-256 gives -1, since a partial sum would pass for the whole.
qint64 InstallProgress::knownTotalSize(const QList<FileToInstall> &files)
{
    const bool allKnown
        = std::all_of(files.cbegin(), files.cend(), [](const FileToInstall &file) { return !file.sha256.isEmpty(); });
    return allKnown ? DiskSpace::announcedBytes(files) : -1;
}

// The lambdas hold `this` without a context object, so this object must stay alive while the
// engine can still emit.
void InstallProgress::follow(UpdateEngine &engine)
{
    QObject::connect(&engine, &UpdateEngine::progress, [this](qint64 received, qint64) {
        m_currentReceived = received;
        show();
    });
    QObject::connect(&engine, &UpdateEngine::fetchedWhole, [this](int index, const QString &why) {
        if (m_quiet)
            return;
        m_line.clear();
        ToolOutput::printError(QStringLiteral("%1: fetched whole, not from chunks: %2")
                                   .arg(ToolOutput::shown(m_files.at(index).name), why));
    });
    QObject::connect(&engine, &UpdateEngine::fileEnded, [this](int index, bool failed) {
        if (failed)
            return;
        // Files fetched ahead end without progress of their own: count what arrived.
        const FileToInstall &file = m_files.at(index);
        m_bytesDone += file.sha256.isEmpty() ? QFileInfo(GameLayout::localPath(file.name)).size() : file.size;
        m_currentReceived = 0;
        ++m_filesDone;
        show();
    });
}

// The count of finished files also serves as the index of the current one: with 2 of 5 done, the
// name at index 2 is shown. After the last file that index would be out of range, hence the early
// return, which `force` does not override.
void InstallProgress::show(bool force)
{
    if (!m_line.isEnabled() || m_filesDone >= m_files.size())
        return;
    using namespace ToolOutput;
    QString text = QStringLiteral("[%1/%2] %3")
                       .arg(m_filesDone)
                       .arg(m_files.size())
                       .arg(sizeText(m_bytesDone + m_currentReceived));
    if (m_totalBytes >= 0)
        text += QStringLiteral(" of ") + sizeText(m_totalBytes);
    text += QStringLiteral("  ") + shown(m_files.at(m_filesDone).name);
    m_line.show(text, force);
}
