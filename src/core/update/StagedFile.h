// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ResumeNote.h"
#include "TemporaryName.h"

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QString>

#include <optional>

#include <sys/types.h>

// A game file on its way in: its bytes go to a temporary file beside the installed copy, which
// is replaced in one rename once they are whole.
//
// Only the content changes: a symbolic link at the target (made by the player) is followed and
// the file it leads to is replaced, keeping its permission bits; a link that leads to no file
// yet gets its file made, as a write through it would, when that file lies in the game
// directory. The temporary file is created exclusively and never through a link: whatever
// stands at its name is removed first.
class StagedFile
{
public:
    explicit StagedFile(const QString &target);
    ~StagedFile(); // discards what was not committed

    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // Creates the temporary file under the first of its candidate names that is not in
    // `namesInUse` (the temporary files of the same update still on their way). With `resumable`,
    // the bytes an earlier run left at the first name are kept instead when the note beside
    // them allows resuming them as `resumable`; resumeOffset() then tells how many there are.
    bool open(const QSet<QString> &namesInUse = {}, const ResumeNote *resumable = nullptr);
    QIODevice *device() { return &m_file; }
    qint64 resumeOffset() const { return m_resumeOffset; }
    QByteArray resumeValidator() const { return m_resumeValidator; }
    // Writes the note that lets a later run continue these bytes (first names only).
    void noteOrigin(const ResumeNote &origin);

    // Starts writing the received bytes out to disk without waiting, once enough have come since
    // the last call: the flush that precedes the record then finds little left to do.
    void startWriteback(qint64 received);
    // What a file must be to be put in place: the size and SHA-256 (32 raw bytes) that an
    // accepted checksum file gives; no check without them (a file no line vouches for comes from
    // the origin alone).
    struct Signed
    {
        qint64 size = -1;
        QByteArray sha256;
    };
    // Puts the received bytes in place of the target, only when the temporary file holds exactly
    // `expected`: its length on disk is the signed size, and `producedSha256`, the SHA-256 that
    // the fetch saw of its bytes from the first to the last, is the signed one. This is the one
    // gate of every game file, whatever fetched it (whole, resumed, from several hosts, from
    // chunks); contentRefused() tells a refusal here from a failure to rename.
    bool commit(const Signed &expected, const QByteArray &producedSha256);
    bool contentRefused() const { return m_contentRefused; }
    // Closes and removes the temporary file; the target stays as it was.
    void discard();

    const QString &target() const { return m_target; }
    const QString &temporaryPath() const { return m_temporary; }
    // The file that was replaced, once committed (for flushing it to disk).
    QString committedFile() const { return m_committed ? m_resolvedTarget : QString(); }
    QString errorString() const { return m_error; }

    // The file an update of `target` replaces: the target, or the file its link leads to (or would
    // lead to, once made, inside the game directory).
    static QString stagingTarget(const QString &target);
    // The same, and the permission bits of that file when it is a regular one.
    static QString stagingTarget(const QString &target, std::optional<mode_t> *regularFileMode);

private:
    QString m_target;
    QString m_resolvedTarget;
    QString m_temporary;
    QFile m_file;
    QString m_error;
    qint64 m_resumeOffset = 0;
    QByteArray m_resumeValidator;
    qint64 m_writebackStarted = 0;
    bool m_noteMayExist = false; // a note beside the temporary file, to remove once committed
    bool m_committed = false;
    bool m_contentRefused = false;
};
