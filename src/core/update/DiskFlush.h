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
    // Flushes every file system touched since the last call. False when one could not be.
    bool flush();
    // Hands the directories over, for a flush made elsewhere.
    QSet<QString> take();
    static bool flush(const QSet<QString> &directories);

private:
    QSet<QString> m_directories;
};
