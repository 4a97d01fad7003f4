// SPDX-License-Identifier: GPL-3.0-or-later
#include "RateText.h"

#include <QString>

#include <algorithm>
#include <limits>

namespace RateText {

std::optional<qint64> parse(QStringView text)
{
    static const QString units = QStringLiteral("kmg");
    qint64 multiplier = 1;
    QStringView digits = text;
    if (!digits.isEmpty()) {
        const qsizetype unit = units.indexOf(digits.back().toLower());
        if (unit >= 0) {
            // The letter's index in "kmg" sets the shift: 'M' is at 1, so 10 * 2 = 20 bits and
            // "2M" gives 2 * 1048576 = 2097152.
            multiplier = qint64(1) << (10 * (unit + 1));
            digits.chop(1);
        }
    }
    bool number = false;
    const qint64 value = digits.toLongLong(&number);
    const bool plainDigits = std::all_of(digits.cbegin(), digits.cend(), [](QChar c) { return c.isDigit(); });
    // Dividing the limit first catches an overflow before the product exists. A lone "K" leaves no
    // digits, so number is false.
    if (!number || !plainDigits || value <= 0 || value > std::numeric_limits<qint64>::max() / multiplier)
        return std::nullopt;
    return value * multiplier;
}

} // namespace RateText
