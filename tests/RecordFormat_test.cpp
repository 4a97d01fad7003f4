// SPDX-License-Identifier: GPL-3.0-or-later
#include "RecordFormat.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sstream>

using ByteList = QList<QByteArray>;
using IntList = QList<int>;

class RecordFormatTest : public QObject
{
    Q_OBJECT

private slots:
    void readsInstallRecord_data();
    void readsInstallRecord();
    void readsManifest_data();
    void readsManifest();
    void writesInstallRecordBytes_data();
    void writesInstallRecordBytes();
    void writesManifestThatReadsBack();
    void missingFileIsNotRead();
};

void RecordFormatTest::readsInstallRecord_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<ByteList>("names");
    QTest::addColumn<IntList>("versions");

    QTest::newRow("empty file") << QByteArray() << ByteList {} << IntList {};
    QTest::newRow("only the end marker") << QByteArray("$") << ByteList {} << IntList {};
    QTest::newRow("one record") << QByteArray("* a 3\n$") << ByteList { "a" } << IntList { 3 };
    QTest::newRow("plus sign and negative")
        << QByteArray("* a +7\n* b -1\n$") << ByteList { "a", "b" } << IntList { 7, -1 };
    QTest::newRow("no final end marker") << QByteArray("* a 1\n* b 2\n") << ByteList { "a", "b" } << IntList { 1, 2 };
    QTest::newRow("no final line end") << QByteArray("* a 1\n* b 2") << ByteList { "a", "b" } << IntList { 1, 2 };
    QTest::newRow("end marker right after the digits")
        << QByteArray("* a 1$* b 2\n") << ByteList { "a" } << IntList { 1 };
    QTest::newRow("records after the end marker")
        << QByteArray("* a 1\n$\n* b 2\n") << ByteList { "a" } << IntList { 1 };
    QTest::newRow("star and dollar inside a name")
        << QByteArray("* a*b$c 4\n$") << ByteList { "a*b$c" } << IntList { 4 };
    QTest::newRow("remarks, blank lines and CR between records")
        << QByteArray("remark without markers\r\n\r\n* a 1\r\n# another one\r\n* b 2\r\n$") << ByteList { "a", "b" }
        << IntList { 1, 2 };
    QTest::newRow("fields over several lines") << QByteArray("*\na\n\n5\n$") << ByteList { "a" } << IntList { 5 };
    QTest::newRow("duplicates are kept") << QByteArray("* a 1\n* a 2\n$") << ByteList { "a", "a" } << IntList { 1, 2 };
    QTest::newRow("record cut short after its name")
        << QByteArray("* a 1\n* b") << ByteList { "a", "b" } << IntList { 1, 0 };
    QTest::newRow("lone star at the end") << QByteArray("* a 1\n*") << ByteList { "a", "" } << IntList { 1, 0 };
    QTest::newRow("unparsable version ends the reading")
        << QByteArray("* a 1\n* b x\n* c 3\n$") << ByteList { "a" } << IntList { 1 };
    QTest::newRow("version too large ends the reading")
        << QByteArray("* a 1\n* b 99999999999\n* c 3\n$") << ByteList { "a" } << IntList { 1 };
    QTest::newRow("version too large at the very end")
        << QByteArray("* a 1\n* b 99999999999") << ByteList { "a" } << IntList { 1 };
    QTest::newRow("lone sign at the very end") << QByteArray("* a 1\n* b -") << ByteList { "a" } << IntList { 1 };
    QTest::newRow("digits followed by letters")
        << QByteArray("* a 12ab\n* b 2\n$") << ByteList { "a", "b" } << IntList { 12, 2 };
    QTest::newRow("Latin-1 bytes in a name")
        << QByteArray("* caf\xe9.txt 9\n$") << ByteList { "caf\xe9.txt" } << IntList { 9 };
}

void RecordFormatTest::readsInstallRecord()
{
    QFETCH(QByteArray, file);
    QFETCH(ByteList, names);
    QFETCH(IntList, versions);

    std::istringstream in(file.toStdString());
    ByteList readNames;
    IntList readVersions;
    RecordFormat::read(in, readNames, nullptr, readVersions);
    QCOMPARE(readNames, names);
    QCOMPARE(readVersions, versions);
}

void RecordFormatTest::readsManifest_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<ByteList>("names");
    QTest::addColumn<ByteList>("paths");
    QTest::addColumn<IntList>("versions");

    QTest::newRow("two records without end marker")
        << QByteArray("* Data/Maps/carte.map Data/Maps/ 12\n* notes.txt notes.txt -4\n")
        << ByteList { "Data/Maps/carte.map", "notes.txt" } << ByteList { "Data/Maps/", "notes.txt" }
        << IntList { 12, -4 };
    QTest::newRow("server error page holds no record")
        << QByteArray("<html><body>404 Not Found</body></html>") << ByteList {} << ByteList {} << IntList {};
    QTest::newRow("cut short after the path")
        << QByteArray("* a a 1\n* b b/") << ByteList { "a", "b" } << ByteList { "a", "b/" } << IntList { 1, 0 };
    QTest::newRow("unparsable version") << QByteArray("* a a 1\n* b b/ v2\n$") << ByteList { "a" } << ByteList { "a" }
                                        << IntList { 1 };
}

void RecordFormatTest::readsManifest()
{
    QFETCH(QByteArray, file);
    QFETCH(ByteList, names);
    QFETCH(ByteList, paths);
    QFETCH(IntList, versions);

    std::istringstream in(file.toStdString());
    ByteList readNames, readPaths;
    IntList readVersions;
    RecordFormat::read(in, readNames, &readPaths, readVersions);
    QCOMPARE(readNames, names);
    QCOMPARE(readPaths, paths);
    QCOMPARE(readVersions, versions);

    // Read in place from the bytes, as a manifest that has just arrived is.
    ByteList inPlaceNames, inPlacePaths;
    IntList inPlaceVersions;
    RecordFormat::readBytes(file, inPlaceNames, &inPlacePaths, inPlaceVersions);
    QCOMPARE(inPlaceNames, names);
    QCOMPARE(inPlacePaths, paths);
    QCOMPARE(inPlaceVersions, versions);
}

void RecordFormatTest::writesInstallRecordBytes_data()
{
    QTest::addColumn<ByteList>("names");
    QTest::addColumn<IntList>("versions");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("empty record") << ByteList {} << IntList {} << QByteArray("$");
    QTest::newRow("seven bytes for a/3") << ByteList { "a" } << IntList { 3 } << QByteArray("* a 3\n$");
    QTest::newRow("negative version") << ByteList { "a" } << IntList { -1 } << QByteArray("* a -1\n$");
    QTest::newRow("extremes") << ByteList { "x", "y" } << IntList { INT_MIN, INT_MAX }
                              << QByteArray("* x -2147483648\n* y 2147483647\n$");
    QTest::newRow("duplicates in list order")
        << ByteList { "b", "a", "b" } << IntList { 1, 2, 3 } << QByteArray("* b 1\n* a 2\n* b 3\n$");
}

void RecordFormatTest::writesInstallRecordBytes()
{
    QFETCH(ByteList, names);
    QFETCH(IntList, versions);
    QFETCH(QByteArray, bytes);

    QCOMPARE(RecordFormat::formatInstallRecord(names, versions), bytes);

    // What is written reads back as the same record.
    std::istringstream in(bytes.toStdString());
    ByteList readNames;
    IntList readVersions;
    RecordFormat::read(in, readNames, nullptr, readVersions);
    QCOMPARE(readNames, names);
    QCOMPARE(readVersions, versions);
}

void RecordFormatTest::writesManifestThatReadsBack()
{
    const ByteList names { "Data/Maps/carte.map", "caf\xe9.txt" };
    const ByteList paths { "Data/Maps/", "caf\xe9.txt" };
    const IntList versions { -5, 70000 };
    const QByteArray bytes = RecordFormat::formatManifest(names, paths, versions);
    QCOMPARE(bytes, QByteArray("* Data/Maps/carte.map Data/Maps/ -5\n* caf\xe9.txt caf\xe9.txt 70000\n$"));

    std::istringstream in(bytes.toStdString());
    ByteList readNames, readPaths;
    IntList readVersions;
    RecordFormat::read(in, readNames, &readPaths, readVersions);
    QCOMPARE(readNames, names);
    QCOMPARE(readPaths, paths);
    QCOMPARE(readVersions, versions);
}

void RecordFormatTest::missingFileIsNotRead()
{
    QTemporaryDir dir;
    ByteList names;
    IntList versions;
    QVERIFY(!RecordFormat::readFile(dir.filePath(QStringLiteral("absent")), names, nullptr, versions));
    QVERIFY(names.isEmpty());
}

QTEST_GUILESS_MAIN(RecordFormatTest)
#include "RecordFormat_test.moc"
