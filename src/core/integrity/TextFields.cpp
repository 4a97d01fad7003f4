// SPDX-License-Identifier: GPL-3.0-or-later
#include "TextFields.h"

#include <QDate>
#include <QTime>

#include <algorithm>
#include <limits>

namespace TextFields {
namespace {

// Reads single fields and lines out of byte views without copying the text. Both parsers take the
// whole input or return nothing: parseUtcTime first matches the shape, then hands its digit runs
// to parseDecimal. LineReader carries its position and line number from one next() to the
// following one, and error() builds its message from that number.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<qint64> parseDecimal(QByteArrayView text)
{
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (!isDigit(c))
            return std::nullopt;
        const int digit = c - '0';
        // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a
        // further 7 still fits and gives the largest qint64; a further 8 lowers the bound to
        // 922337203685477579 and is refused.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<QDateTime> parseUtcTime(QByteArrayView text)
{
    // Position by position.
    static const char pattern[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != qsizetype(sizeof pattern - 1))
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (pattern[i] == 'd' ? !isDigit(text[i]) : text[i] != pattern[i])
            return std::nullopt;
    }
    // The dereference relies on the loop above: each slice is two or four digits, so parseDecimal
    // has a value that fits an int.
    const auto number
        = [&text](qsizetype from, qsizetype length) { return int(*parseDecimal(text.sliced(from, length))); };
    const QDate date(number(0, 4), number(5, 2), number(8, 2));
    const QTime time(number(11, 2), number(14, 2), number(17, 2));
    // The pattern lets 2023-02-30 or 24:00:00 through; the calendar and clock refuse them here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

QByteArray formatUtcTime(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")).toLatin1();
}

QByteArrayView firstWord(QByteArrayView line)
{
    const qsizetype space = line.indexOf(' ');
    return space < 0 ? line : line.first(space);
}

bool isLowerCaseWord(QByteArrayView word)
{
    return !word.isEmpty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool LineReader::next(QByteArrayView &line)
{
    while (m_start < m_text.size()) {
        qsizetype end = m_text.indexOf('\n', m_start);
        if (end < 0)
            end = m_text.size();
        line = QByteArrayView(m_text.constData() + m_start, end - m_start);
        // For a last line without a line feed this is one past the size, which ends the loop on
        // the next call.
        m_start = end + 1;
        ++m_lineNumber;
        if (line.contains('\r')) {
            m_carriageReturn = true;
            return false;
        }
        if (!line.isEmpty() && !line.startsWith('#'))
            return true;
    }
    m_lineNumber = 0;
    return false;
}

QString LineReader::error(const QString &reason) const
{
    return m_lineNumber > 0 ? QStringLiteral("line %1: %2").arg(m_lineNumber).arg(reason) : reason;
}

} // namespace TextFields
