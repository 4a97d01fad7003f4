// SPDX-License-Identifier: GPL-3.0-or-later
#include "ManifestDirectories.h"
#include "UpdateEngine.h"
#include "UpdatePlan.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using ByteList = QList<QByteArray>;
using IntList = QList<int>;

namespace {

// A name of `total` bytes whose last component has `last` bytes, in directories of at most 200.
QByteArray nameOfBytes(qsizetype total, qsizetype last)
{
    // Counts slashes towards the total, so nameOfBytes(4095, 100) has 3995 bytes of directories:
    // 19 blocks of 200 and one of 195, then 100 letters. No component comes near 255 bytes, so a
    // row built with it tests the total length alone.
    QByteArray name;
    for (qsizetype left = total - last; left > 0;) {
        const qsizetype directory = qMin<qsizetype>(left, 200);
        name += QByteArray(directory - 1, 'd') + '/';
        left -= directory;
    }
    return name + QByteArray(last, 'f');
}

} // namespace

// Lets the enum travel through a QVariant, which addColumn and QFETCH need. The macro has to stand
// at global scope, before its first use as a column type.
Q_DECLARE_METATYPE(UpdatePlan::Refusal)

class UpdatePlanTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs the slots by name: it runs the one ending in _data first, then the slot
    // without the suffix once for each row.
    void comparesManifestWithRecord_data();
    void comparesManifestWithRecord();
    void passesOverUnsafeEntries();
    void passesOverUnfetchableEntries_data();
    void passesOverUnfetchableEntries();
    void namesTheFirstRuleBroken_data();
    void namesTheFirstRuleBroken();
    void farTooLongNamesCostNothing();
    void tellsSafePaths_data();
    void tellsSafePaths();
    void makesDirectories_data();
    void makesDirectories();
};

void UpdatePlanTest::comparesManifestWithRecord_data()
{
    // Names and versions are parallel lists: index i of one belongs to index i of the other, on
    // the installed side, the server side and the expected side alike.
    QTest::addColumn<ByteList>("installedNames");
    QTest::addColumn<IntList>("installedVersions");
    QTest::addColumn<ByteList>("serverNames");
    QTest::addColumn<IntList>("serverVersions");
    QTest::addColumn<ByteList>("expected");
    QTest::addColumn<IntList>("expectedVersions");

    // The manifest lists the two files in the opposite order, so entries have to be matched by
    // name and not by index.
    QTest::newRow("everything current") << ByteList { "a", "b" } << IntList { 1, 2 } << ByteList { "b", "a" }
                                        << IntList { 2, 1 } << ByteList {} << IntList {};
    QTest::newRow("changed version") << ByteList { "a", "b" } << IntList { 1, 2 } << ByteList { "a", "b" }
                                     << IntList { 1, 3 } << ByteList { "b" } << IntList { 3 };
    // Versions are compared for equality, not by size: 4 on the server against 5 in the record
    // still means a fetch.
    QTest::newRow("lower version is fetched too")
        << ByteList { "a" } << IntList { 5 } << ByteList { "a" } << IntList { 4 } << ByteList { "a" } << IntList { 4 };
    // The record holds "a" at versions 1 and 2. The server's 2 equals one of them, which is enough
    // to leave the file out of the plan.
    QTest::newRow("one matching duplicate is enough")
        << ByteList { "a", "a" } << IntList { 1, 2 } << ByteList { "a" } << IntList { 2 } << ByteList {} << IntList {};
    // The plan keeps repeated manifest entries, both in their place; nothing is merged.
    QTest::newRow("name twice in the manifest") << ByteList {} << IntList {} << ByteList { "a", "a" }
                                                << IntList { 1, 2 } << ByteList { "a", "a" } << IntList { 1, 2 };
    QTest::newRow("empty record fetches all in manifest order")
        << ByteList {} << IntList {} << ByteList { "c", "a", "b" } << IntList { 7, 8, 9 } << ByteList { "c", "a", "b" }
        << IntList { 7, 8, 9 };
    QTest::newRow("letter case counts") << ByteList { "A" } << IntList { 1 } << ByteList { "a" } << IntList { 1 }
                                        << ByteList { "a" } << IntList { 1 };
    QTest::newRow("prefix is not a match")
        << ByteList { "ab" } << IntList { 1 } << ByteList { "a" } << IntList { 1 } << ByteList { "a" } << IntList { 1 };
    // Version 1 is in the record, but under "b"; "a" is there at 2. Looking up names and versions
    // separately would wrongly find "a" current.
    QTest::newRow("version of another name does not count")
        << ByteList { "a", "b" } << IntList { 2, 1 } << ByteList { "a" } << IntList { 1 } << ByteList { "a" }
        << IntList { 1 };
}

void UpdatePlanTest::comparesManifestWithRecord()
{
    QFETCH(ByteList, installedNames);
    QFETCH(IntList, installedVersions);
    QFETCH(ByteList, serverNames);
    QFETCH(IntList, serverVersions);
    QFETCH(ByteList, expected);
    QFETCH(IntList, expectedVersions);

    // Each file in a directory named after it, so that a path taken from another entry shows.
    const auto directoriesOf = [](const ByteList &names) {
        ByteList directories;
        for (const QByteArray &name : names)
            directories.append("dossier-" + name + '/');
        return directories;
    };
    const UpdatePlan::Files plan = UpdatePlan::filesToFetch(
        installedNames, installedVersions, serverNames, directoriesOf(serverNames), serverVersions);
    QCOMPARE(plan.names, expected);
    // The expected paths are derived from the expected names: if only "b" is planned, its path
    // must be "dossier-b/". A plan that filtered names but not paths would fail here.
    QCOMPARE(plan.paths, directoriesOf(expected));
    QCOMPARE(plan.versions, expectedVersions);
}

void UpdatePlanTest::passesOverUnsafeEntries()
{
    // The first and last entries are bad in both name and path, while "ok/other" has a good name
    // and a path that climbs out. Either one is enough to drop the entry, so only the second, with
    // version 2, remains.
    const ByteList names { "../evil", "ok/file", "ok/other", "/etc/x" };
    const ByteList paths { "../", "ok/", "a/../../", "/etc/" };
    const IntList versions { 1, 2, 3, 4 };
    // With an empty record no entry can be left out for being current, so whatever is missing from
    // the plan was refused.
    const UpdatePlan::Files plan = UpdatePlan::filesToFetch({}, {}, names, paths, versions);
    QCOMPARE(plan.names, ByteList { "ok/file" });
    QCOMPARE(plan.paths, ByteList { "ok/" });
    QCOMPARE(plan.versions, IntList { 2 });
}

void UpdatePlanTest::passesOverUnfetchableEntries_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("planned");

    // Literals passed here become QByteArrays that end at the first NUL, so a name containing a
    // NUL byte cannot be written as a plain literal in these rows.
    const auto row = [](const char *tag, const QByteArray &name, const QByteArray &path, bool planned) {
        QTest::newRow(tag) << name << path << planned;
    };
    const QByteArray latin1E = "\xe9"; // two bytes on disk once in UTF-8
    const QByteArray utf8E = "\xc3\xa9"; // taken as two Latin-1 characters: four bytes on disk

    // What the file system allows, counted in the bytes of the local name.
    row("component of 255 bytes", QByteArray(255, 'n'), "x", true);
    row("component of 256 bytes", QByteArray(256, 'n'), "x", false);
    // The limit holds for a directory within the name too, not just for the last component.
    row("directory of 256 bytes", QByteArray(256, 'n') + "/f", "x", false);
    row("path component of 256 bytes", "f", QByteArray(256, 'n') + '/', false);
    // The last component has 100 bytes, more than the 32 a temporary name may take, so the
    // temporary file is shorter than the target and the name's own length decides.
    row("name of 4095 bytes", nameOfBytes(4095, 100), "x", true);
    row("name of 4096 bytes", nameOfBytes(4096, 100), "x", false);
    row("path of 4095 bytes", "f", nameOfBytes(4095, 1), true);
    row("path of 4096 bytes", "f", nameOfBytes(4096, 1), false);
    // Its temporary file stands beside it under a name of up to 32 bytes.
    row("short last component, temporary file fits", nameOfBytes(4063, 1), "x", true);
    // The directories take 4064 bytes, and 32 more for the temporary name make 4096, one over the
    // limit, though the name itself would fit. In the row before, 4062 + 32 = 4094 still fits.
    row("short last component, temporary file too long", nameOfBytes(4065, 1), "x", false);
    // 127 characters of two bytes each plus one "a" make 255 bytes on disk, from only 128 bytes in
    // the manifest.
    row("Latin-1 component of 255 bytes on disk", latin1E.repeated(127) + 'a', "x", true);
    row("Latin-1 component of 256 bytes on disk", latin1E.repeated(128), "x", false);
    // Each repeat grows to four bytes on disk: 63 * 4 + 3 = 255. One more repeat in place of "abc"
    // gives 256.
    row("UTF-8 component of 255 bytes on disk", utf8E.repeated(63) + "abc", "x", true);
    row("UTF-8 component of 256 bytes on disk", utf8E.repeated(64), "x", false);
    // The manifest's path has 4095 bytes, which would pass if counted as they are; the last one
    // becomes two on disk and makes it 4096.
    row("Latin-1 path of 4096 bytes on disk", "f", nameOfBytes(4094, 1) + latin1E, false);

    // The launcher's own files in the game directory's root; their temporary names anywhere.
    row("manifest", "maj.txt", "maj.txt", false);
    row("install record", "maj.conf", "maj.conf", false);
    row("checksum file", "maj.sha256", "maj.sha256", false);
    row("checksum file's signature", "maj.sha256.minisig", "maj.sha256.minisig", false);
    // "." and empty components lead nowhere, so this name and the next reach the same file in the
    // root as the bare name would.
    row("install record through the current directory", "./maj.conf", "./", false);
    row("manifest after an empty component", ".//maj.txt", "./", false);
    row("temporary file", ".maj-0123456789abcdef.part", "x", false);
    row("temporary file of a second attempt", ".maj-0123456789abcdef-12.part", "x", false);
    row("resumable download in a directory", "Data/.maj-0123456789abcdef.resume", "Data/", false);
    // The record's name is reserved in the root only; a game file may carry it in a directory.
    row("install record in a directory", "Data/maj.conf", "Data/", true);
    // In any case: a case-insensitive file system maps each of these to the launcher's own file.
    row("upper-case manifest", "MAJ.TXT", "MAJ.TXT", false);
    row("mixed-case install record", "Maj.Conf", "Maj.Conf", false);
    row("upper-case signature", "MAJ.SHA256.MINISIG", "MAJ.SHA256.MINISIG", false);
    row("update key", "maj.pub", "maj.pub", true);
    row("settings", "configuration.conf", "configuration.conf", true);
    row("launcher", "launcher", "launcher", true);
    row("manifest with a suffix", "maj.txt.old", "maj.txt.old", true);
    row("temporary name in upper case", ".MAJ-0123456789ABCDEF.PART", "x", false);
    row("note in mixed case", "Data/.Maj-0123456789AbCdEf-2.Resume", "Data/", false);
    row("install record in capitals in a directory", "Data/MAJ.CONF", "Data/", true);
    // The pattern for temporary names is exact: 16 hexadecimal digits, an optional "-" with a
    // number, then ".part" or ".resume". This row and the two after it each miss it in one point
    // and stay fetchable.
    row("temporary name with 15 digits", ".maj-0123456789abcde.part", "x", true);
    row("temporary name without attempt number", ".maj-0123456789abcdef-.part", "x", true);
    row("temporary name with another ending", ".maj-0123456789abcdef.partial", "x", true);

    // Control characters would reach a terminal or a log as commands.
    row("start of heading", "a\x01z", "x", false);
    // A hexadecimal escape in C++ takes as many hex digits as follow; "[" ends this one, so the
    // string starts with the single byte 0x1b.
    row("colour escape sequence", "\x1b[31mrouge", "x", false);
    row("delete", "efface\x7f", "x", false);
    row("tab", "a\tb", "x", false);
    // 0x1f is the last value below the space, 0x20. With the "space" and "tilde" rows and the
    // "delete" row, it pins both edges of the refused ranges.
    row("unit separator, the last below the space", "a\x1f", "x", false);
    row("control character in the path only", "f", "Data\x01/", false);
    row("space", "a b", "x", true);
    row("tilde, the last below delete", "a~", "x", true);

    // The request must stay below the game files' directory on the server.
    row("escaped parent", "%2e%2e/x", "x", false);
    // Once decoded, this goes down one level and up two, ending at maj.txt one level above the
    // game files.
    row("escaped parents up to the manifest", "a/%2E%2E/%2e%2e/maj.txt", "x", false);
    // Split at its literal slashes, this is one harmless component, "..%2fx"; the parent appears
    // only after decoding.
    row("parent with an escaped slash", "..%2fx", "x", false);
    row("escaped parent alone", "%2e%2e", "x", false);
    row("half-escaped parent", ".%2E/x", "x", false);
    // Decoded, this is a/../b, which never rises above the starting directory. The depth reached
    // counts here, not the mere presence of an escaped parent.
    row("escaped parent that stays below", "a/%2e%2e/b", "x", true);
    row("current directory", "a/./b", "a/./", true);
    row("escaped slash", "a%2Fb", "x", true);
    row("escaped letter", "%41", "x", true);
    // A percent sign without two hex digits after it is no escape, and is no reason to refuse the
    // name.
    row("lone percent", "100%", "x", true);
    row("number sign first", "#x", "x", true);
    row("Latin-1 name", "caf\xe9.txt", "x", true);
}

void UpdatePlanTest::passesOverUnfetchableEntries()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, path);
    QFETCH(bool, planned);

    // The entry under test stands between two good ones, so a refusal must remove that entry from
    // all three lists and leave its neighbours aligned, with versions 1 and 3.
    const ByteList names { "avant", name, "apres" };
    const ByteList paths { "avant", path, "apres" };
    const UpdatePlan::Files plan = UpdatePlan::filesToFetch({}, {}, names, paths, { 1, 2, 3 });
    QCOMPARE(plan.names, planned ? names : ByteList({ "avant", "apres" }));
    QCOMPARE(plan.paths, planned ? paths : ByteList({ "avant", "apres" }));
    QCOMPARE(plan.versions, planned ? IntList({ 1, 2, 3 }) : IntList({ 1, 3 }));
}

void UpdatePlanTest::namesTheFirstRuleBroken_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<UpdatePlan::Refusal>("refusal");

    using Refusal = UpdatePlan::Refusal;
    QTest::newRow("fetchable") << QByteArray("Data/x") << QByteArray("Data/") << Refusal::None;
    // Breaks two rules at once, as several rows here do, to fix which is reported: length comes
    // before the unsafe path, that before control characters, and those before the launcher's own
    // files and leaving requests.
    QTest::newRow("too long and unsafe") << "../" + QByteArray(256, 'n') << QByteArray("x")
                                         << Refusal::BeyondFileSystem;
    // The explicit length of 3 keeps the bytes after the NUL, where a plain literal would end. A
    // NUL counts as an unsafe path, not as a control character.
    QTest::newRow("NUL byte") << QByteArray("a\0b", 3) << QByteArray("x") << Refusal::UnsafePath;
    QTest::newRow("unsafe with a control character") << QByteArray("../\x01") << QByteArray("x") << Refusal::UnsafePath;
    QTest::newRow("control character") << QByteArray("\x1b[31m") << QByteArray("x") << Refusal::ControlCharacter;
    QTest::newRow("own file with a control character")
        << QByteArray(".maj-0123456789abcdef.part") << QByteArray("\x7f") << Refusal::ControlCharacter;
    QTest::newRow("own file") << QByteArray("maj.conf") << QByteArray("x") << Refusal::Bookkeeping;
    QTest::newRow("request leaving with a control character")
        << QByteArray("%2e%2e/\x01") << QByteArray("x") << Refusal::ControlCharacter;
    QTest::newRow("request leaving") << QByteArray("%2e%2e/x") << QByteArray("x") << Refusal::RequestLeavesGameFiles;
}

// The publishing tool tells with it why the launcher would pass a name over.
void UpdatePlanTest::namesTheFirstRuleBroken()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, path);
    QFETCH(UpdatePlan::Refusal, refusal);
    QCOMPARE(UpdatePlan::refusalOf(name, path), refusal);
}

// Names and paths of 80 KB, every other byte a slash: passed over before anything is spent on
// their components, and no directory is made for them.
void UpdatePlanTest::farTooLongNamesCostNothing()
{
    const QByteArray farTooLong = QByteArray("d/").repeated(40 * 1024);
    // The thousand entries share one buffer of 81920 bytes, as QByteArray copies are implicitly
    // shared, so building the list costs little.
    const ByteList names(1000, farTooLong);
    const IntList versions(1000, 1);
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString previous = QDir::currentPath();
    // The paths are relative, so directories would be made under the current directory; an empty
    // one of the test's own shows whether there were any.
    QVERIFY(QDir::setCurrent(directory.path()));

    QElapsedTimer timer;
    timer.start();
    const UpdatePlan::Files plan = UpdatePlan::filesToFetch({}, {}, names, names, versions);
    UpdateEngine::createDirectories(plan.paths);
    const qint64 elapsedMs = timer.elapsed();
    // Restored before the checks on the outcome: a failing QVERIFY or QCOMPARE returns at once and
    // would leave the process in a directory about to be deleted.
    QVERIFY(QDir::setCurrent(previous));

    QVERIFY(plan.names.isEmpty());
    QCOMPARE(QDir(directory.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QVERIFY2(elapsedMs < 1000, qPrintable(QString::number(elapsedMs)));
}

void UpdatePlanTest::tellsSafePaths_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("safe");

    QTest::newRow("plain name") << QByteArray("carte.map") << true;
    QTest::newRow("nested") << QByteArray("Data/Maps/carte.map") << true;
    // Two dots mean the parent only when they are the whole component.
    QTest::newRow("dots inside a name") << QByteArray("a..b/..c/d..") << true;
    QTest::newRow("current directory component") << QByteArray("a/./b") << true;
    QTest::newRow("double slash") << QByteArray("a//b/") << true;
    QTest::newRow("absolute") << QByteArray("/etc/passwd") << false;
    QTest::newRow("parent at the start") << QByteArray("../x") << false;
    QTest::newRow("parent in the middle") << QByteArray("a/../../x") << false;
    // Refused although it would end where it began: a literal parent component is not weighed by
    // depth, unlike an escaped one in a request.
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

void UpdatePlanTest::makesDirectories_data()
{
    QTest::addColumn<ByteList>("paths");
    // Every directory afterwards, sorted, besides the fixture's "cible" and its link "lien".
    QTest::addColumn<QStringList>("directories");

    QTest::newRow("directory path") << ByteList { "Data/Maps/" } << QStringList { "Data", "Data/Maps" };
    // What follows the last slash is taken as a file name, so no directory "carte.map" is made; a
    // path without any slash makes none at all.
    QTest::newRow("file path") << ByteList { "Data/Maps/carte.map" } << QStringList { "Data", "Data/Maps" };
    QTest::newRow("no slash") << ByteList { "carte.map" } << QStringList {};
    QTest::newRow("double slash") << ByteList { "a//b/" } << QStringList { "a", "a/b" };
    QTest::newRow("current directory") << ByteList { "./x/./y/" } << QStringList { "x", "x/y" };
    QTest::newRow("shared parents") << ByteList { "a/b/", "a/c/f", "a/b/d/" }
                                    << QStringList { "a", "a/b", "a/b/d", "a/c" };
    QTest::newRow("Latin-1 name") << ByteList { "\xe9t\xe9/" } << QStringList { "\u00e9t\u00e9" };
    // The directories below a file cannot be made; the others still are.
    QTest::newRow("file in the way") << ByteList { "fichier/x/", "b/" } << QStringList { "b" };
    QTest::newRow("through a link") << ByteList { "lien/x/" } << QStringList { "cible/x" };
}

void UpdatePlanTest::makesDirectories()
{
    QFETCH(ByteList, paths);
    QFETCH(QStringList, directories);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    QFile file(root.filePath(QStringLiteral("fichier")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(QDir(root.path()).mkdir(QStringLiteral("cible")));
    // The link's target is relative and resolves beside the link itself, so "lien" leads to the
    // "cible" in the same temporary root.
    QVERIFY(QFile::link(QStringLiteral("cible"), root.filePath(QStringLiteral("lien"))));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(root.path()));
    ManifestDirectories::create(paths);
    QVERIFY(QDir::setCurrent(previous));

    QStringList found;
    // The iterator lists the link but does not descend into it, as FollowSymlinks is not set. A
    // directory made through "lien" is therefore found once, as "cible/x".
    QDirIterator it(root.path(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(QDir(root.path()).relativeFilePath(it.next()));
    // Removes exact matches only, so "cible/x" stays in the list for the link row.
    found.removeAll(QStringLiteral("cible"));
    found.removeAll(QStringLiteral("lien"));
    // The file system gives entries in no fixed order, while the expected lists are sorted.
    found.sort();
    QCOMPARE(found, directories);
}

// Runs under a QCoreApplication, so no display is needed. The moc file is included afterwards
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(UpdatePlanTest)
#include "UpdatePlan_test.moc"
