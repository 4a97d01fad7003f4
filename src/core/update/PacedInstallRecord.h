// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>

// The install record (maj.conf) while an update runs: which version of each file is in place.
//
// The file is rewritten whole, through a temporary file and a rename. During a large update
// the rewrites are paced: one is made after a file while the record is small next to the files
// recorded since the last rewrite, otherwise once an interval has passed; and never sooner than
// a multiple of the last rewrite's own duration (flush included), so that the record costs a
// bounded share of the update however large it grows or however slow the disk is.
class PacedInstallRecord
{
public:
    void reset(const QString &fileName, const QList<QByteArray> &names, const QList<int> &versions);

    // Every entry named `name` (byte for byte) gets `version`; a name not on record is
    // appended. The file is not written here.
    void set(const QByteArray &name, int version);

    bool hasPending() const { return m_pending > 0; }
    // True when pending entries should be written now.
    bool isWriteDue() const;
    // Writes the whole record now, after `makeDurable` (which makes the files it names durable:
    // its time counts as the write's). When `makeDurable` returns an error, nothing is written.
    // An English error sentence on failure, empty on success; on failure the entries stay
    // pending.
    QString write(const std::function<QString()> &makeDurable = {});
    // The same in two halves, for a write made elsewhere (another thread) from a copy of the
    // entries taken at beginWrite(); `written` tells whether it succeeded.
    void beginWrite();
    void endWrite(bool written);

    const QString &fileName() const { return m_fileName; }
    const QList<QByteArray> &names() const { return m_names; }
    const QList<int> &versions() const { return m_versions; }

    static constexpr int smallRecordRatio = 8;
    static constexpr qint64 intervalMs = 250;
    static constexpr qint64 slowWriteFactor = 20;

private:
    QString m_fileName;
    QList<QByteArray> m_names;
    QList<int> m_versions;
    QHash<QByteArray, QList<qsizetype>> m_positions; // built on the first set()
    int m_pending = 0;
    int m_writing = 0; // pending entries that the write under way records
    QElapsedTimer m_sinceLastWrite; // started when the last write began
    qint64 m_lastWriteMs = 0;
};
