// SPDX-License-Identifier: GPL-3.0-or-later
// The session's rate limit (a bucket of bytes shared by every transfer) and the pauses that keep
// one long read of libcurl from holding the event loop.
#include "TransferInternals.h"

#include <QTimer>

#include <limits>

namespace {

// The longest libcurl reads on within one action before the event loop gets its turn: a frame
// of the window, a little less.
constexpr qint64 actionSliceNs = 10'000'000;

// The bucket holds at most this long's worth of bytes: time without transfers is not saved up
// for a burst.
constexpr qint64 allowanceHeldMs = 50;
// Under a limit a handle reads at most this long's worth at once, from 16 KiB (libcurl's own
// default) on.
constexpr qint64 limitedReadMs = 50;
constexpr long smallestLimitedBuffer = 16L * 1024;

} // namespace

bool TransferSession::Private::yieldsNow(HttpTransfer::Private *transfer)
{
    if (actionStartedNs < 0 || transfer == resuming || clock.nsecsElapsed() - actionStartedNs < actionSliceNs)
        return false;
    transfer->paused = true;
    pausedTransfers.append(transfer);
    if (!resumeTimer->isActive())
        resumeTimer->start(0);
    return true;
}

bool TransferSession::Private::admit(HttpTransfer::Private *transfer, qint64 bytes)
{
    refill();
    // Those paused before go first.
    if (transfer != resuming && (allowance < 0 || !pausedTransfers.isEmpty())) {
        transfer->paused = true;
        pausedTransfers.append(transfer);
        if (!resumeTimer->isActive())
            resumeTimer->start(int(qMax(1.0, -allowance * 1000.0 / double(rateLimit))));
        return false;
    }
    allowance -= double(bytes);
    return true;
}

void TransferSession::Private::refill()
{
    const qint64 nowNs = clock.nsecsElapsed();
    const double held = double(rateLimit) * allowanceHeldMs / 1000.0;
    allowance = qMin(held, allowance + double(rateLimit) * double(nowNs - refilledAtNs) / 1e9);
    refilledAtNs = nowNs;
}

void TransferSession::Private::resumePaused()
{
    if (rateLimit > 0)
        refill();
    // One at a time: a handle given leave delivers what it holds at once, from the allowance.
    while (!pausedTransfers.isEmpty() && (rateLimit == 0 || allowance >= 0)) {
        HttpTransfer::Private *transfer = pausedTransfers.takeFirst();
        transfer->paused = false;
        resuming = transfer;
        ++insideCurl;
        curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        --insideCurl;
        resuming = nullptr;
        if (transfer->paused)
            break; // it asked for more than was left
    }
    afterAction();
    if (!pausedTransfers.isEmpty() && !resumeTimer->isActive())
        resumeTimer->start(int(qMax(1.0, -allowance * 1000.0 / double(rateLimit))));
}

void TransferSession::Private::stopPausing(HttpTransfer::Private *transfer)
{
    if (transfer->paused) {
        transfer->paused = false;
        transfer->leftPaused = true;
        pausedTransfers.removeOne(transfer);
    }
}

long TransferSession::Private::limitedBufferSize(long wanted) const
{
    return receiveBufferSize(rateLimit, wanted);
}

long TransferSession::receiveBufferSize(qint64 rateLimit, long wanted)
{
    if (rateLimit <= 0)
        return wanted;
    // Any limit that --limit-rate takes, up to 63 bits, without overflow.
    const qint64 perRead = qMin(rateLimit, std::numeric_limits<qint64>::max() / limitedReadMs) * limitedReadMs / 1000;
    return long(qMin(qint64(wanted), qMax(qint64(smallestLimitedBuffer), perRead)));
}
