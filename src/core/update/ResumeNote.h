// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Where the bytes of a temporary file come from, noted beside it: enough for a later run to tell
// whether the bytes an interrupted run left may be continued.
//
// On disk: the name, the version, the SHA-256 in hex and the validator, one a line. Names and
// versions come from the manifest's blank-separated fields and validators from header values:
// none holds a line break.
struct ResumeNote
{
    QByteArray name;
    int version = 0;
    QByteArray sha256; // what the checksum file says of the file, or empty
    QByteArray validator; // the server's, or empty

    // Whether the bytes this note describes may be continued as `wanted`: the same file, version
    // and hash, and a validator or a hash to vouch for them once whole.
    bool allowsResuming(const ResumeNote &wanted) const;

    QByteArray format() const;
    // Nothing when `text` is not a note.
    static std::optional<ResumeNote> parse(const QByteArray &text);

    // Reads the note at `path` without following a link; nothing when there is none or it is not one.
    static std::optional<ResumeNote> read(const QString &path);
    // Replaces whatever stands at `path` (a link itself, never what it leads to) with this note.
    // False, and no note left, when it could not be written whole.
    bool write(const QString &path) const;
};
