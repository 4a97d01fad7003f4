// SPDX-License-Identifier: GPL-3.0-or-later
#include "TemporaryName.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace TemporaryName {

// Builds the names of temporary files and their notes, and recognises them again by a pattern made
// from the same constants. The digest covers the whole target string, so a later run finds a
// leftover only if it passes the same spelling of the path.
QString forTarget(const QString &target, int attempt)
{
    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
    const QByteArray digest
        = QCryptographicHash::hash(target.toUtf8(), QCryptographicHash::Sha1).toHex().left(digestDigits);
    // Without a slash, lastIndexOf() gives -1 and left(0) is empty, so the name stays relative.
    QString name = target.left(slash + 1) + prefix + QString::fromLatin1(digest);
    if (attempt > 0)
        name += QLatin1Char('-') + QString::number(attempt);
    return name + bytesSuffix;
}

QString noteFor(const QString &temporary)
{
    // Cuts by length without looking at the ending: `temporary` must come from forTarget().
    return temporary.chopped(bytesSuffix.size()) + noteSuffix;
}

namespace {

QRegularExpression pattern(QRegularExpression::PatternOptions options)
{
    return QRegularExpression(
        QStringLiteral("^%1[0-9a-f]{%2}(-[0-9]+)?(%3|%4)$")
            .arg(QRegularExpression::escape(QString(prefix)), QString::number(digestDigits),
                QRegularExpression::escape(QString(bytesSuffix)), QRegularExpression::escape(QString(noteSuffix))),
        options);
}

} // namespace

bool isOne(QByteArrayView fileName)
{
    // Static, so the pattern is compiled once, at the first call.
    static const QRegularExpression anyCase = pattern(QRegularExpression::CaseInsensitiveOption);
    // Most names are told apart by their first bytes, without building a string.
    return fileName.size() >= prefix.size()
        && QLatin1String(fileName.first(prefix.size())).compare(prefix, Qt::CaseInsensitive) == 0
        && anyCase.match(QString::fromLatin1(fileName)).hasMatch();
}

bool isOwn(QByteArrayView fileName)
{
    static const QRegularExpression exact = pattern(QRegularExpression::NoPatternOption);
    // Unlike isOne(), both tests respect case, so ".MAJ-" names are left out.
    return fileName.startsWith(QByteArrayView(prefix.data(), prefix.size()))
        && exact.match(QString::fromLatin1(fileName)).hasMatch();
}

} // namespace TemporaryName
