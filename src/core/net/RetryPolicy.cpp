// SPDX-License-Identifier: GPL-3.0-or-later
#include "RetryPolicy.h"

#include <QDateTime>
#include <QString>

#include <algorithm>

namespace {

// Longer than any wait that would be honoured; keeps the arithmetic in range.
constexpr qint64 longestWaitMs = 24LL * 3600 * 1000;

// The waits stop doubling after this many failures in a row.
constexpr int mostDoublings = 16;

} // namespace

bool RetryPolicy::passes(Failure failure)
{
    return failure != Failure::Other;
}

bool RetryPolicy::passesStatus(int status)
{
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool RetryPolicy::retryEndsInTime(qint64 silentForMs, int waitMs, int stallTimeoutMs, int silenceLimitMs)
{
    // Each term is held below a day first: their sum stays in range whatever the clock says.
    const auto held = [](qint64 ms) { return qBound<qint64>(0, ms, longestWaitMs); };
    return held(silentForMs) + held(waitMs) + held(stallTimeoutMs) <= silenceLimitMs;
}

int RetryPolicy::retryAfterMs(const QByteArray &value, const QDateTime &now)
{
    bool number = false;
    const qint64 seconds = value.toLongLong(&number);
    if (number)
        return seconds < 0 ? -1 : int(qMin(seconds, longestWaitMs / 1000) * 1000);
    // More seconds than 64 bits hold: far longer than any wait that is honoured.
    if (!value.isEmpty() && std::all_of(value.cbegin(), value.cend(), [](char c) { return c >= '0' && c <= '9'; }))
        return int(longestWaitMs);
    // An HTTP date ends in "GMT", which the toolkit's RFC 2822 reading does not take.
    QByteArray date = value;
    if (date.endsWith(" GMT"))
        date.replace(date.size() - 3, 3, "+0000");
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(date), Qt::RFC2822Date);
    if (!when.isValid())
        return -1;
    return int(qBound<qint64>(0, now.msecsTo(when), longestWaitMs));
}

int RetryPolicy::waitBeforeRetryMs(qint64 bytesBrought, int retryAfterMs, int firstDelayMs)
{
    if (bytesBrought >= progressBytes)
        m_failuresInRow = 0;
    ++m_failuresInRow;
    if (m_failuresInRow > m_retries || retryAfterMs > maxRetryAfterMs)
        return -1;
    if (retryAfterMs >= 0)
        return retryAfterMs;
    // Widened and held to a day: a first delay of a minute doubled sixteen times is past an int.
    return int(qMin(qint64(qMax(0, firstDelayMs)) << qMin(m_failuresInRow - 1, mostDoublings), longestWaitMs));
}
