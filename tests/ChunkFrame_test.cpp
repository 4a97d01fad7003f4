// SPDX-License-Identifier: GPL-3.0-or-later
// Chunk files: what compressChunk() writes decompresses back, and decompressChunk() takes exactly
// the expected bytes and nothing else: a frame that inflates past them (a zstd bomb), falls short,
// is not zstd, is cut or has bytes after it is refused.
#include "ChunkFrame.h"
#include "TestContent.h"

#include <QTest>

// For ZSTD_frameHeaderSize(), to damage the first block header.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <memory>

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

struct CompressorDeleter
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// A frame as casync writes one: streamed, its size not declared. `total` bytes of `pattern`
// repeated, fed a piece at a time so that a frame of a gigabyte needs no gigabyte. A large
// window makes a decoder that keeps a window of its own allocate it.
// With `declared`, the frame's header gives its size, as a one-shot compression's does.
QByteArray streamedFrame(const QByteArray &pattern, qint64 total, int windowLog = 0, bool declared = false)
{
    const std::unique_ptr<ZSTD_CCtx, CompressorDeleter> context(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3);
    if (windowLog)
        ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLog);
    if (declared)
        ZSTD_CCtx_setPledgedSrcSize(context.get(), quint64(total));
    QByteArray frame;
    QByteArray output(qsizetype(ZSTD_CStreamOutSize()), Qt::Uninitialized);
    const auto compress = [&](ZSTD_inBuffer &input, ZSTD_EndDirective mode) {
        for (;;) {
            ZSTD_outBuffer out { output.data(), std::size_t(output.size()), 0 };
            const std::size_t left = ZSTD_compressStream2(context.get(), &out, &input, mode);
            if (ZSTD_isError(left))
                return false;
            frame.append(output.constData(), qsizetype(out.pos));
            if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size)
                return true;
        }
    };
    // Everything goes in before the end is asked for, so that the size stays unknown to the
    // frame's header unless it was declared.
    for (qint64 fed = 0; fed < total;) {
        const qint64 piece = std::min<qint64>(pattern.size(), total - fed);
        ZSTD_inBuffer input { pattern.constData(), std::size_t(piece), 0 };
        if (!compress(input, ZSTD_e_continue))
            return {};
        fed += piece;
    }
    ZSTD_inBuffer nothing { nullptr, 0, 0 };
    return compress(nothing, ZSTD_e_end) ? frame : QByteArray();
}

} // namespace

class ChunkFrameTest : public QObject
{
    Q_OBJECT

private slots:
    void decompress_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<qint64>("expectedSize");
        QTest::addColumn<QByteArray>("bytes"); // null when refused
        QTest::addColumn<QString>("reason");

        const QByteArray chunk = randomBytes(64 * KiB, 1);
        const QByteArray text = QByteArray("Vellamoria ").repeated(6000);
        const QByteArray zeros(MiB, '\0');
        QTest::newRow("exact, its size declared") << compressChunk(chunk) << 64 * KiB << chunk << QString();
        QTest::newRow("exact, streamed as casync does")
            << streamedFrame(text, text.size()) << qint64(text.size()) << text << QString();
        QTest::newRow("exact, empty") << compressChunk(QByteArray()) << qint64(0) << QByteArray("") << QString();
        QTest::newRow("declared one byte too long")
            << compressChunk(chunk + 'x') << 64 * KiB << QByteArray()
            << QStringLiteral("the chunk's frame holds 65537 bytes instead of 65536");
        QTest::newRow("streamed one byte too long")
            << streamedFrame(text + 'x', text.size() + 1) << qint64(text.size()) << QByteArray()
            << QStringLiteral("decompresses to more than 66000 bytes");
        QTest::newRow("declared a byte too short") << compressChunk(chunk.left(64 * KiB - 1)) << 64 * KiB
                                                   << QByteArray() << QStringLiteral("holds 65535 bytes instead");
        QTest::newRow("streamed a byte too short")
            << streamedFrame(text.chopped(1), text.size() - 1) << qint64(text.size()) << QByteArray()
            << QStringLiteral("decompresses to 65999 bytes instead of 66000");
        QTest::newRow("not zstd") << randomBytes(1000, 2) << qint64(1000) << QByteArray()
                                  << QStringLiteral("not a zstd frame");
        QTest::newRow("nothing") << QByteArray() << qint64(0) << QByteArray() << QStringLiteral("not a zstd frame");
        QTest::newRow("zstd's magic, then garbage") << QByteArray("\x28\xb5\x2f\xfd", 4) + randomBytes(1000, 3)
                                                    << qint64(1000) << QByteArray() << QStringLiteral("the chunk");
        QTest::newRow("a block of the reserved type") << [&] {
            QByteArray frame = compressChunk(text);
            const qsizetype header = qsizetype(ZSTD_frameHeaderSize(frame.constData(), std::size_t(frame.size())));
            frame[header] = char(frame.at(header) | 0x06);
            return frame;
        }() << qint64(text.size()) << QByteArray() << QStringLiteral("malformed");
        QTest::newRow("cut short") << compressChunk(chunk).chopped(100) << 64 * KiB << QByteArray()
                                   << QStringLiteral("cut short");
        QTest::newRow("streamed and cut short") << streamedFrame(text, text.size()).chopped(3) << qint64(text.size())
                                                << QByteArray() << QStringLiteral("cut short");
        QTest::newRow("a byte after the frame") << compressChunk(chunk) + 'x' << 64 * KiB << QByteArray()
                                                << QStringLiteral("1 bytes follow the chunk's frame");
        QTest::newRow("a second frame after the frame")
            << compressChunk(chunk) + compressChunk("more") << 64 * KiB << QByteArray()
            << QStringLiteral("bytes follow the chunk's frame");
        QTest::newRow("more than the largest chunk")
            << compressChunk("x") << 16 * MiB + 1 << QByteArray() << QStringLiteral("outside 0 to 16777216 bytes");
    }

    void decompress()
    {
        QFETCH(QByteArray, frame);
        QFETCH(qint64, expectedSize);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QString why;
        const std::optional<QByteArray> result = decompressChunk(frame, expectedSize, &why);
        if (bytes.isNull()) {
            QCOMPARE(result, std::nullopt);
            QVERIFY2(why.contains(reason), qPrintable(why));
        } else {
            QVERIFY2(result, qPrintable(why));
            QCOMPARE(*result, bytes);
        }
    }

    // A gigabyte of zeros offered as a 64 KiB chunk: refused at the first block past 64 KiB, the
    // decoder holding no window of its own (the frame's 128 MiB window would show).
    void bombIsRefusedWithoutMemory_data()
    {
        QTest::addColumn<bool>("declared");
        QTest::addColumn<QString>("reason");
        QTest::newRow("streamed, its size unknown: stopped past 64 KiB")
            << false << QStringLiteral("the chunk decompresses to more than 65536 bytes");
        QTest::newRow("its size declared: refused from its header")
            << true << QStringLiteral("the chunk's frame holds 1073741824 bytes instead of 65536");
    }

    void bombIsRefusedWithoutMemory()
    {
        QFETCH(bool, declared);
        QFETCH(QString, reason);
        const QByteArray frame = streamedFrame(QByteArray(MiB, '\0'), 1024 * MiB, 27, declared);
        QVERIFY(!frame.isEmpty());
        QVERIFY(frame.size() < MiB);
        QString why;
        QCOMPARE(decompressChunk(frame, 64 * KiB, &why), std::nullopt);
        QVERIFY2(why.contains(reason), qPrintable(why));
        QVERIFY2(chunkDecoderMemory() < MiB, qPrintable(QString::number(chunkDecoderMemory())));
    }

    void compressedIsSmallerForText()
    {
        const QByteArray text = QByteArray("Vellamoria ").repeated(6000);
        QVERIFY(compressChunk(text).size() < text.size() / 10);
    }
};

QTEST_GUILESS_MAIN(ChunkFrameTest)
#include "ChunkFrame_test.moc"
