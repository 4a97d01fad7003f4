// SPDX-License-Identifier: GPL-3.0-or-later
#include "UpdatePlan.h"

#include <QTest>

using ByteList = QList<QByteArray>;
using IntList = QList<int>;

class UpdatePlanTest : public QObject
{
    Q_OBJECT

private slots:
    void comparesManifestWithRecord_data();
    void comparesManifestWithRecord();
    void passesOverUnsafeEntries();
    void tellsSafePaths_data();
    void tellsSafePaths();
    void splitsDirectoryPrefixes_data();
    void splitsDirectoryPrefixes();
};

void UpdatePlanTest::comparesManifestWithRecord_data()
{
    QTest::addColumn<ByteList>("installedNames");
    QTest::addColumn<IntList>("installedVersions");
    QTest::addColumn<ByteList>("serverNames");
    QTest::addColumn<IntList>("serverVersions");
    QTest::addColumn<ByteList>("expected");

    QTest::newRow("everything current") << ByteList { "a", "b" } << IntList { 1, 2 } << ByteList { "b", "a" }
                                        << IntList { 2, 1 } << ByteList {};
    QTest::newRow("changed version") << ByteList { "a", "b" } << IntList { 1, 2 } << ByteList { "a", "b" }
                                     << IntList { 1, 3 } << ByteList { "b" };
    QTest::newRow("lower version is fetched too")
        << ByteList { "a" } << IntList { 5 } << ByteList { "a" } << IntList { 4 } << ByteList { "a" };
    QTest::newRow("one matching duplicate is enough")
        << ByteList { "a", "a" } << IntList { 1, 2 } << ByteList { "a" } << IntList { 2 } << ByteList {};
    QTest::newRow("name twice in the manifest")
        << ByteList {} << IntList {} << ByteList { "a", "a" } << IntList { 1, 1 } << ByteList { "a", "a" };
    QTest::newRow("empty record fetches all in manifest order")
        << ByteList {} << IntList {} << ByteList { "c", "a", "b" } << IntList { 0, 0, 0 } << ByteList { "c", "a", "b" };
    QTest::newRow("letter case counts") << ByteList { "A" } << IntList { 1 } << ByteList { "a" } << IntList { 1 }
                                        << ByteList { "a" };
    QTest::newRow("prefix is not a match")
        << ByteList { "ab" } << IntList { 1 } << ByteList { "a" } << IntList { 1 } << ByteList { "a" };
    QTest::newRow("version of another name does not count")
        << ByteList { "a", "b" } << IntList { 2, 1 } << ByteList { "a" } << IntList { 1 } << ByteList { "a" };
}

void UpdatePlanTest::comparesManifestWithRecord()
{
    QFETCH(ByteList, installedNames);
    QFETCH(IntList, installedVersions);
    QFETCH(ByteList, serverNames);
    QFETCH(IntList, serverVersions);
    QFETCH(ByteList, expected);

    const ByteList serverPaths = serverNames;
    const UpdatePlan::Files plan
        = UpdatePlan::filesToFetch(installedNames, installedVersions, serverNames, serverPaths, serverVersions);
    QCOMPARE(plan.names, expected);
    QCOMPARE(plan.paths, expected);
    QCOMPARE(plan.versions.size(), expected.size());
}

void UpdatePlanTest::passesOverUnsafeEntries()
{
    const ByteList names { "../evil", "ok/file", "ok/other", "/etc/x" };
    const ByteList paths { "../", "ok/", "a/../../", "/etc/" };
    const IntList versions { 1, 2, 3, 4 };
    const UpdatePlan::Files plan = UpdatePlan::filesToFetch({}, {}, names, paths, versions);
    QCOMPARE(plan.names, ByteList { "ok/file" });
    QCOMPARE(plan.paths, ByteList { "ok/" });
    QCOMPARE(plan.versions, IntList { 2 });
}

void UpdatePlanTest::tellsSafePaths_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("safe");

    QTest::newRow("plain name") << QByteArray("carte.map") << true;
    QTest::newRow("nested") << QByteArray("Data/Maps/carte.map") << true;
    QTest::newRow("dots inside a name") << QByteArray("a..b/..c/d..") << true;
    QTest::newRow("current directory component") << QByteArray("a/./b") << true;
    QTest::newRow("double slash") << QByteArray("a//b/") << true;
    QTest::newRow("absolute") << QByteArray("/etc/passwd") << false;
    QTest::newRow("parent at the start") << QByteArray("../x") << false;
    QTest::newRow("parent in the middle") << QByteArray("a/../../x") << false;
    QTest::newRow("parent at the end") << QByteArray("a/..") << false;
    QTest::newRow("only parent") << QByteArray("..") << false;
    QTest::newRow("dot then parent") << QByteArray("./../x") << false;
}

void UpdatePlanTest::tellsSafePaths()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, safe);
    QCOMPARE(UpdatePlan::isSafeRelativePath(path), safe);
}

void UpdatePlanTest::splitsDirectoryPrefixes_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<ByteList>("prefixes");

    QTest::newRow("directory path") << QByteArray("Data/Maps/") << ByteList { "Data/", "Data/Maps/" };
    QTest::newRow("file path") << QByteArray("Data/Maps/carte.map") << ByteList { "Data/", "Data/Maps/" };
    QTest::newRow("no slash") << QByteArray("carte.map") << ByteList {};
    QTest::newRow("double slash") << QByteArray("a//b/") << ByteList { "a/", "a//", "a//b/" };
    QTest::newRow("empty") << QByteArray() << ByteList {};
}

void UpdatePlanTest::splitsDirectoryPrefixes()
{
    QFETCH(QByteArray, path);
    QFETCH(ByteList, prefixes);
    QCOMPARE(UpdatePlan::directoryPrefixes(path), prefixes);
}

QTEST_GUILESS_MAIN(UpdatePlanTest)
#include "UpdatePlan_test.moc"
