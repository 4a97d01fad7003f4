// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QDateTime>
#include <QString>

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

// The lines of such a file, one at a time: each ends with a line feed (the last may lack it), a
// carriage return anywhere is an error, and empty lines and comments ('#') are passed over.
class LineReader
{
public:
    explicit LineReader(const QByteArray &text)
        : m_text(text)
    {
    }

    // The next line to read into `line`; false at the end, or at a line with a carriage return
    // (hasCarriageReturn() then holds).
    bool next(QByteArrayView &line);
    bool hasCarriageReturn() const { return m_carriageReturn; }
    static inline const QString carriageReturnError
        = QStringLiteral("carriage return; lines must end with a line feed alone");
    // "line N: reason" while a line is read, the reason alone once all were read.
    QString error(const QString &reason) const;

private:
    const QByteArray &m_text;
    qsizetype m_start = 0;
    int m_lineNumber = 0;
    bool m_carriageReturn = false;
};

} // namespace TextFields
