// SPDX-License-Identifier: GPL-3.0-or-later
#include "PackPlan.h"

#include <algorithm>
#include <vector>

namespace {

// Tuned on the launcher's own figures before packs: 1,000 files of 0.6-3 KB over 8 HTTP/1.1
// connections at 20 ms took 3.1 s, of which 1000 / 8 round trips are 2.5 s; the rest, 0.6 ms a
// request, is what a request costs beyond its round trip (client, server, headers), and also
// what makes 60,000 requests slow on loopback.
constexpr double secondsPerRequest = 0.0006;
// A request's and its answer's headers, in bytes, on top of the body: about 400 in HTTP/1.1,
// compressed to about 60 by HTTP/2 when they repeat.
constexpr double headerBytesHttp1 = 400;
constexpr double headerBytesHttp2 = 60;

double secondsFor(qint64 requests, qint64 bytes, const PackPlan::Link &link)
{
    const qint64 parallel = std::max(1, link.parallel);
    const qint64 rounds = (requests + parallel - 1) / parallel;
    return double(rounds) * link.roundTripSeconds + double(requests) * secondsPerRequest
        + (double(bytes) + double(requests) * (link.http2 ? headerBytesHttp2 : headerBytesHttp1))
        / std::max(1.0, link.bytesPerSecond);
}

} // namespace

PackPlan::Choice PackPlan::choose(const QList<Range> &wanted, const ChunkIndex &streamIndex, const Link &link)
{
    Choice choice;
    const QList<ChunkIndex::Chunk> &chunks = streamIndex.chunks;
    std::vector<bool> needed(std::size_t(chunks.size()), false);
    qint64 wantedBytes = 0;
    for (const Range &range : wanted) {
        wantedBytes += range.size;
        if (range.size <= 0)
            continue;
        // The first chunk that ends after the range's start, then on while chunks start before its end.
        auto it = std::upper_bound(chunks.cbegin(), chunks.cend(), range.offset,
            [](qint64 offset, const ChunkIndex::Chunk &chunk) { return offset < chunk.end; });
        for (; it != chunks.cend(); ++it) {
            const qsizetype i = it - chunks.cbegin();
            needed[std::size_t(i)] = true;
            if (it->end >= range.offset + range.size)
                break;
        }
    }
    qint64 packBytes = 0;
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        if (needed[std::size_t(i)]) {
            choice.chunks.append(i);
            packBytes += streamIndex.chunkSize(i);
        }
    }
    choice.filesSeconds = secondsFor(wanted.size(), wantedBytes, link);
    choice.packSeconds = secondsFor(choice.chunks.size(), packBytes, link);
    choice.usePack = !choice.chunks.isEmpty() && choice.packSeconds < choice.filesSeconds;
    if (!choice.usePack)
        choice.chunks.clear();
    return choice;
}
