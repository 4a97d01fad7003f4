// SPDX-License-Identifier: GPL-3.0-or-later
#include "AtomicFile.h"

#include "SystemError.h"

#include <QSaveFile>

QString writeFileAtomically(const QString &fileName, const QByteArray &bytes)
{
    QSaveFile file(fileName);
    // Unbuffered: a write that the disk refuses fails here, with its reason.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return QStringLiteral("cannot write %1: %2").arg(fileName, file.errorString());
    // commit() flushes too, but a failure of that flush may go unnoticed: flush here first.
    // An uncommitted QSaveFile removes its temporary file.
    QString reason;
    if (!SystemError::writeAll(file, bytes, &reason))
        return QStringLiteral("cannot write %1: %2").arg(fileName, reason);
    if (!file.flush())
        return QStringLiteral("cannot write %1: %2").arg(fileName, file.errorString());
    if (!file.commit())
        return QStringLiteral("cannot replace %1: %2").arg(fileName, file.errorString());
    return {};
}
