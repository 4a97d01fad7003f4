// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Replaces `fileName` with `bytes` through a temporary file beside it and a rename, so that a
// crash or a full disk leaves either the old content or the new one, never a mix. Returns an
// English error sentence, empty on success.
QString writeFileAtomically(const QString &fileName, const QByteArray &bytes);

// A small file of the game directory read whole, or why not: a file that is there but cannot be
// read must not pass for a missing one. At most `limit` + 1 bytes are read, so that the caller
// can tell a file too large.
struct SmallFile
{
    bool present = false; // the file exists
    std::optional<QByteArray> bytes; // set when present and read
    QString englishError; // why a present file could not be read
};
SmallFile readSmallFile(const QString &fileName, qint64 limit);
