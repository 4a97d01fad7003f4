// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "InstallVerifier.h"

class KeysDocument;

#include <QByteArray>
#include <QString>

#include <cstdio>

// What update-game prints: results on standard output, errors one English line each on standard
// error, starting with "update-game: ".
namespace ToolOutput {

void printLine(FILE *stream, const QString &text);
void printError(const QString &text);

// A manifest name as shown: Latin-1, with control characters (a hostile manifest could hide
// terminal escapes in a name) shown as '?'.
QString shown(const QByteArray &name);
QString sizeText(qint64 bytes);
QString filesText(qsizetype count);
QString findingText(const InstallVerifier::Finding &finding);
// "keys document in force: ..." on standard output, when there is one.
void printKeys(const KeysDocument *keys);
// The same for the stored keys document, read offline; an unreadable one is told on standard error.
void printStoredKeys();

} // namespace ToolOutput
