// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QSet>
#include <QString>

// Files put in place since the install record was last written, to be made durable before the
// record names them: the writing out of every file is started, then an fsync() of each file and
// of each directory it was renamed into is made, in parallel, so that the file system can share
// its journal commits among them. Only these files wait: another program's unwritten data on the
// same disk is left to it (a syncfs() would write all of it first). When the whole system holds
// little unwritten data, one syncfs() per file system does the same for less.
class DiskFlush
{
public:
    // A file put in place: its bytes, and its name in its directory.
    void addFile(const QString &file);
    // Makes every path added since the last successful call durable. On failure an English
    // sentence naming a file or directory that could not be flushed and why, and every path
    // stays to be flushed again; empty on success.
    QString flush();
    // Hands the paths over, for a flush made elsewhere; giveBack() returns them when that flush
    // failed.
    QSet<QString> take();
    void giveBack(const QSet<QString> &paths);
    static QString flush(const QSet<QString> &paths);

    // fsync() calls under way at once: enough for a disk to take them together, few enough
    // for two cores.
    static constexpr int parallelFlushes = 8;
    // Unwritten data of the whole system (dirty and under writeback) up to which a syncfs() of
    // each file system is cheaper than an fsync() of each file: it waits for little besides ours.
    static constexpr qint64 quietSystemBytes = 64 << 20;

private:
    QSet<QString> m_paths;
};
