// SPDX-License-Identifier: GPL-3.0-or-later
// The launcher's side of the small files' stream: the choice between the files' own URLs and the
// pack, the stream index's check, and cutting verified chunks into the wanted files.
#include "ChunkIndex.h"
#include "PackPlan.h"
#include "PackSplitter.h"
#include "TestContent.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <numeric>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

// Small files of 0.6 to 3 KB one after the other, as publish-update lists them.
QList<PackPlan::Range> smallFiles(int count)
{
    QList<PackPlan::Range> ranges;
    qint64 offset = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 size = 600 + (i * 977) % 2400;
        ranges.append({ offset, size });
        offset += size;
    }
    return ranges;
}

qint64 endOf(const QList<PackPlan::Range> &ranges)
{
    return ranges.isEmpty() ? 0 : ranges.constLast().offset + ranges.constLast().size;
}

// A stream index cut every `chunkSize` bytes (the last shorter), with the stream's parameters.
ChunkIndex streamIndex(qint64 streamSize, qint64 chunkSize = MiB)
{
    ChunkIndex index;
    index.parameters = ChunkerParameters::packStream();
    for (qint64 end = 0; end < streamSize;) {
        end = std::min(streamSize, end + chunkSize);
        ChunkId id;
        id.bytes.fill(quint8(index.chunks.size()));
        index.chunks.append({ end, id });
    }
    return index;
}

// Every `step`-th of `ranges`.
QList<PackPlan::Range> everyNth(const QList<PackPlan::Range> &ranges, int step)
{
    QList<PackPlan::Range> picked;
    for (qsizetype i = 0; i < ranges.size(); i += step)
        picked.append(ranges.at(i));
    return picked;
}

PackPlan::Link link(int parallel, bool http2, double roundTrip)
{
    PackPlan::Link result;
    result.parallel = parallel;
    result.http2 = http2;
    result.roundTripSeconds = roundTrip;
    return result;
}

} // namespace

Q_DECLARE_METATYPE(PackPlan::Range)
Q_DECLARE_METATYPE(PackPlan::Link)

class PackStreamTest : public QObject
{
    Q_OBJECT

private slots:
    void choice_data()
    {
        QTest::addColumn<QList<PackPlan::Range>>("wanted");
        QTest::addColumn<qint64>("streamSize");
        QTest::addColumn<PackPlan::Link>("link");
        QTest::addColumn<bool>("usePack");
        QTest::addColumn<QList<qsizetype>>("chunks"); // when not empty: exactly these

        const QList<PackPlan::Range> all = smallFiles(60000); // about 108 MB, 103 chunks
        const qint64 stream = endOf(all);
        const PackPlan::Link http1 = link(8, false, 0.020);
        const PackPlan::Link loopback = link(8, false, 0.0001);
        const PackPlan::Link h2 = link(100, true, 0.020);

        QTest::newRow("first install, 20 ms, HTTP/1.1") << all << stream << http1 << true << QList<qsizetype> {};
        QTest::newRow("first install, loopback") << all << stream << loopback << true << QList<qsizetype> {};
        QTest::newRow("first install, HTTP/2 with 100 streams") << all << stream << h2 << true << QList<qsizetype> {};
        QTest::newRow("a few files") << QList<PackPlan::Range> { all.at(10), all.at(30000), all.at(59999) } << stream
                                     << http1 << false << QList<qsizetype> {};
        QTest::newRow("1 % scattered (600 files), 20 ms")
            << everyNth(all, 100) << stream << http1 << false << QList<qsizetype> {};
        QTest::newRow("1 % scattered, HTTP/2") << everyNth(all, 100) << stream << h2 << false << QList<qsizetype> {};
        QTest::newRow("a third of the files, 20 ms")
            << everyNth(all, 3) << stream << http1 << true << QList<qsizetype> {};
        // 3,000 files side by side fill 5 chunks: the pack costs a few requests and little more.
        QTest::newRow("many files side by side")
            << all.mid(20000, 3000) << stream << http1 << true << QList<qsizetype> {};
        QTest::newRow("many files side by side, HTTP/2")
            << all.mid(20000, 3000) << stream << h2 << true << QList<qsizetype> {};

        // The chunks listed: those that cover the wanted bytes, each once, in order.
        // Cut every 5,000 bytes: 3 chunks, the files at 0, 600, 2177, 4731, 5862, 7970, 8655, 10317.
        const QList<PackPlan::Range> tiny = smallFiles(8);
        QTest::newRow("files across chunks and chunks across files")
            << QList<PackPlan::Range> { tiny.at(6), tiny.at(0), tiny.at(1), tiny.at(2) } << endOf(tiny)
            << link(1, false, 1.0) << true << QList<qsizetype> { 0, 1, 2 };
        QTest::newRow("a range that ends where a chunk ends")
            << QList<PackPlan::Range> { { 4000, 1000 }, { 1000, 500 }, { 0, 100 } } << endOf(tiny)
            << link(1, false, 1.0) << true << QList<qsizetype> { 0 };
        QTest::newRow("files of size 0 need no chunk")
            << QList<PackPlan::Range> { { 3000, 0 }, { 0, 0 } } << endOf(tiny) << link(1, false, 1.0) << false
            << QList<qsizetype> {};
    }

    void choice()
    {
        QFETCH(QList<PackPlan::Range>, wanted);
        QFETCH(qint64, streamSize);
        QFETCH(PackPlan::Link, link);
        QFETCH(bool, usePack);
        QFETCH(QList<qsizetype>, chunks);
        // The tiny rows cut the stream every 5,000 bytes to show the covering.
        const ChunkIndex index = streamIndex(streamSize, streamSize < MiB ? 5000 : MiB);

        const PackPlan::Choice choice = PackPlan::choose(wanted, index, link);

        QVERIFY2(choice.usePack == usePack,
            qPrintable(QStringLiteral("pack %1 s, files %2 s").arg(choice.packSeconds).arg(choice.filesSeconds)));
        if (!usePack) {
            QVERIFY(choice.chunks.isEmpty());
            return;
        }
        if (!chunks.isEmpty())
            QCOMPARE(choice.chunks, chunks);
        // Each chunk once, in order, and every wanted byte inside one of them.
        QVERIFY(std::is_sorted(choice.chunks.cbegin(), choice.chunks.cend()));
        QCOMPARE(std::adjacent_find(choice.chunks.cbegin(), choice.chunks.cend()), choice.chunks.cend());
        for (const PackPlan::Range &range : std::as_const(wanted)) {
            for (qint64 at = range.offset; at < range.offset + range.size; at += 97) {
                const bool covered = std::any_of(choice.chunks.cbegin(), choice.chunks.cend(),
                    [&](qsizetype i) { return index.chunkOffset(i) <= at && at < index.chunks.at(i).end; });
                QVERIFY2(covered, qPrintable(QString::number(at)));
            }
        }
    }

    // The stream's index is read as any index, against the size the signed paquet line gives: one
    // that a mirror lies about is refused.
    void streamIndexCheck_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("streamSize");
        QTest::addColumn<bool>("accepted");

        const qint64 size = 10 * MiB + 5;
        const ChunkIndex good = streamIndex(size);
        QTest::newRow("as published") << good.serialize() << size << true;
        QTest::newRow("another size than the paquet line's") << good.serialize() << size + 1 << false;
        ChunkIndex longChunk = good;
        longChunk.chunks.removeAt(1);
        longChunk.chunks.removeAt(1);
        longChunk.chunks.removeAt(1);
        longChunk.chunks.removeAt(1); // a chunk of 5 MiB, above the stream's 4 MiB
        QTest::newRow("a chunk above the header's maximum") << longChunk.serialize() << size << false;
        ChunkIndex shortChunk = good;
        shortChunk.chunks[0].end = 100 * KiB;
        QTest::newRow("a chunk below the header's minimum") << shortChunk.serialize() << size << false;
        ChunkIndex backwards = good;
        std::swap(backwards.chunks[2].end, backwards.chunks[3].end);
        QTest::newRow("offsets that go back") << backwards.serialize() << size << false;
        QTest::newRow("more bytes than the size allows")
            << QByteArray(ChunkIndex::maximumIndexSize(size) + 1, '\0') << size << false;
    }

    void streamIndexCheck()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, streamSize);
        QFETCH(bool, accepted);

        QString why;
        QCOMPARE(ChunkIndex::parse(bytes, streamSize, &why).has_value(), accepted);
        QCOMPARE(why.isEmpty(), accepted);
        if (accepted)
            QVERIFY(bytes.size() <= ChunkIndex::maximumIndexSize(streamSize));
    }

    // Chunks arrive in any order, each once; every wanted file gets exactly its bytes in its own
    // temporary file, unwanted bytes go nowhere, and a file is complete once its last part is in.
    void splitIntoFiles_data()
    {
        QTest::addColumn<QList<PackPlan::Range>>("wanted");
        QTest::addColumn<qint64>("chunkSize");
        QTest::addColumn<bool>("reversed");

        const QList<PackPlan::Range> files = smallFiles(40);
        QTest::newRow("chunks holding many files") << files << qint64(16 * KiB) << false;
        QTest::newRow("files across many chunks") << everyNth(files, 5) << qint64(700) << false;
        QTest::newRow("chunks in reverse order") << everyNth(files, 3) << qint64(5000) << true;
        QTest::newRow("one chunk for the whole stream") << files << qint64(MiB) << false;
        QList<PackPlan::Range> withEmpty = everyNth(files, 2);
        withEmpty.append({ files.at(4).offset, 0 });
        QTest::newRow("a file of size 0 among them") << withEmpty << qint64(3000) << false;
    }

    void splitIntoFiles()
    {
        QFETCH(QList<PackPlan::Range>, wanted);
        QFETCH(qint64, chunkSize);
        QFETCH(bool, reversed);
        const qint64 streamSize = endOf(smallFiles(40));
        const QByteArray stream = randomBytes(streamSize, 7);
        QTemporaryDir directory;
        QVERIFY(directory.isValid());
        QList<int> descriptors;
        const auto closeAll = qScopeGuard([&] {
            for (const int descriptor : std::as_const(descriptors))
                ::close(descriptor);
        });
        for (qsizetype i = 0; i < wanted.size(); ++i) {
            const QByteArray path = QFile::encodeName(directory.filePath(QString::number(i)));
            descriptors.append(::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            QVERIFY(descriptors.constLast() >= 0);
        }

        PackSplitter splitter(wanted);
        const ChunkIndex index = streamIndex(streamSize, chunkSize);
        QList<qsizetype> order(index.chunks.size());
        std::iota(order.begin(), order.end(), qsizetype(0));
        if (reversed)
            std::reverse(order.begin(), order.end());
        for (const qsizetype i : std::as_const(order)) {
            QVERIFY(splitter.split(index.chunkOffset(i),
                QByteArrayView(stream).sliced(index.chunkOffset(i), index.chunkSize(i)),
                [&](qsizetype file, qint64 at, QByteArrayView part) {
                    return PackSplitter::writeTo(descriptors.at(file), at, part);
                }));
        }
        for (qsizetype i = 0; i < wanted.size(); ++i) {
            QVERIFY(splitter.isComplete(i));
            QFile file(directory.filePath(QString::number(i)));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(
                file.readAll() == stream.mid(wanted.at(i).offset, wanted.at(i).size), qPrintable(QString::number(i)));
        }
    }

    // A file is complete only when its last part is written; a failed write stops the split and
    // is not counted.
    void partialAndFailedWrites()
    {
        // The file of size 0 starts where the second file does.
        const QList<PackPlan::Range> wanted { { 0, 10 }, { 10, 30 }, { 40, 5 }, { 10, 0 } };
        PackSplitter splitter(wanted);
        const QByteArray stream = randomBytes(45, 3);
        QList<QByteArray> files(4, QByteArray(45, '\0'));
        const PackSplitter::Writer intoMemory = [&](qsizetype file, qint64 at, QByteArrayView part) {
            files[file].replace(at, part.size(), part.toByteArray());
            return true;
        };
        QVERIFY(splitter.split(0, QByteArrayView(stream).first(20), intoMemory));
        QVERIFY(splitter.isComplete(0));
        QVERIFY(!splitter.isComplete(1));
        QCOMPARE(splitter.bytesWritten(1), qint64(10));

        QVERIFY(!splitter.split(
            20, QByteArrayView(stream).sliced(20), [](qsizetype, qint64, QByteArrayView) { return false; }));
        QCOMPARE(splitter.bytesWritten(1), qint64(10));
        QVERIFY(splitter.split(20, QByteArrayView(stream).sliced(20), intoMemory));
        QVERIFY(splitter.isComplete(1) && splitter.isComplete(2) && splitter.isComplete(3));
        QCOMPARE(files.at(1).first(30), stream.mid(10, 30));
        QCOMPARE(files.at(2).first(5), stream.mid(40, 5));
    }
};

QTEST_GUILESS_MAIN(PackStreamTest)
#include "PackStream_test.moc"
