// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QDateTime>

#include <optional>

// The fields that the signed text files (maj.sha256, the keys documents) share.
namespace TextFields {

// Plain decimal digits that fit in qint64; no sign, no space.
std::optional<qint64> parseDecimal(QByteArrayView text);

// YYYY-MM-DDTHH:MM:SSZ, a UTC time.
std::optional<QDateTime> parseUtcTime(QByteArrayView text);
QByteArray formatUtcTime(const QDateTime &time);

// The first word of `line`, up to its first space.
QByteArrayView firstWord(QByteArrayView line);

// Lower-case letters alone, at least one: the shape of a keyword, known or of a later format.
bool isLowerCaseWord(QByteArrayView word);

} // namespace TextFields
