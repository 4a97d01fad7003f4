// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// A chunk file's content: one zstd frame whose decompressed bytes are the chunk, as casync
// writes them. Usage:
//
//     const QByteArray frame = compressChunk(bytes);
//     QString why;
//     const std::optional<QByteArray> bytes = decompressChunk(frame, index.chunkSize(i), &why);
//     // then check that chunkIdOf(*bytes) is the index's id for it

// casync compresses at level 3. Level 1 makes chunk files about as small (2 % larger on a mix
// of random bytes, text and repeated patterns) at nearly twice the speed (600 against 330 MB/s
// there), which keeps publishing within twice the time of hashing alone.
constexpr int chunkCompressionLevel = 1;

QByteArray compressChunk(QByteArrayView bytes);

// The bytes of `frame`, which must decompress to exactly `expectedSize` bytes (at most
// ChunkerParameters::largestMaximum). Decompression writes into a buffer of that size and
// nowhere else (the decoder keeps no window of its own), and stops at the first block that would
// go past it: a frame that would inflate further (a zstd bomb) costs no more memory than an
// honest one. Refused, with the reason in `why`: more or fewer bytes than expected, a malformed
// or cut frame, bytes after the frame.
std::optional<QByteArray> decompressChunk(QByteArrayView frame, qint64 expectedSize, QString *why = nullptr);

// The bytes that the calling thread's chunk decoder holds besides its output: for tests and
// diagnostics.
qsizetype chunkDecoderMemory();
