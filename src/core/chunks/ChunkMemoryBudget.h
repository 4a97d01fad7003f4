// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

// The bytes that chunk bodies may hold in memory at once, across every file of an update:
// whatever the hosts send and however many files are fetched ahead, a fetch asks for a chunk only
// once its largest possible body fits in what is left.
class ChunkMemoryBudget : public QObject
{
    Q_OBJECT

public:
    // 32 MiB: eight of the largest chunks an index may name (ChunkIndex::largestChunk, 4 MiB)
    // at once, or a hundred of casync's usual 256 KiB at most.
    static constexpr qint64 defaultBytes = 32 << 20;

    explicit ChunkMemoryBudget(qint64 bytes = defaultBytes, QObject *parent = nullptr)
        : QObject(parent)
        , m_total(bytes)
        , m_left(bytes)
    {
    }

    // Another total, for what is taken from now on.
    void setTotal(qint64 bytes)
    {
        m_left += bytes - m_total;
        m_total = bytes;
    }

    // Takes `bytes` when they are left; false otherwise: wait for freed(). A body larger than the
    // whole budget is let through alone, so that nothing waits forever.
    bool take(qint64 bytes)
    {
        if (bytes > m_left && m_left < m_total)
            return false;
        m_left -= bytes;
        return true;
    }
    void giveBack(qint64 bytes)
    {
        m_left += bytes;
        emit freed();
    }
    qint64 left() const { return m_left; }

signals:
    void freed();

private:
    qint64 m_total;
    qint64 m_left;
};
