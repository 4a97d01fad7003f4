// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "UpdateEngine.h"

#include <QList>

class ProgressLine;

// An install's files and bytes as the engine tells them, shown on the progress line:
// "[done/all] bytes of total  current file"; unless quiet, a line on standard error for each
// file fetched whole instead of from chunks, with the reason.
class InstallProgress
{
public:
    InstallProgress(ProgressLine &line, const QList<FileToInstall> &files, bool quiet);

    // Follows `engine` for the rest of its life.
    void follow(UpdateEngine &engine);
    void show(bool force = false);

    int filesDone() const { return m_filesDone; }
    qint64 bytesDone() const { return m_bytesDone; }

    // The bytes that the checksum file announces, or -1 when it does not know every file.
    static qint64 knownTotalSize(const QList<FileToInstall> &files);

private:
    ProgressLine &m_line;
    const QList<FileToInstall> &m_files;
    bool m_quiet;
    qint64 m_totalBytes;
    int m_filesDone = 0;
    qint64 m_bytesDone = 0;
    qint64 m_currentReceived = 0;
};
