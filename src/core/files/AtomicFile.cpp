// SPDX-License-Identifier: GPL-3.0-or-later
#include "AtomicFile.h"

#include <QFile>
#include <QSaveFile>

QString writeFileAtomically(const QString &fileName, const QByteArray &bytes)
{
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write %1: %2").arg(fileName, file.errorString());
    // commit() flushes too, but a failure of that flush may go unnoticed: flush here first.
    // An uncommitted QSaveFile removes its temporary file.
    if (file.write(bytes) != bytes.size() || !file.flush())
        return QStringLiteral("cannot write %1: %2").arg(fileName, file.errorString());
    if (!file.commit())
        return QStringLiteral("cannot replace %1: %2").arg(fileName, file.errorString());
    return {};
}

SmallFile readSmallFile(const QString &fileName, qint64 limit)
{
    SmallFile result;
    QFile file(fileName);
    if (!file.exists())
        return result;
    result.present = true;
    if (!file.open(QIODevice::ReadOnly))
        result.englishError = QStringLiteral("cannot read %1: %2").arg(fileName, file.errorString());
    else
        result.bytes = file.read(limit + 1);
    return result;
}
