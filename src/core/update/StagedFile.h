// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QString>

#include <sys/types.h>

// A game file on its way in: its bytes go to a temporary file beside the installed copy, which
// is replaced in one rename once they are whole.
//
// Only the content changes: a symbolic link at the target (made by the player) is followed and
// the file it leads to is replaced, keeping its permission bits. The temporary file is created
// exclusively and never through a link: whatever stands at its name is removed first.
class StagedFile
{
public:
    explicit StagedFile(const QString &target);
    ~StagedFile(); // discards what was not committed

    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // Creates the temporary file under the first of its candidate names that is not in
    // `namesInUse` (the temporary files of the same update still on their way).
    bool open(const QSet<QString> &namesInUse = {});
    QIODevice *device() { return &m_file; }

    // Starts writing the received bytes out to disk without waiting, once enough have come since
    // the last call: the flush that precedes the record then finds little left to do.
    void startWriteback(qint64 received);
    // Puts the received bytes in place of the target.
    bool commit();
    // Closes and removes the temporary file; the target stays as it was.
    void discard();

    const QString &target() const { return m_target; }
    const QString &temporaryPath() const { return m_temporary; }
    // The directory of the file that was replaced, once committed (for flushing it to disk).
    QString committedDirectory() const;
    QString errorString() const { return m_error; }

    // The temporary name of attempt `n` for a target: beside it, of a fixed short length (a
    // target name at the file system's limit still gets one), and the same at every run for
    // n = 0 (a leftover of an interrupted run is taken over by the next download of the file).
    static QString temporaryName(const QString &target, int n = 0);

private:
    QString m_target;
    QString m_resolvedTarget;
    QString m_temporary;
    QFile m_file;
    QString m_error;
    qint64 m_writebackStarted = 0;
    bool m_committed = false;
};

// Files put in place since the install record was last written, to be made durable before the
// record names them: one syncfs() per file system they live on.
class DiskFlush
{
public:
    void add(const QString &directory);
    bool isEmpty() const { return m_directories.isEmpty(); }
    // Flushes every file system touched since the last call. False when one could not be.
    bool flush();
    // Hands the directories over, for a flush made elsewhere.
    QSet<QString> take();
    static bool flush(const QSet<QString> &directories);

private:
    QSet<QString> m_directories;
};
