// SPDX-License-Identifier: GPL-3.0-or-later
// The chunker, chunk ids and chunk files against Debian's casync: for the same bytes, `casync make`
// writes the very index that ChunkIndex::serialize() gives for this program's cut, and its chunk
// files decompress to this program's chunks.
#include "ChunkFrame.h"
#include "ChunkId.h"
#include "ChunkIndex.h"
#include "ChunkLayout.h"
#include "Chunker.h"
#include "TestContent.h"
#include "WorkingDirectory.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

// Bytes like a game pack's: stretches of random bytes, of zeros and of repeated text.
QByteArray mixedBytes(qint64 size, quint32 seed)
{
    QByteArray bytes;
    QRandomGenerator generator(seed);
    // The last stretch may overshoot, so the result is cut back to size at the end. With a fixed
    // seed the same bytes come out in each run.
    while (bytes.size() < size) {
        const qint64 length = generator.bounded(1, int(300 * KiB));
        switch (generator.bounded(3)) {
        case 0:
            // The inner seed is drawn from the same generator, so adding or removing a draw here
            // changes everything that follows in the data.
            bytes += randomBytes(length, generator.generate());
            break;
        case 1:
            bytes += QByteArray(length, '\0');
            break;
        default:
            // The text is 25 bytes long. For a length of 60, 60 / 25 + 1 gives 3 copies, 75 bytes,
            // of which the first 60 are kept.
            bytes += QByteArray("texture=stone;mipmaps=4;\n").repeated(length / 25 + 1).left(length);
            break;
        }
    }
    bytes.truncate(size);
    return bytes;
}

// Cuts the whole input at once and pairs each cut with the id of the bytes since the cut before
// it. The ends are offsets from the start of the input and exclusive: ends 100 and 250 stand for
// bytes 0 to 99 and 100 to 249.
ChunkIndex indexOf(const QByteArray &bytes, const ChunkerParameters &parameters)
{
    ChunkIndex index;
    index.parameters = parameters;
    qint64 start = 0;
    for (const qint64 end : Chunker::chunkEnds(bytes, parameters)) {
        index.chunks.append({ end, chunkIdOf(bytes.constData() + start, end - start) });
        start = end;
    }
    return index;
}

// A short write counts as failure. The file is closed on return, which flushes Qt's buffer before
// casync opens the path.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Looks through PATH and gives an empty string when nothing is found, which sameAsCasync() takes
// as the sign to skip.
QString casyncProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("casync"));
}

} // namespace

// Lets the parameters travel in a test data column. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(ChunkerParameters)

class ChunkerTest : public QObject
{
    Q_OBJECT

private slots:
    // The parameters drive this program's cut and the option drives casync's, so both must name
    // the same sizes in a row. Rows without an option rest on the two programs having equal
    // defaults.
    void sameAsCasync_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<ChunkerParameters>("parameters");
        QTest::addColumn<QString>("chunkSizeOption"); // casync's --chunk-size, empty for its defaults

        const ChunkerParameters defaults;
        const QString noOption;
        QTest::newRow("empty") << QByteArray() << defaults << noOption;
        QTest::newRow("one byte") << QByteArray("x") << defaults << noOption;
        QTest::newRow("one byte short of the window") << randomBytes(47, 1) << defaults << noOption;
        // Nine rows: each limit, one byte below it and one above, where an off-by-one in a
        // comparison would show. The size also serves as the seed.
        for (const qint64 size : { defaults.minimum, defaults.average, defaults.maximum }) {
            for (const qint64 delta : { -1, 0, 1 }) {
                const QByteArray name = QByteArray::number(size + delta) + " random bytes";
                QTest::newRow(name.constData())
                    << randomBytes(size + delta, quint32(size + delta)) << defaults << noOption;
            }
        }
        QTest::newRow("zeros: cut at the maximum, the rest last")
            << QByteArray(3 * MiB + 12345, '\0') << defaults << noOption;
        QTest::newRow("one byte repeated") << QByteArray(MiB + 1, '\xa5') << defaults << noOption;
        QTest::newRow("random, 4 MiB") << randomBytes(4 * MiB, 4) << defaults << noOption;
        QTest::newRow("random, zeros and text, 6 MiB") << mixedBytes(6 * MiB, 6) << defaults << noOption;
        QTest::newRow("other sizes: 8, 32, 128 KiB")
            << mixedBytes(3 * MiB, 8) << ChunkerParameters { 8 * KiB, 32 * KiB, 128 * KiB }
            << QStringLiteral("8K:32K:128K");
        // The sizes are given in plain bytes here: 100 * 1024 = 102400 and 500 * 1024 = 512000.
        QTest::newRow("other sizes: 4, 100, 500 KiB, a discriminator off the power of two") << mixedBytes(
            5 * MiB, 9) << ChunkerParameters { 4 * KiB, 100 * KiB, 500 * KiB } << QStringLiteral("4096:102400:512000");
        // 1 MiB + 7 bytes make 16 chunks of 65536 bytes and a last one of 7.
        QTest::newRow("fixed size: minimum, average and maximum alike") << randomBytes(MiB + 7,
            10) << ChunkerParameters { 64 * KiB, 64 * KiB, 64 * KiB } << QStringLiteral("64K:64K:64K");
    }

    void sameAsCasync()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(ChunkerParameters, parameters);
        QFETCH(QString, chunkSizeOption);
        const QString casync = casyncProgram();
        if (casync.isEmpty())
            QSKIP("casync is not installed (scripts/install-deps.sh installs it): no oracle to compare with");

        QTemporaryDir directory;
        QVERIFY(directory.isValid());
        const QString file = directory.filePath(QStringLiteral("file"));
        const QString store = directory.filePath(QStringLiteral("store"));
        const QString indexFile = directory.filePath(QStringLiteral("file.caibx"));
        QVERIFY(writeFile(file, bytes));
        QStringList arguments { QStringLiteral("make"), QStringLiteral("--store=") + store };
        if (!chunkSizeOption.isEmpty())
            arguments << QStringLiteral("--chunk-size=") + chunkSizeOption;
        arguments << indexFile << file;
        QProcess process;
        process.start(casync, arguments);
        // Also false when the program could not be started, so a failed start ends the test here.
        QVERIFY(process.waitForFinished(120000));
        // The exit code means something only after a normal exit, hence both checks.
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
            process.readAllStandardError().constData());

        const ChunkIndex ours = indexOf(bytes, parameters);
        const QByteArray theirs = readFile(indexFile);
        QCOMPARE(ours.serialize().toHex(), theirs.toHex());
        QString why;
        const std::optional<ChunkIndex> parsed = ChunkIndex::parse(theirs, bytes.size(), &why);
        QVERIFY2(parsed, qPrintable(why));
        QVERIFY(*parsed == ours);

        // Chunks with the same content have the same id and so the same store file. An input of
        // zeros therefore reads one file several times.
        for (qsizetype i = 0; i < ours.chunks.size(); ++i) {
            const QString chunkFile = store + QLatin1Char('/') + ChunkLayout::chunkPathInStore(ours.chunks.at(i).id);
            const QByteArray frame = readFile(chunkFile);
            const std::optional<QByteArray> theirChunk = decompressChunk(frame, ours.chunkSize(i), &why);
            QVERIFY2(theirChunk, qPrintable(chunkFile + QStringLiteral(": ") + why));
            const QByteArray ourChunk = bytes.mid(ours.chunkOffset(i), ours.chunkSize(i));
            QVERIFY(*theirChunk == ourChunk);
            // Compressed bytes may differ between compressors, so this program's frame is not
            // compared with casync's, only unpacked again.
            const std::optional<QByteArray> roundTrip = decompressChunk(compressChunk(ourChunk), ourChunk.size(), &why);
            QVERIFY2(roundTrip && *roundTrip == ourChunk, qPrintable(why));
        }
    }

    // A stream fed in pieces of any size is cut where the whole is.
    void piecesCutLikeTheWhole_data()
    {
        QTest::addColumn<qsizetype>("pieceSize");
        // The cast is needed: a value streamed into a row must have exactly the column's type, and
        // a bare 1 would be an int.
        QTest::newRow("1 byte") << qsizetype(1);
        QTest::newRow("47 bytes, one short of the window") << qsizetype(47);
        QTest::newRow("48 bytes, the window") << qsizetype(48);
        QTest::newRow("49 bytes") << qsizetype(49);
        QTest::newRow("4097 bytes") << qsizetype(4097);
        QTest::newRow("the minimum") << qsizetype(16 * KiB);
        QTest::newRow("1 MiB + 1") << qsizetype(MiB + 1);
    }

    void piecesCutLikeTheWhole()
    {
        QFETCH(qsizetype, pieceSize);
        // One-byte pieces cost a scan() call per byte, so that row gets 1 MiB instead of 5.
        const QByteArray bytes = mixedBytes(pieceSize == 1 ? MiB : 5 * MiB, 11);
        const QList<qint64> whole = Chunker::chunkEnds(bytes);
        QVERIFY(whole.size() > 3);

        // One chunker lives through all pieces, since it has to carry the unfinished chunk from
        // one piece to the next.
        Chunker chunker;
        QList<qint64> ends;
        for (qsizetype start = 0; start < bytes.size(); start += pieceSize) {
            // The last piece may be shorter: 5 MiB in pieces of 4097 bytes leaves 2817 for the
            // end.
            const qsizetype size = std::min(pieceSize, bytes.size() - start);
            qsizetype used = 0;
            while (used < size) {
                // The result counts from the pointer passed in, and a negative one means that the
                // rest of the piece holds no cut. With start 100 and used 30, a result of 20 makes
                // used 50 and records the end 150.
                const qsizetype end = chunker.scan(bytes.constData() + start + used, size - used);
                if (end < 0)
                    break;
                // A zero would leave used as it was and the loop would never finish.
                QVERIFY(end > 0);
                used += end;
                ends.append(start + used);
            }
        }
        QCOMPARE(chunker.pendingSize(), bytes.size() - (ends.isEmpty() ? 0 : ends.last()));
        // scan() cannot know that the input is over, so the last chunk is closed here. If a cut
        // fell on the very end, nothing is pending and a second entry would be a duplicate.
        if (chunker.pendingSize() > 0)
            ends.append(bytes.size());
        QCOMPARE(ends, whole);
    }

    void chunkIdIsSha512_256_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("hex");
        // FIPS 180-4's examples for SHA-512/256.
        QTest::newRow("abc") << QByteArray("abc")
                             << QByteArray("53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
        QTest::newRow("nothing") << QByteArray()
                                 << QByteArray("c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a");
    }

    void chunkIdIsSha512_256()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, hex);
        const ChunkId id = chunkIdOf(bytes);
        QCOMPARE(id.toHex(), hex);
        QCOMPARE(ChunkId::fromHex(hex), std::optional<ChunkId>(id));
        QCOMPARE(ChunkId::fromHex(hex.toUpper()), std::optional<ChunkId>(id));
        // The first four digits name the subdirectory: the id of "abc" lies under blocs/5304/.
        QCOMPARE(ChunkLayout::chunkPath(id),
            QStringLiteral("blocs/%1/%2.cacnk").arg(QString::fromLatin1(hex.left(4)), QString::fromLatin1(hex)));
        // An id has exactly 64 hex digits. One too few, a wrong digit at the right length and one
        // too many are all refused.
        QCOMPARE(ChunkId::fromHex(hex.left(63)), std::nullopt);
        QCOMPARE(ChunkId::fromHex(hex.left(63) + 'g'), std::nullopt);
        QCOMPARE(ChunkId::fromHex(hex + '0'), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(ChunkerTest)
#include "Chunker_test.moc"
