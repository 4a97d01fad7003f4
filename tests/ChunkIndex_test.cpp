// SPDX-License-Identifier: GPL-3.0-or-later
// The chunk index reader and writer: round trips, and a refusal for every way an index can lie.
#include "ChunkIndex.h"

#include <QTest>
#include <QtEndian>

#include <functional>

namespace {

// The type is qint64 so that products stay in 64 bits: `2048 * 1024 * KiB` below is 2^31, one more
// than an int holds. It also makes the row values match their qint64 columns, as Qt Test requires.
constexpr qint64 KiB = 1024;

ChunkId idNumbered(int number)
{
    // Number 3 gives the byte c0 followed by 03 in all other places. The number is cut to one
    // byte, so ids repeat after 256 chunks; the tests that build an index stay far below that.
    ChunkId id;
    id.bytes.fill(quint8(number));
    id.bytes[0] = 0xc0;
    return id;
}

// An index of chunks of the given sizes, with casync's default parameters.
ChunkIndex indexOfSizes(const QList<qint64> &sizes, const ChunkerParameters &parameters = {})
{
    // Chunks store where they end, not how long they are: sizes 20000, 70000 and 5000 become ends
    // 20000, 90000 and 95000. Sizes are not checked here, which lets the refusal rows build an
    // index that breaks the size limits.
    ChunkIndex index;
    index.parameters = parameters;
    qint64 end = 0;
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        end += sizes.at(i);
        index.chunks.append({ end, idNumbered(int(i) + 1) });
    }
    return index;
}

void setWord(QByteArray &bytes, qsizetype offset, quint64 value)
{
    // Overwrites eight bytes in place and never grows the array, so offset + 8 must not pass its
    // end.
    qToLittleEndian(value, bytes.data() + offset);
}

// Offsets in the bytes of an index (casync's layout).
constexpr qsizetype flagsAt = 16, minimumAt = 24, averageAt = 32, maximumAt = 40;
// A 48-byte header and a 16-byte table header put the first item at 64, and item n (from 0) at 64
// + 40 * n. Each item begins with its chunk's end offset, which is the word the rows overwrite.
constexpr qsizetype tableSizeAt = 48, tableTypeAt = 56, firstItemAt = 64, itemSize = 40;
// Five words of eight bytes. Counted back from the end of the index they are two zeros at 40 and
// 32, the table's offset at 24, its size at 16 and its marker at 8.
constexpr qsizetype tailSize = 40;

using Change = std::function<void(QByteArray &)>;

} // namespace

// Valid indexes are built in memory by indexOfSizes(), serialized, and given to parse() either
// untouched or with one thing wrong. No file is read, so the file size that parse() checks against
// is simply passed in.
class ChunkIndexTest : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QList<qint64>>("sizes");

        QTest::newRow("empty file: no chunk") << QList<qint64> {};
        // 100 bytes is below the default minimum of 16384, but the minimum does not bind the last
        // chunk, and a single chunk is the last.
        QTest::newRow("one chunk shorter than the minimum") << QList<qint64> { 100 };
        QTest::newRow("chunks at the minimum and maximum, the last of one byte")
            << QList<qint64> { 16 * KiB, 256 * KiB, 1 };
        QTest::newRow("a usual file") << QList<qint64> { 70000, 16 * KiB, 123456, 256 * KiB, 80000, 999 };
    }

    void roundTrip()
    {
        QFETCH(QList<qint64>, sizes);
        const ChunkIndex index = indexOfSizes(sizes);
        const QByteArray bytes = index.serialize();
        // Header, table header, items, tail: three chunks take 48 + 16 + 120 + 40 = 224 bytes, and
        // no chunk takes 104.
        QCOMPARE(bytes.size(), 48 + 16 + sizes.size() * itemSize + tailSize);
        QVERIFY(bytes.size() <= ChunkIndex::maximumIndexSize(index.fileSize()));
        QString why;
        const std::optional<ChunkIndex> parsed = ChunkIndex::parse(bytes, index.fileSize(), &why);
        QVERIFY2(parsed, qPrintable(why));
        QVERIFY(*parsed == index);
        // Writing the parsed index again must give the same bytes, which also covers a field that
        // the comparison above might not look at.
        QCOMPARE(parsed->serialize(), bytes);
        // Chunk offsets are checked against a running sum: after chunks of 70000 and 16384 bytes
        // the third starts at 86384. At the end the sum is the file's size.
        qint64 offset = 0;
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            QCOMPARE(parsed->chunkOffset(i), offset);
            QCOMPARE(parsed->chunkSize(i), sizes.at(i));
            offset += sizes.at(i);
        }
        QCOMPARE(parsed->fileSize(), offset);
    }

    // The feature flags other than SHA-512/256 say nothing about a blob: desync's are read too.
    void otherFeatureFlagsAreRead()
    {
        ChunkIndex index = indexOfSizes({ 20000, 5 });
        // The SHA-512/256 flag has to stay set beside the extra bit, since an index without it is
        // refused.
        index.featureFlags = ChunkIndex::sha512_256Flag | Q_UINT64_C(0x8000000000000000);
        QString why;
        const std::optional<ChunkIndex> parsed = ChunkIndex::parse(index.serialize(), 20005, &why);
        QVERIFY2(parsed, qPrintable(why));
        QCOMPARE(parsed->featureFlags, index.featureFlags);
    }

    // Each row names one fault and a part of the message it must give. Matching the message shows
    // that parse() stopped at that fault and not at another one.
    void refusals_data()
    {
        QTest::addColumn<QList<qint64>>("sizes");
        // The row carries the edit and not the edited bytes, because refusals() serializes the
        // index itself and applies the edit afterwards.
        QTest::addColumn<Change>("change");
        QTest::addColumn<qint64>("fileSizeDelta"); // from the chunks' total
        QTest::addColumn<QString>("reason");

        const QList<qint64> usual { 20000, 70000, 5000 }; // 95,000 bytes, item 2 ends at 90,000
        // For rows whose fault lies in the chunk sizes or in the expected file size, so that the
        // bytes stay as serialize() wrote them.
        const Change none = [](QByteArray &) {};
        const auto word = [](qsizetype offset, quint64 value) {
            // Captured by value, since the edit runs in refusals(), long after word() has
            // returned.
            return Change([=](QByteArray &bytes) { setWord(bytes, offset, value); });
        };
        // The position is worked out when the edit runs, because it depends on the number of
        // chunks: with three, 8 back from 224 bytes is offset 216.
        const auto fromEnd = [](qsizetype back, quint64 value) {
            return Change([=](QByteArray &bytes) { setWord(bytes, bytes.size() - back, value); });
        };

        QTest::newRow("no bytes") << usual << Change([](QByteArray &bytes) { bytes.clear(); }) << qint64(0)
                                  << QStringLiteral("fewer than the 104 of an index without chunks");
        QTest::newRow("header's size") << usual << word(0, 40) << qint64(0)
                                       << QStringLiteral("not a casync index header");
        QTest::newRow("header's type: an archive entry") << usual << word(8, Q_UINT64_C(0x1396fabcea5bbb51))
                                                         << qint64(0) << QStringLiteral("not a casync index header");
        QTest::newRow("ids of SHA-256") << usual << word(flagsAt, Q_UINT64_C(0x9000000000000000)) << qint64(0)
                                        << QStringLiteral("not SHA-512/256");
        // One below the floor. maximumIndexSize() counts on chunks of at least 4 KiB, so a smaller
        // minimum would allow an index longer than that bound.
        QTest::newRow("minimum below 4 KiB, bounding the index's size")
            << usual << word(minimumAt, 4095) << qint64(0)
            << QStringLiteral("minimum chunk size 4095 is outside 4096 to 16777216 bytes");
        QTest::newRow("maximum above 16 MiB") << usual << word(maximumAt, 16 * 1024 * 1024 + 1) << qint64(0)
                                              << QStringLiteral("maximum chunk size 16777217 is outside");
        // The largest unsigned value would be -1 as a signed number and slip under an upper limit;
        // the message shows it is handled as unsigned.
        QTest::newRow("average of 2^64 - 1") << usual << word(averageAt, ~quint64(0)) << qint64(0)
                                             << QStringLiteral("average chunk size 18446744073709551615 is outside");
        // 66560 is within the range allowed for a minimum, so only the comparison with the average
        // can refuse it.
        QTest::newRow("minimum above average") << usual << word(minimumAt, 65 * KiB) << qint64(0)
                                               << QStringLiteral("out of order: minimum 66560, average 65536");
        QTest::newRow("average above maximum")
            << usual << word(averageAt, 300 * KiB) << qint64(0) << QStringLiteral("out of order");
        QTest::newRow("table header's size")
            << usual << word(tableSizeAt, 1000) << qint64(0) << QStringLiteral("chunk table's header is not casync's");
        QTest::newRow("table header's type") << usual << word(tableTypeAt, Q_UINT64_C(0x96824d9c7b129ff9)) << qint64(0)
                                             << QStringLiteral("chunk table's header is not casync's");
        // Item 2 is made to end where item 1 ends, at 20000, which would be a chunk of zero bytes.
        QTest::newRow("offsets that stand still") << usual << word(firstItemAt + itemSize, 20000) << qint64(0)
                                                  << QStringLiteral("chunk 2 ends at 20000, not after the end 20000");
        QTest::newRow("offsets that go back") << usual << word(firstItemAt + itemSize, 100) << qint64(0)
                                              << QStringLiteral("chunk 2 ends at 100, not after");
        QTest::newRow("a first chunk of no byte")
            << usual << word(firstItemAt, 0) << qint64(0) << QStringLiteral("chunk 1 ends at 0, not after the end 0");
        QTest::newRow("a chunk above the maximum") << QList<qint64> { 20000, 256 * KiB + 1, 5000 } << none << qint64(0)
                                                   << QStringLiteral("chunk 2 has 262145 bytes, more than the maximum");
        QTest::newRow("a chunk below the minimum, not the last")
            << QList<qint64> { 20000, 16 * KiB - 1, 5000 } << none << qint64(0)
            << QStringLiteral("chunk 2 has 16383 bytes, fewer than the minimum 16384, and is not the last");
        QTest::newRow("a first chunk below the minimum, not the last") << QList<qint64> { 100,
            20000 } << none << qint64(0) << QStringLiteral("chunk 1 has 100 bytes, fewer than the minimum");
        // The chunks are sound and only the expected file size differs, by one byte.
        QTest::newRow("last offset short of the file's size")
            << usual << none << qint64(1) << QStringLiteral("the chunks end at 95000, not at the file's size 95001");
        QTest::newRow("last offset past the file's size")
            << usual << none << qint64(-1) << QStringLiteral("chunk 3 ends at 95000, past the file's 94999 bytes");
        QTest::newRow("chunks for an empty file")
            << usual << none << qint64(-95000) << QStringLiteral("chunk 1 ends at 20000, past the file's 0 bytes");
        QTest::newRow("no chunk for a file that has bytes")
            << QList<qint64> {} << none << qint64(1) << QStringLiteral("the chunks end at 0, not at the file's size 1");
        QTest::newRow("a byte after the tail") << usual << Change([](QByteArray &bytes) { bytes.append('\0'); })
                                               << qint64(0) << QStringLiteral("1 bytes follow the table's tail");
        QTest::newRow("a second tail after the tail")
            << usual << Change([](QByteArray &bytes) { bytes.append(bytes.right(tailSize)); }) << qint64(0)
            << QStringLiteral("40 bytes follow the table's tail");
        QTest::newRow("the tail's last byte missing") << usual << Change([](QByteArray &bytes) { bytes.chop(1); })
                                                      << qint64(0) << QStringLiteral("without its table's tail");
        // Of 224 bytes 184 remain, and the last 40 of them are the third chunk's item. The reader
        // takes them for the tail, hence the 2 chunks in the message.
        QTest::newRow("the tail missing")
            << usual << Change([](QByteArray &bytes) { bytes.chop(tailSize); }) << qint64(0)
            << QStringLiteral("last 40 bytes are not the tail of a table of 2 chunks");
        // Keeps 64 + 40 + 20 = 124 bytes: one whole item and half of the next.
        QTest::newRow("cut inside a chunk record")
            << usual << Change([](QByteArray &bytes) { bytes.truncate(firstItemAt + itemSize + 20); }) << qint64(0)
            << QStringLiteral("ends after 1 chunks without its table's tail");
        QTest::newRow("tail's marker") << usual << fromEnd(8, 0x1234) << qint64(0)
                                       << QStringLiteral("last 40 bytes are not the tail of a table of 3 chunks");
        // For three chunks the right size is 16 + 3 * 40 + 40 = 176; this writes 216.
        QTest::newRow("tail's table size counting one chunk more")
            << usual << fromEnd(16, 16 + 4 * itemSize + tailSize) << qint64(0)
            << QStringLiteral("last 40 bytes are not the tail of a table of 3 chunks");
        QTest::newRow("tail's offset of the table")
            << usual << fromEnd(24, 0) << qint64(0)
            << QStringLiteral("last 40 bytes are not the tail of a table of 3 chunks");
        QTest::newRow("tail's first zero") << usual << fromEnd(40, 1) << qint64(0)
                                           << QStringLiteral("last 40 bytes are not the tail of a table of 3 chunks");
        QTest::newRow("tail's second zero") << usual << fromEnd(32, 1) << qint64(0)
                                            << QStringLiteral("last 40 bytes are not the tail of a table of 3 chunks");
    }

    void refusals()
    {
        QFETCH(QList<qint64>, sizes);
        QFETCH(Change, change);
        QFETCH(qint64, fileSizeDelta);
        QFETCH(QString, reason);

        const ChunkIndex index = indexOfSizes(sizes);
        QByteArray bytes = index.serialize();
        // The edit comes after serialize(), and the file size below is taken from the unedited
        // index, so an edited end offset does not move the size it is checked against.
        change(bytes);
        QString why;
        QCOMPARE(ChunkIndex::parse(bytes, index.fileSize() + fileSizeDelta, &why), std::nullopt);
        QVERIFY2(why.contains(reason), qPrintable(why));
    }

    // The bound is 104 bytes plus 40 for each 4 KiB begun: 4097 bytes can need two chunks, so 104
    // + 80 = 184.
    void maximumIndexSize_data()
    {
        QTest::addColumn<qint64>("fileSize");
        QTest::addColumn<qint64>("maximum");
        QTest::newRow("empty file") << qint64(0) << qint64(104);
        QTest::newRow("one byte: one chunk") << qint64(1) << qint64(144);
        QTest::newRow("4 KiB: one chunk") << 4 * KiB << qint64(144);
        QTest::newRow("4 KiB + 1: two chunks") << 4 * KiB + 1 << qint64(184);
        QTest::newRow("2 GiB: 524,288 chunks") << 2048 * 1024 * KiB << qint64(104 + 524288 * 40);
    }

    void maximumIndexSize()
    {
        QFETCH(qint64, fileSize);
        QFETCH(qint64, maximum);
        QCOMPARE(ChunkIndex::maximumIndexSize(fileSize), maximum);
        // Leaves out the 2 GiB row, for which the rest would build an index of 524,288 chunks.
        if (fileSize > 10 * 1024 * KiB)
            return;
        // The smallest chunks that an index may have reach the bound exactly, and are read.
        const ChunkerParameters smallest { 4 * KiB, 4 * KiB, 4 * KiB };
        // Cuts the file into 4 KiB pieces with the remainder last: 4097 bytes give 4096 and 1.
        QList<qint64> sizes;
        for (qint64 left = fileSize; left > 0; left -= std::min(left, 4 * KiB))
            sizes.append(std::min(left, 4 * KiB));
        // The parameters must go in with the sizes: under the default minimum of 16384, a piece of
        // 4096 bytes that is not the last would be refused.
        const QByteArray bytes = indexOfSizes(sizes, smallest).serialize();
        QCOMPARE(bytes.size(), maximum);
        QVERIFY(ChunkIndex::parse(bytes, fileSize));
    }
};

// Runs under a QCoreApplication, with no display needed. The .moc include below is required
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(ChunkIndexTest)
#include "ChunkIndex_test.moc"
