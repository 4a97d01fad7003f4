// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

// Replaces `fileName` with `bytes` through a temporary file beside it and a rename, so that a
// crash or a full disk leaves either the old content or the new one, never a mix. Returns an
// English error sentence, empty on success.
QString writeFileAtomically(const QString &fileName, const QByteArray &bytes);
