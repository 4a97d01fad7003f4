// SPDX-License-Identifier: GPL-3.0-or-later
#include "ResolutionList.h"
#include "SettingsText.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sstream>

class ResolutionListTest : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void readFile();
    void missingFileGivesAnEmptyList();
};

void ResolutionListTest::read_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("one entry a line, ended by $")
        << QByteArray("*800 600\n*1024 768\n*1920 1080\n$\n")
        << QStringList { QStringLiteral("800 600"), QStringLiteral("1024 768"), QStringLiteral("1920 1080") };
    QTest::newRow("entries after $ are ignored")
        << QByteArray("*800 600\n$\n*1024 768\n") << QStringList { QStringLiteral("800 600") };
    QTest::newRow("$ right after a height")
        << QByteArray("*800 600$*1024 768") << QStringList { QStringLiteral("800 600") };
    QTest::newRow("remarks and blanks between entries are skipped")
        << QByteArray("Resolutions offered\n  *800 600 (old screens)\n\t*  1024\n768\n$")
        << QStringList { QStringLiteral("800 600"), QStringLiteral("1024 768") };
    QTest::newRow("CRLF line ends") << QByteArray("*800 600\r\n*1024 768\r\n$\r\n")
                                    << QStringList { QStringLiteral("800 600"), QStringLiteral("1024 768") };
    QTest::newRow("a height ending at the end of the file stays")
        << QByteArray("*800 600\n*1024 768") << QStringList { QStringLiteral("800 600"), QStringLiteral("1024 768") };
    QTest::newRow("signed numbers") << QByteArray("*-800 +600") << QStringList { QStringLiteral("-800 600") };
    QTest::newRow("no $ at all, nothing after the last entry")
        << QByteArray("*800 600\n") << QStringList { QStringLiteral("800 600") };
    QTest::newRow("an empty file") << QByteArray() << QStringList();
    // A '*' not followed by two whole numbers ends the list and is itself left out.
    QTest::newRow("* followed by letters ends the list")
        << QByteArray("*800 600\n*abc\n*1024 768\n$") << QStringList { QStringLiteral("800 600") };
    QTest::newRow("* followed by one number ends the list")
        << QByteArray("*800 600\n*1024\n$\n*1280 720\n") << QStringList { QStringLiteral("800 600") };
    QTest::newRow("* followed by a decimal width ends the list")
        << QByteArray("*800 600\n*1024.5 768\n*1280 720\n") << QStringList { QStringLiteral("800 600") };
    QTest::newRow("* at the end of the file") << QByteArray("*800 600\n*") << QStringList { QStringLiteral("800 600") };
    QTest::newRow("* followed by a lone width at the end of the file")
        << QByteArray("*800 600\n*1024") << QStringList { QStringLiteral("800 600") };
}

void ResolutionListTest::read()
{
    QFETCH(QByteArray, contents);
    QFETCH(QStringList, expected);

    std::istringstream in(contents.toStdString());
    QCOMPARE(describe(ResolutionList::read(in)), expected);
}

void ResolutionListTest::readFile()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString fileName = directory.filePath(QStringLiteral("liste_resolution.conf"));
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("*800 600\r\n*1024 768\r\n$\r\n*1280 720\r\n");
    file.close();

    QCOMPARE(describe(ResolutionList::readFile(fileName)),
        (QStringList { QStringLiteral("800 600"), QStringLiteral("1024 768") }));
}

void ResolutionListTest::missingFileGivesAnEmptyList()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    QVERIFY(ResolutionList::readFile(directory.filePath(QStringLiteral("liste_resolution.conf"))).empty());
}

QTEST_GUILESS_MAIN(ResolutionListTest)
#include "ResolutionList_test.moc"
