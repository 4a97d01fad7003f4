// SPDX-License-Identifier: GPL-3.0-or-later
#include "PackSplitter.h"

#include "FileRange.h"

#include <algorithm>
#include <numeric>
#include <utility>

PackSplitter::PackSplitter(const QList<PackPlan::Range> &wanted)
    : ranges(wanted)
    , byOffset(wanted.size())
    , written(wanted.size(), 0)
{
    std::iota(byOffset.begin(), byOffset.end(), qsizetype(0));
    std::sort(byOffset.begin(), byOffset.end(), [this](qsizetype a, qsizetype b) {
        // Sizes break ties, so that the ends grow too when a file of size 0 starts where another does.
        return std::pair(ranges.at(a).offset, ranges.at(a).size) < std::pair(ranges.at(b).offset, ranges.at(b).size);
    });
}

bool PackSplitter::split(qint64 streamOffset, QByteArrayView bytes, const Writer &write)
{
    const qint64 end = streamOffset + bytes.size();
    // The first file that ends after the chunk's start; files of size 0 take no byte.
    auto it = std::upper_bound(byOffset.cbegin(), byOffset.cend(), streamOffset,
        [this](qint64 offset, qsizetype i) { return offset < ranges.at(i).offset + ranges.at(i).size; });
    for (; it != byOffset.cend() && ranges.at(*it).offset < end; ++it) {
        const PackPlan::Range &range = ranges.at(*it);
        const qint64 from = std::max(streamOffset, range.offset);
        const qint64 to = std::min(end, range.offset + range.size);
        if (to <= from)
            continue;
        if (!write(*it, from - range.offset, bytes.sliced(from - streamOffset, to - from)))
            return false;
        written[*it] += to - from;
    }
    return true;
}

bool PackSplitter::writeTo(int descriptor, qint64 offsetInFile, QByteArrayView part)
{
    return FileRange::writeAt(descriptor, part.data(), part.size(), offsetInFile);
}
