// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChunkIndex.h"

#include <QList>
#include <QtGlobal>

// Whether the small files to fetch come from their own URLs or from the chunks of the small files'
// stream that cover them, by what each costs. Usage:
//
//     PackPlan::Link link;  link.parallel = 8;  link.http2 = false;
//     const PackPlan::Choice choice = PackPlan::choose(wantedRanges, streamIndex, link);
//     if (choice.usePack) fetch streamIndex.chunks[i] for each i in choice.chunks ...
namespace PackPlan {

// A wanted file's bytes in the stream (ChecksumFile::Slice).
struct Range
{
    qint64 offset = 0;
    qint64 size = 0;
};

// What the transfers have at hand.
struct Link
{
    int parallel = 8; // connections to the host (HTTP/1.1) or streams on one connection (HTTP/2)
    bool http2 = false;
    double roundTripSeconds = 0.020; // assumed until measured
    double bytesPerSecond = 12.5e6; // assumed: 100 Mbit/s
};

struct Choice
{
    bool usePack = false;
    // When usePack: the indexes in the stream index of the chunks that cover the wanted bytes,
    // ascending, each once.
    QList<qsizetype> chunks;
    // The two estimates compared, in seconds, for the log.
    double packSeconds = 0;
    double filesSeconds = 0;
};

// The rule. Each way costs its requests' round trips, spread over `link.parallel` at a time, a
// fixed time per request, and the bytes it carries: the wanted bytes alone by the files' URLs;
// by the pack, every byte of the chunks that cover them (unwanted files included, counted
// uncompressed). A range of size 0 needs no chunk (and one request by its URL). The pack wins
// only when it is cheaper.
Choice choose(const QList<Range> &wanted, const ChunkIndex &streamIndex, const Link &link);

} // namespace PackPlan
