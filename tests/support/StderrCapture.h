// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// Sends this process's standard error to a temporary file for the life of the object, so that a
// test can read what the code under test printed there. What was caught goes on to the real
// standard error at the end, so that nothing is lost from the test's log.
class StderrCapture
{
public:
    StderrCapture()
    {
        if (!m_file.open())
            return;
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        if (m_saved >= 0 && ::dup2(m_file.handle(), STDERR_FILENO) < 0) {
            ::close(m_saved);
            m_saved = -1;
        }
    }
    ~StderrCapture()
    {
        if (m_saved < 0)
            return;
        const QByteArray caught = text();
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        if (::write(STDERR_FILENO, caught.constData(), size_t(caught.size())) < 0)
            return;
    }

    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    bool isCapturing() const { return m_saved >= 0; }

    QByteArray text() const
    {
        std::fflush(stderr);
        QFile file(m_file.fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The lines caught so far that begin with `prefix`.
    QList<QByteArray> linesStartingWith(const QByteArray &prefix) const
    {
        QList<QByteArray> found;
        const QList<QByteArray> lines = text().split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith(prefix))
                found.append(line);
        }
        return found;
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};
