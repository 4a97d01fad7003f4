// SPDX-License-Identifier: GPL-3.0-or-later
#include "PacedInstallRecord.h"

#include "AtomicFile.h"
#include "RecordFormat.h"

#include <utility>

// Holds the record as two parallel lists and counts the entries set since the last write. The
// caller sets entries, asks isWriteDue(), then calls write(), or beginWrite() and endWrite()
// around a write of its own; both ways share the clock and counters that pace the next one.
void PacedInstallRecord::reset(const QString &fileName, const QList<QByteArray> &names, const QList<int> &versions)
{
    m_fileName = fileName;
    m_names = names;
    m_versions = versions;
    m_positions.clear();
    m_pending = 0;
    m_writing = 0;
    m_sinceLastWrite.invalidate();
    m_lastWriteMs = 0;
}

void PacedInstallRecord::set(const QByteArray &name, int version)
{
    if (m_positions.isEmpty() && !m_names.isEmpty()) {
        m_positions.reserve(m_names.size());
        for (qsizetype i = 0; i < m_names.size(); ++i)
            m_positions[m_names.at(i)].append(i);
    }
    auto found = m_positions.find(name);
    if (found != m_positions.end()) {
        for (qsizetype i : std::as_const(*found))
            m_versions[i] = version;
    } else {
        // Taken before the append, while the size is still the new entry's index.
        m_positions[name].append(m_names.size());
        m_names.append(name);
        m_versions.append(version);
    }
    ++m_pending;
}

bool PacedInstallRecord::isWriteDue() const
{
    if (m_pending == 0)
        return false;
    if (!m_sinceLastWrite.isValid())
        return true;
    // A write (with the flush that makes its files durable) takes at most a small share of the time.
    const qint64 elapsed = m_sinceLastWrite.elapsed();
    // A last write of 5 ms holds the next back for 100 ms; after that, with 800 names, 100 pending
    // are enough, and fewer wait for intervalMs.
    if (elapsed < slowWriteFactor * m_lastWriteMs)
        return false;
    return qsizetype(m_pending) * smallRecordRatio >= m_names.size() || elapsed >= intervalMs;
}

QString PacedInstallRecord::write(const std::function<QString()> &makeDurable)
{
    beginWrite();
    QString error = makeDurable ? makeDurable() : QString();
    if (error.isEmpty())
        error = writeFileAtomically(m_fileName, RecordFormat::formatInstallRecord(m_names, m_versions));
    endWrite(error.isEmpty());
    return error;
}

void PacedInstallRecord::beginWrite()
{
    m_sinceLastWrite.start();
    m_writing = std::exchange(m_pending, 0);
}

void PacedInstallRecord::endWrite(bool written)
{
    m_lastWriteMs = m_sinceLastWrite.elapsed();
    // Added, not assigned, as set() may have run since beginWrite(): 5 being written and 2 new
    // ones make 7.
    if (!written)
        m_pending += m_writing;
    m_writing = 0;
}
