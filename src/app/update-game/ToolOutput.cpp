// SPDX-License-Identifier: GPL-3.0-or-later
#include "ToolOutput.h"

#include "GameLayout.h"
#include "KeysDocument.h"

#include <QLocale>

namespace ToolOutput {

// Formats and prints the tool's texts for a terminal or a script. Each line is flushed as it is
// written, so output reaches a pipe at once.
void printLine(FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void printError(const QString &text)
{
    // Flushed first, so that results and errors keep their order when both streams go to one
    // place.
    std::fflush(stdout);
    printLine(stderr, QStringLiteral("update-game: ") + text);
}

QString shown(const QByteArray &name)
{
    // Latin-1 gives one character for each byte, so no name fails to decode. Byte 0x1b becomes
    // '?', while 0xe9 stays a letter.
    QString text = QString::fromLatin1(name);
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0))
            c = QLatin1Char('?');
    }
    return text;
}

QString sizeText(qint64 bytes)
{
    // The C locale keeps the output the same for every user: 1536 bytes give "1.5 KiB".
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeIecFormat);
}

QString filesText(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count);
}

QString findingText(const InstallVerifier::Finding &finding)
{
    switch (finding.kind) {
    case InstallVerifier::Finding::Missing:
        return QStringLiteral("missing: %1").arg(shown(finding.name));
    case InstallVerifier::Finding::Differs:
        return QStringLiteral("differs: %1 (%2)").arg(shown(finding.name), finding.detail);
    case InstallVerifier::Finding::Unreadable:
        return QStringLiteral("unreadable: %1 (%2)").arg(shown(finding.name), finding.detail);
    case InstallVerifier::Finding::NoLine:
        return QStringLiteral("no line in the checksum file: %1 (cannot be verified)").arg(shown(finding.name));
    }
    return {};
}

void printKeys(const KeysDocument *keys)
{
    if (keys)
        printLine(stdout, QStringLiteral("keys document in force: ") + keys->description());
}

void printStoredKeys()
{
    const StoredKeys keys = readStoredKeys(GameLayout::keysFileName);
    // An absent document is no error and prints nothing; one that is present but did not load is
    // told.
    if (keys.present && !keys.document)
        printError(keys.englishError);
    printKeys(keys.document ? &*keys.document : nullptr);
}

} // namespace ToolOutput
