// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChunkFrame.h"

#include "Chunker.h"

// For ZSTD_d_stableOutBuffer: decoding straight into the caller's buffer, with no window of the
// decoder's own. The parameter goes through the stable ZSTD_DCtx_setParameter.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>
#include <memory>

namespace {

// Turns a chunk's bytes into one zstd frame and back. Both directions work through a context kept
// per thread, so calls on different threads share no state. Decompression checks the expected size
// against the chunker's limit and then against the size the frame declares, and only then
// allocates its buffer and decodes into it. Bad input comes back as an empty optional with a
// reason, while a failure to get or set up a context aborts the process.
struct CompressorDeleter
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};
struct DecompressorDeleter
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

// One context per thread: creating one costs more than compressing a small chunk.
ZSTD_CCtx *threadCompressor()
{
    // Built on the thread's first call and freed by the deleter when the thread ends; callers
    // borrow the pointer and must not free it.
    thread_local const std::unique_ptr<ZSTD_CCtx, CompressorDeleter> context(ZSTD_createCCtx());
    if (!context)
        std::abort();
    return context.get();
}

ZSTD_DCtx *threadDecompressor()
{
    thread_local const std::unique_ptr<ZSTD_DCtx, DecompressorDeleter> context(ZSTD_createDCtx());
    if (!context)
        std::abort();
    return context.get();
}

// Lets a check write its reason and return in one statement; `why` may be null, and then the
// reason is dropped.
std::optional<QByteArray> refuse(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

} // namespace

QByteArray compressChunk(QByteArrayView bytes)
{
    // Uninitialized is enough, since zstd overwrites the front and the truncation below cuts off
    // whatever it did not write.
    QByteArray frame(qsizetype(ZSTD_compressBound(std::size_t(bytes.size()))), Qt::Uninitialized);
    const std::size_t size = ZSTD_compressCCtx(threadCompressor(), frame.data(), std::size_t(frame.size()),
        bytes.data(), std::size_t(bytes.size()), chunkCompressionLevel);
    // The buffer holds the worst case: compression fails only without memory.
    if (ZSTD_isError(size))
        std::abort();
    frame.truncate(qsizetype(size));
    return frame;
}

std::optional<QByteArray> decompressChunk(QByteArrayView frame, qint64 expectedSize, QString *why)
{
    // Must come before the allocation below: a negative size would turn into a huge std::size_t.
    if (expectedSize < 0 || expectedSize > ChunkerParameters::largestMaximum)
        return refuse(why,
            QStringLiteral("a chunk of %1 bytes is outside 0 to %2 bytes")
                .arg(expectedSize)
                .arg(ChunkerParameters::largestMaximum));
    // A frame that declares its size says at once whether it fits.
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), std::size_t(frame.size()));
    if (declared == ZSTD_CONTENTSIZE_ERROR)
        return refuse(why, QStringLiteral("the chunk is not a zstd frame"));
    // With 100 bytes expected, a frame declaring 120 is refused here without decoding anything. A
    // frame that declares no size goes on, and the loop below measures it.
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != quint64(expectedSize))
        return refuse(
            why, QStringLiteral("the chunk's frame holds %1 bytes instead of %2").arg(declared).arg(expectedSize));

    ZSTD_DCtx *const decompressor = threadDecompressor();
    // An earlier call that refused its frame midway leaves the context inside that frame. The
    // reset drops that state, and it must precede the parameter, which zstd accepts only between
    // frames.
    ZSTD_DCtx_reset(decompressor, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(ZSTD_DCtx_setParameter(decompressor, ZSTD_d_stableOutBuffer, 1)))
        std::abort();
    QByteArray bytes(qsizetype(expectedSize), Qt::Uninitialized);
    // The stable-buffer mode requires the same pointer and size on each call, so only `pos` may
    // change during the loop, and zstd advances it.
    ZSTD_outBuffer output { bytes.data(), std::size_t(expectedSize), 0 };
    ZSTD_inBuffer input { frame.data(), std::size_t(frame.size()), 0 };
    for (;;) {
        const std::size_t inputBefore = input.pos;
        const std::size_t outputBefore = output.pos;
        const std::size_t result = ZSTD_decompressStream(decompressor, &output, &input);
        if (ZSTD_isError(result)) {
            if (ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall)
                return refuse(why, QStringLiteral("the chunk decompresses to more than %1 bytes").arg(expectedSize));
            return refuse(why,
                QStringLiteral("the chunk's frame is malformed: %1")
                    .arg(QString::fromLatin1(ZSTD_getErrorName(result))));
        }
        // Zero means that the frame is completely decoded, so both positions are final and can be
        // compared with the sizes.
        if (result == 0) {
            if (output.pos != output.size)
                return refuse(why,
                    QStringLiteral("the chunk decompresses to %1 bytes instead of %2")
                        .arg(output.pos)
                        .arg(expectedSize));
            if (input.pos != input.size)
                return refuse(why, QStringLiteral("%1 bytes follow the chunk's frame").arg(input.size - input.pos));
            return bytes;
        }
        // No progress on either side would repeat forever, so each such case has to return below.
        const bool stuck = input.pos == inputBefore && output.pos == outputBefore;
        // Tested before the next check, which would also match and report an overfull chunk as a
        // cut one.
        if (stuck && output.pos == output.size)
            return refuse(why, QStringLiteral("the chunk decompresses to more than %1 bytes").arg(expectedSize));
        if (stuck || input.pos == input.size)
            return refuse(why, QStringLiteral("the chunk's frame is cut short after %1 bytes").arg(output.pos));
    }
}

// Creates the thread's decoder if it has none yet, so the result is never that of a missing
// context.
qsizetype chunkDecoderMemory()
{
    return qsizetype(ZSTD_sizeof_DCtx(threadDecompressor()));
}
