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

    // Where a file's bytes come from: enough for a later run to tell whether the bytes an
    // interrupted run left may be continued.
    struct Origin
    {
        QByteArray name;
        int version = 0;
        QByteArray sha256; // what the checksum file says of it, or empty
        QByteArray validator; // the server's, or empty
    };

    // Creates the temporary file under the first of its candidate names that is not in
    // `namesInUse` (the temporary files of the same update still on their way). With `resumable`,
    // the bytes an earlier run left at the first name are kept instead when the note beside
    // them names the same file, version and hash, and a validator or a hash can vouch for them
    // at the end; resumeOffset() then tells how many there are.
    bool open(const QSet<QString> &namesInUse = {}, const Origin *resumable = nullptr);
    QIODevice *device() { return &m_file; }
    qint64 resumeOffset() const { return m_resumeOffset; }
    QByteArray resumeValidator() const { return m_resumeValidator; }
    // Writes the note that lets a later run continue these bytes (first names only).
    void noteOrigin(const Origin &origin);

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
    // The note beside a temporary file that says where its bytes come from.
    static QString originNoteName(const QString &temporary);
    // The file an update of `target` replaces: the target, or the file its link leads to.
    static QString stagingTarget(const QString &target);
    // Removes the temporary files and notes of the launcher's own naming in `directories`,
    // except those of the targets in `kept` (about to be fetched, so perhaps continued).
    static void removeLeftovers(const QSet<QString> &directories, const QList<QString> &kept);

private:
    QString m_target;
    QString m_resolvedTarget;
    QString m_temporary;
    QFile m_file;
    QString m_error;
    qint64 m_resumeOffset = 0;
    QByteArray m_resumeValidator;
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
