// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringView>
#include <QtGlobal>

#include <optional>

namespace RateText {

// A rate as curl takes it: a whole number of bytes a second, or followed by K, M or G (either
// case) for that many KiB, MiB or GiB; nothing when it is not one, is 0 or does not fit in 63
// bits.
std::optional<qint64> parse(QStringView text);

} // namespace RateText
