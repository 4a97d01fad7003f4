// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QtGlobal>

class QDateTime;

// Whether a failed attempt of a transfer is tried again, and after how long. It counts the
// failures in a row; the clock and the timer are the transfer's.
class RetryPolicy
{
public:
    // What ended an attempt, in the terms that decide whether the next one may fare better.
    enum class Failure {
        ConnectionRefused,
        ConnectionBroken, // reset, or a send or receive that failed
        NoAnswer, // the connection closed before any byte of an answer
        BodyCutShort, // the body ended before its announced length
        Http2Stream, // an HTTP/2 stream or connection error
        Stall, // no byte for the stall time, or a trickle far below any usable speed
        Other, // a name not found, a certificate refused, a redirect refused, ...
    };

    // A Retry-After of at most this replaces the wait; a longer one ends the retries.
    static constexpr int maxRetryAfterMs = 30000;
    // An attempt that brought at least this many bytes starts the count of failures again.
    static constexpr qint64 progressBytes = 1 << 20;

    // What a flaky network or a busy server does, and may not do again a moment later.
    static bool passes(Failure failure);
    // The statuses of a server that is busy or restarting: 408, 429, 500, 502, 503 and 504.
    static bool passesStatus(int status);

    // Whether an attempt made after `waitMs` would still end, at worst by a stall of
    // `stallTimeoutMs`, within `silenceLimitMs` of the file's last growth `silentForMs` ago.
    static bool retryEndsInTime(qint64 silentForMs, int waitMs, int stallTimeoutMs, int silenceLimitMs);

    // A Retry-After value, a number of seconds or an HTTP date, as milliseconds from `now`
    // (a date in the past waits 0 ms); -1 when unreadable.
    static int retryAfterMs(const QByteArray &value, const QDateTime &now);

    void setRetries(int retries) { m_retries = qMax(0, retries); }
    int retries() const { return m_retries; }

    // A passing failure ended an attempt that had brought `bytesBrought`: the wait before the
    // next attempt, in milliseconds, or -1 when the transfer fails now. The waits double from
    // `firstDelayMs`; `retryAfterMs` (-1 when the server gave none) replaces them.
    int waitBeforeRetryMs(qint64 bytesBrought, int retryAfterMs, int firstDelayMs);

private:
    int m_retries = 0;
    int m_failuresInRow = 0;
};
