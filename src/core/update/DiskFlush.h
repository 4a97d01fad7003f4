// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QSet>
#include <QString>

// Files put in place since the install record was last written, to be made durable before the
// record names them: one syncfs() per file system they live on.
class DiskFlush
{
public:
    void add(const QString &directory);
    // Flushes every file system touched since the last successful call. On failure an English
    // sentence naming the directory that could not be flushed and why, and every directory stays
    // to be flushed again; empty on success.
    QString flush();
    // Hands the directories over, for a flush made elsewhere; giveBack() returns them when that
    // flush failed.
    QSet<QString> take();
    void giveBack(const QSet<QString> &directories);
    static QString flush(const QSet<QString> &directories);

private:
    QSet<QString> m_directories;
};
