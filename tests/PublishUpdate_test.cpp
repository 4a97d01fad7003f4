// SPDX-License-Identifier: GPL-3.0-or-later
// The built publish-update run on real trees; its manifest and checksum file are read back with
// the launcher's own readers, so what the tool writes is what a launcher will understand.
#include "ChecksumFile.h"
#include "ChecksumPolicy.h"
#include "ChunkIndex.h"
#include "ChunkLayout.h"
#include "ChunkStore.h"
#include "ManifestLimits.h"
#include "Minisign.h"
#include "MinisignProgram.h"
#include "RecordFormat.h"
#include "TestContent.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The outcome of one run of the tool. A run that hung, crashed or never started leaves exitCode at
// -1, so a test that expects a refusal with `exitCode > 0` fails on it instead of taking the crash
// for a refusal.
struct ToolRun
{
    int exitCode = -1;
    QString standardOutput;
    QString standardError;
};

// One manifest as three parallel lists: index i in names, paths and versions is the same record.
// versionOf() relies on this when it finds a name and reads the version at the same index.
struct Manifest
{
    QList<QByteArray> names;
    QList<QByteArray> paths;
    QList<int> versions;
};

// CTest names the publish-update built with this test.
QString toolPath()
{
    return qEnvironmentVariable("PUBLISH_UPDATE_PROGRAM");
}

// An absent or unreadable file gives "(missing)", while an empty file gives an empty array. A test
// can therefore compare a file before and after a run even if it never existed: both reads give
// "(missing)", and a file created in between shows as a difference.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// Replaces the whole content and creates the file if needed, but not its directory. The QFile is
// closed on return, so a tool started afterwards finds the bytes on disk. Empty `bytes` count as
// success (0 written, 0 expected) and leave an empty file.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// 1048576 bytes, which is also the threshold that publish-update uses without --seuil-blocs:
// packOfSmallFiles() compares the published threshold with this constant, so test files are sized
// just below, at or above it.
constexpr qint64 MiB = 1024 * 1024;

// Each file below `directory`, by its path relative to it, with its inode and modification time:
// a file rewritten, even with the same bytes, shows.
QMap<QString, QPair<quint64, qint64>> filesBelow(const QString &directory)
{
    // Keyed by relative path, so two snapshots of the same folder can be compared with == whatever
    // order the directory walk had, and size() is the number of files.
    QMap<QString, QPair<quint64, qint64>> files;
    // Without QDir::Hidden, names that start with a dot would be skipped, and a temporary file
    // left behind would not show in the snapshot.
    QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status;
        // The time is folded into one number of nanoseconds: 5 s and 7 ns give 5000000007. The
        // 64-bit casts come before the multiplication so that it is done in 64 bits. A file that
        // cannot be examined is left out of the map.
        if (::stat(QFile::encodeName(path).constData(), &status) == 0)
            files.insert(QDir(directory).relativeFilePath(path),
                { quint64(status.st_ino), qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec });
    }
    return files;
}

// Searches the PATH. The result is empty when casync is not installed, and the tests that compare
// with it then skip themselves.
QString casyncProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("casync"));
}

} // namespace

// Runs the publish-update program as a child process on a small server tree in a temporary
// directory, then examines what it left on disk. init() empties the tree before each test; a test
// writes game files, calls publish(), and reads the results through readManifest(),
// readChecksums() and storedChunksOf(). Expected hashes, chunk contents and versions are computed
// from the bytes the test wrote, not taken from the tool's output. Tests of refusals also record
// the served files first and compare them afterwards, since a refused run must leave them as they
// were.
class PublishUpdateTest : public QObject
{
    Q_OBJECT

private:
    // One directory shared by the whole test object: init() clears its content between tests, and
    // the destructor removes it at the end. Tests must therefore leave nothing in it that QDir
    // cannot delete.
    QTemporaryDir serverRoot;

    // `name` is relative to the published tree and uses '/' separators. An empty name gives the
    // tree's own folder with its final slash; init() and the tests that build raw byte paths
    // append to that form.
    QString gameFilePath(const QString &name) const
    {
        return serverRoot.filePath(QStringLiteral("Fichiers_jeu/Vellamoria/") + name);
    }

    // The manifest lies beside the Vellamoria folder, not in it. A game file that is itself called
    // maj.txt, as some refusal tests write, is thus a different file and does not overwrite the
    // manifest.
    QString manifestPath() const { return serverRoot.filePath(QStringLiteral("Fichiers_jeu/maj.txt")); }

    // Creates the missing directories, then replaces the file's content. QVERIFY and QCOMPARE
    // return only from this helper: after a failure the test is marked as failed, but its caller
    // goes on with the next statement.
    void writeGameFile(const QString &name, const QByteArray &content) const
    {
        const QString path = gameFilePath(name);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
        QCOMPARE(file.write(content), content.size());
    }

    // Runs the tool to its end and collects its exit status and output. An empty working directory
    // means the one of the test itself. `childSetup` runs in the child between fork and exec, so
    // it may only make calls allowed there, such as umask().
    ToolRun publish(const QStringList &arguments, const QString &workingDirectory = QString(),
        const std::function<void()> &childSetup = {}) const
    {
        QProcess process;
        process.setWorkingDirectory(workingDirectory);
        if (childSetup)
            process.setChildProcessModifier(childSetup);
        process.start(toolPath(), arguments);
        ToolRun run;
        // False also when the program could not be started. The default ToolRun then goes back
        // with -1 and empty texts; the QProcess destructor kills a child still running after the
        // minute.
        if (!process.waitForFinished(60000))
            return run;
        // QProcess::exitCode() means something only after a normal exit, so a run ended by a
        // signal is reported as -1 rather than with whatever number it holds.
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
        run.standardError = QString::fromLocal8Bit(process.readAllStandardError());
        return run;
    }

    // The usual run: no options, the shared server root as the only argument.
    ToolRun publish() const { return publish({ serverRoot.path() }); }

    // Reads through RecordFormat rather than splitting lines here. A failed read is only warned
    // about; the caller's comparisons with the expected names then tell the failure.
    Manifest readManifest() const
    {
        Manifest manifest;
        if (!RecordFormat::readFile(manifestPath(), manifest.names, &manifest.paths, manifest.versions))
            qWarning("no manifest at %s", qPrintable(manifestPath()));
        return manifest;
    }

    // The signature, when a test makes one, lies at this path with ".minisig" appended.
    QString checksumPath() const { return serverRoot.filePath(QStringLiteral("Fichiers_jeu/maj.sha256")); }

    // The stand-by text "(no manifest)" keeps an absent file apart from an empty one and shows
    // plainly in the message of a failed QCOMPARE.
    QByteArray manifestBytes() const
    {
        QFile file(manifestPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(no manifest)");
    }

    // Empty when the parser rejects the bytes, with its reason printed as a warning. Callers check
    // the result with QVERIFY before they dereference it.
    std::optional<ChecksumFile> readChecksums() const
    {
        QString error;
        std::optional<ChecksumFile> checksums = ChecksumFile::parse(readBytes(checksumPath()), &error);
        if (!checksums)
            qWarning("maj.sha256 does not parse: %s", qPrintable(error));
        return checksums;
    }

    // `name` is given in the manifest's Latin-1 bytes, not in UTF-8. An absent name returns 0,
    // which a content hash could in principle also give, so the warning is what tells the two
    // apart.
    int versionOf(const QByteArray &name) const
    {
        const Manifest manifest = readManifest();
        const qsizetype index = manifest.names.indexOf(name);
        if (index < 0) {
            qWarning("%s is not in the manifest", name.constData());
            return 0;
        }
        return manifest.versions.at(index);
    }

    // The small files' stream as the published maj.sha256 cuts it: each slice's bytes from
    // `contents` (by name), checked against the slice's size.
    QByteArray packedStream(const ChecksumFile &checksums, const QMap<QString, QByteArray> &contents) const
    {
        QByteArray stream;
        // packSlices() gives a place in the stream to each small file. Without it there is no
        // stream to rebuild, and the returned text matches no hash that a test goes on to compare
        // or look up.
        const std::optional<QList<ChecksumFile::Slice>> slices = checksums.packSlices();
        if (!slices) {
            qWarning("the paquet line is missing or its size is not the small files' sum");
            return "(no usable pack)";
        }
        for (const ChecksumFile::Slice &slice : *slices) {
            const QByteArray content = contents.value(QString::fromLatin1(slice.name));
            // Slices must follow each other without gap or overlap: each offset has to equal the
            // bytes gathered so far. With files of 3 and 5 bytes, the offsets are 0 and 3 and the
            // stream ends at 8. A name unknown to `contents` gives an empty array, which the size
            // check catches unless the slice is empty too.
            if (slice.offset != stream.size() || content.size() != slice.size)
                return "(slice " + slice.name + " out of place)";
            stream += content;
        }
        return stream;
    }

    // The ids of the chunks that the index of `content` names, each checked to hold its part of
    // `content`; empty on a fault, which is reported.
    QSet<ChunkId> storedChunksOf(const QByteArray &content, const ChunkerParameters &parameters) const
    {
        // The index is looked up by the SHA-256 computed here from the test's own bytes, so it is
        // found only if the tool hashed the same content.
        const QString indexFile
            = serverRoot.filePath(QStringLiteral("Fichiers_jeu/") + ChunkLayout::indexPath(sha256Of(content)));
        QString why;
        const std::optional<ChunkIndex> index = ChunkIndex::parse(readBytes(indexFile), content.size(), &why);
        // The parameters are compared as well as the syntax: a game file and the stream of small
        // files are cut with different chunk sizes, and an index made with the wrong set must not
        // pass.
        if (!index || index->parameters != parameters) {
            qWarning("%s: %s", qPrintable(indexFile), index ? "other chunker parameters" : qPrintable(why));
            return {};
        }
        // A set, because content with repeated parts names the same chunk several times while the
        // store holds it once. Its size can therefore be smaller than the number of chunks in the
        // index.
        QSet<ChunkId> ids;
        for (qsizetype i = 0; i < index->chunks.size(); ++i) {
            const ChunkId &id = index->chunks.at(i).id;
            const QString chunkFile = serverRoot.filePath(QStringLiteral("Fichiers_jeu/") + ChunkLayout::chunkPath(id));
            // Checks the chunk from end to end: the stored file must decompress to the size the
            // index gives, and the result must equal the part of `content` at that chunk's offset.
            // Any mismatch gives up the whole set, so callers only test for emptiness.
            const std::optional<QByteArray> chunk = decompressChunk(readBytes(chunkFile), index->chunkSize(i), &why);
            if (!chunk || *chunk != content.mid(index->chunkOffset(i), index->chunkSize(i))) {
                qWarning("%s: %s", qPrintable(chunkFile), chunk ? "other bytes" : qPrintable(why));
                return {};
            }
            ids.insert(id);
        }
        return ids;
    }

private slots:
    // Qt Test calls this once before the tests and runs none of them if it fails. An unset
    // PUBLISH_UPDATE_PROGRAM gives an empty path, which is not executable, and so stops here too
    // instead of failing in dozens of places.
    void initTestCase()
    {
        QVERIFY2(QFileInfo(toolPath()).isExecutable(), qPrintable(toolPath() + QStringLiteral(" is not built")));
    }

    // Qt Test calls this before each test and before each row of a data-driven one, so no row sees
    // the files, manifest or chunk store of the row before.
    void init()
    {
        QVERIFY(serverRoot.isValid());
        // This deletes the temporary directory itself along with its content. The mkpath() that
        // follows makes it again, together with Fichiers_jeu and Vellamoria.
        QDir(serverRoot.path()).removeRecursively();
        QVERIFY(QDir().mkpath(gameFilePath(QString())));
    }

    void exactBytesOfTinyTree()
    {
        // The SHA-1 of "x" starts with 11 f6 ad 8e, which is 301378958. That of the empty file
        // starts with da 39 a3 ee, or 3661210606 unsigned; its top bit is set, so as a signed
        // 32-bit number it is 3661210606 - 4294967296 = -633756690.
        writeGameFile(QStringLiteral("notes.txt"), "x");
        writeGameFile(QStringLiteral("Data/vide.dat"), "");

        const ToolRun run = publish();

        QCOMPARE(run.exitCode, 0);
        // Versions are the first four bytes of each content's SHA-1, big-endian and signed.
        QCOMPARE(manifestBytes(),
            QByteArray("* Data/vide.dat Data/ -633756690\n"
                       "* notes.txt notes.txt 301378958\n"
                       "$"));
        // An empty file counts among the files and adds nothing to the bytes: 2 files, 0 + 1 = 1
        // byte, hence the singular.
        QVERIFY2(run.standardOutput.startsWith(QStringLiteral("Published 2 files, 1 byte, in ")),
            qPrintable(run.standardOutput));
        // An ordinary publication says nothing on standard error, so there the tests find only
        // warnings and refusals.
        QVERIFY(run.standardError.isEmpty());
    }

    // Each row gives files to create and the records expected for them, in order. `names` and
    // `paths` run in parallel: one entry of each for a record.
    void recordsOfTree_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QList<QByteArray>>("names");
        QTest::addColumn<QList<QByteArray>>("paths");

        QTest::newRow("top-level file: the path is the name, which asks for no directory")
            << QStringList { QStringLiteral("notes.txt") } << QList<QByteArray> { "notes.txt" }
            << QList<QByteArray> { "notes.txt" };
        QTest::newRow("nested file: the path is its directory with a final slash")
            << QStringList { QStringLiteral("Data/Maps/carte.map") } << QList<QByteArray> { "Data/Maps/carte.map" }
            << QList<QByteArray> { "Data/Maps/" };
        // Bytes compare as 'B' (42 hex) before 'a' (61). After the common 'a', '.' (2e) comes
        // before '/' (2f), and both before 'b' (62), which gives a.txt, a/z, ab. Sorting directory
        // by directory or by locale would give another order.
        QTest::newRow("byte order of the names, not the order on disk")
            << QStringList { QStringLiteral("b"), QStringLiteral("ab"), QStringLiteral("a/z"), QStringLiteral("a.txt"),
                   QStringLiteral("B") }
            << QList<QByteArray> { "B", "a.txt", "a/z", "ab", "b" }
            << QList<QByteArray> { "B", "a.txt", "a/", "ab", "b" };
        // The literals are split after \xe9 because a hexadecimal escape takes in every
        // hexadecimal digit that follows: written in one piece, the 'e' of "es" would become part
        // of the escape.
        QTest::newRow("UTF-8 names on disk become Latin-1 bytes")
            << QStringList { QStringLiteral("Donn\u00e9es/caf\u00e9.txt"), QStringLiteral("\u00c9t\u00e9") }
            << QList<QByteArray> { "Donn\xe9"
                                   "es/caf\xe9.txt",
                   "\xc9t\xe9" }
            << QList<QByteArray> { "Donn\xe9"
                                   "es/",
                   "\xc9t\xe9" };
        // The manifest also ends with a '$', so this row makes sure that one inside a name, at its
        // start or at its end, is read back as part of the name.
        QTest::newRow("dollar belongs to the name")
            << QStringList { QStringLiteral("$dollar"), QStringLiteral("prix$/a$") }
            << QList<QByteArray> { "$dollar", "prix$/a$" } << QList<QByteArray> { "$dollar", "prix$/" };
        QTest::newRow("hidden files and directories are game files too")
            << QStringList { QStringLiteral(".config/.cache") } << QList<QByteArray> { ".config/.cache" }
            << QList<QByteArray> { ".config/" };
        // Near misses of the names refused in refusesNamesTheLauncherPassesOver(): maj.txt is
        // reserved at the top only, not below Data/, and .maj-0123.part has 4 hexadecimal digits
        // where the refused temporary names have 16.
        QTest::newRow("the update key, and names like the launcher's own that are not")
            << QStringList { QStringLiteral("maj.pub"), QStringLiteral("Data/maj.txt"), QStringLiteral("maj.conf.bak"),
                   QStringLiteral(".maj-0123.part") }
            << QList<QByteArray> { ".maj-0123.part", "Data/maj.txt", "maj.conf.bak", "maj.pub" }
            << QList<QByteArray> { ".maj-0123.part", "Data/", "maj.conf.bak", "maj.pub" };
    }

    void recordsOfTree()
    {
        QFETCH(QStringList, files);
        QFETCH(QList<QByteArray>, names);
        QFETCH(QList<QByteArray>, paths);
        // std::as_const keeps the range loop from detaching the shared list. The content is the
        // file's own name, so the files of a row all differ.
        for (const QString &file : std::as_const(files))
            writeGameFile(file, file.toUtf8());

        const ToolRun run = publish();

        QCOMPARE(run.exitCode, 0);
        const Manifest manifest = readManifest();
        QCOMPARE(manifest.names, names);
        QCOMPARE(manifest.paths, paths);
        QCOMPARE(manifest.versions.size(), names.size());
        // The closing '$' is the very last byte, with no line feed after it.
        QVERIFY(manifestBytes().endsWith('$'));
    }

    // The version must depend on the bytes alone: one file changes its content, one only its
    // modification time, and one is new. Only the first may get another version.
    void versionFollowsContentAcrossRuns()
    {
        writeGameFile(QStringLiteral("Data/Maps/carte.map"), "carte v1\n");
        writeGameFile(QStringLiteral("notes.txt"), "hello\n");
        QCOMPARE(publish().exitCode, 0);
        const int unchangedBefore = versionOf("notes.txt");
        const int changedBefore = versionOf("Data/Maps/carte.map");

        writeGameFile(QStringLiteral("Data/Maps/carte.map"), "carte v2\n");
        writeGameFile(QStringLiteral("Data/nouveau.dat"), "new");
        QFile touched(gameFilePath(QStringLiteral("notes.txt")));
        // ReadWrite without Truncate keeps the content, and setFileTime() needs an open file. A
        // time one day ahead would show if the tool judged a file by its date.
        QVERIFY(touched.open(QIODevice::ReadWrite));
        QVERIFY(touched.setFileTime(QDateTime::currentDateTime().addDays(1), QFileDevice::FileModificationTime));
        touched.close();
        QCOMPARE(publish().exitCode, 0);

        QCOMPARE(versionOf("notes.txt"), unchangedBefore);
        QVERIFY(versionOf("Data/Maps/carte.map") != changedBefore);
        // The new file takes its sorted place between the two old ones rather than being appended.
        QCOMPARE(readManifest().names, (QList<QByteArray> { "Data/Maps/carte.map", "Data/nouveau.dat", "notes.txt" }));
    }

    // `reason` is a fragment of the message expected on standard error, in the words the tool uses
    // for the character it refuses.
    void refusedName_data()
    {
        QTest::addColumn<QString>("badName");
        QTest::addColumn<QString>("reason");

        QTest::newRow("blank") << QStringLiteral("mon fichier.txt") << QStringLiteral("a blank");
        QTest::newRow("blank in a directory") << QStringLiteral("Mes cartes/carte.map") << QStringLiteral("a blank");
        QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral("a tab");
        QTest::newRow("line feed") << QStringLiteral("a\nb") << QStringLiteral("a line feed");
        QTest::newRow("vertical tab") << QStringLiteral("a\vb") << QStringLiteral("a vertical tab");
        QTest::newRow("form feed") << QStringLiteral("a\fb") << QStringLiteral("a form feed");
        QTest::newRow("carriage return") << QStringLiteral("a\rb") << QStringLiteral("a carriage return");
        QTest::newRow("hash ends the requested path") << QStringLiteral("a#b") << QStringLiteral("'#'");
        QTest::newRow("question mark starts a query") << QStringLiteral("a?b") << QStringLiteral("'?'");
        // A server decodes %41 to 'A', so a request for this name would ask for "aA", a different
        // file.
        QTest::newRow("percent starts an escape") << QStringLiteral("a%41") << QStringLiteral("'%'");
        QTest::newRow("star counts as a record") << QStringLiteral("*etoile") << QStringLiteral("'*'");
        QTest::newRow("star inside a directory name") << QStringLiteral("a*b/c") << QStringLiteral("'*'");
        QTest::newRow("outside Latin-1") << QStringLiteral("\u65e5\u672c.txt") << QStringLiteral("U+65E5");
        // An 'e' followed by the combining accent U+0301 looks like the single character U+00E9
        // but is two code points. U+00E9 exists in Latin-1 and is accepted elsewhere in these
        // tests; U+0301 does not.
        QTest::newRow("decomposed accent") << QStringLiteral("cafe\u0301.txt") << QStringLiteral("U+0301");
    }

    void refusedName()
    {
        QFETCH(QString, badName);
        QFETCH(QString, reason);
        // A manifest planted by hand, naming a file that is not in the tree. A run that wrote
        // anything would replace it, so finding the same bytes afterwards shows that the refusal
        // came before any writing.
        const QByteArray previousManifest = "* ancien ancien 1\n$";
        QFile manifest(manifestPath());
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(previousManifest);
        manifest.close();
        writeGameFile(QStringLiteral("ok.txt"), "fine");
        writeGameFile(badName, "refused");

        const ToolRun run = publish();

        QVERIFY(run.exitCode > 0);
        // The name must appear between quotes exactly as it is, control characters included, so
        // the operator can tell which file to rename.
        QVERIFY2(
            run.standardError.contains(QLatin1Char('"') + badName + QLatin1Char('"')), qPrintable(run.standardError));
        QVERIFY2(run.standardError.contains(reason), qPrintable(run.standardError));
        // An acceptable file beside the refused one must not be mentioned, or the list of names to
        // change would mislead.
        QVERIFY(!run.standardError.contains(QStringLiteral("ok.txt")));
        QCOMPARE(manifestBytes(), previousManifest);
        QVERIFY(run.standardOutput.isEmpty());
    }

    // Names that the manifest can carry but that the launcher would pass over, told together with
    // those it cannot carry: one line for each, and nothing written.
    void refusesNamesTheLauncherPassesOver_data()
    {
        // Both lists have the same length and order: reasons[i] is the refusal expected for
        // badNames[i].
        QTest::addColumn<QStringList>("badNames");
        QTest::addColumn<QStringList>("reasons"); // one for each name

        const QString ownFile = QStringLiteral("the launcher would pass it over: the name is one of its own files");
        QTest::newRow("manifest at the top") << QStringList { QStringLiteral("maj.txt") } << QStringList { ownFile };
        QTest::newRow("install record at the top")
            << QStringList { QStringLiteral("maj.conf") } << QStringList { ownFile };
        QTest::newRow("checksum file at the top")
            << QStringList { QStringLiteral("maj.sha256") } << QStringList { ownFile };
        QTest::newRow("signature at the top")
            << QStringList { QStringLiteral("maj.sha256.minisig") } << QStringList { ownFile };
        // Names are compared without regard to case: MAJ.CONF is refused like maj.conf, and a
        // temporary name in capitals like one in small letters.
        QTest::newRow("install record in capitals")
            << QStringList { QStringLiteral("MAJ.CONF") } << QStringList { ownFile };
        QTest::newRow("temporary name in capitals, in a directory")
            << QStringList { QStringLiteral("Data/.MAJ-0123456789ABCDEF.PART") } << QStringList { ownFile };
        QTest::newRow("temporary name at the top")
            << QStringList { QStringLiteral(".maj-0123456789abcdef.part") } << QStringList { ownFile };
        // Temporary names are reserved in each directory, unlike maj.txt and its companions, and
        // the form with a counter and the suffix .resume is one of them.
        QTest::newRow("temporary name with a counter, in a directory")
            << QStringList { QStringLiteral("Data/Maps/.maj-00000000000000ff-3.resume") } << QStringList { ownFile };
        QTest::newRow("several, with a blank among them")
            << QStringList { QStringLiteral("maj.conf"), QStringLiteral("Data/.maj-fedcba9876543210.part"),
                   QStringLiteral("mon fichier.txt") }
            << QStringList { ownFile, ownFile, QStringLiteral("the name holds a blank") };
    }

    // A good publication comes first, so that there is a real manifest and checksum file which the
    // refused run must leave byte for byte as they were.
    void refusesNamesTheLauncherPassesOver()
    {
        QFETCH(QStringList, badNames);
        QFETCH(QStringList, reasons);
        writeGameFile(QStringLiteral("ok.txt"), "fine");
        QCOMPARE(publish().exitCode, 0);
        const QByteArray previousManifest = manifestBytes();
        const QByteArray previousChecksums = readBytes(checksumPath());
        // These land inside the Vellamoria folder, so writing a game file called maj.txt does not
        // touch the manifest just recorded.
        for (const QString &name : std::as_const(badNames))
            writeGameFile(name, "refused");

        const ToolRun run = publish();

        // Status 2 stands for a tree that cannot be published as it is. Bad options, a serie that
        // does not grow, a full disk or another run at work give 1 in the other tests.
        QCOMPARE(run.exitCode, 2);
        const QStringList lines = run.standardError.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (qsizetype i = 0; i < badNames.size(); ++i) {
            const QString refusal = QStringLiteral("publish-update: refused \"%1\": ").arg(badNames.at(i));
            // filter() keeps the lines that contain the refusal of this name. Exactly one must
            // remain: a name told twice fails, and so does one left out because the tool stopped
            // at the first fault.
            const QStringList told = lines.filter(refusal);
            QCOMPARE(told.size(), 1);
            QVERIFY2(told.first().startsWith(refusal + reasons.at(i)), qPrintable(told.first()));
        }
        QVERIFY(!run.standardError.contains(QStringLiteral("ok.txt")));
        QCOMPARE(manifestBytes(), previousManifest);
        QCOMPARE(readBytes(checksumPath()), previousChecksums);
        QVERIFY(run.standardOutput.isEmpty());
    }

    // A name that the server's file system holds, with no room left beside it for the launcher's
    // temporary file. Its absolute path is beyond the system's limit, so the tree is made and
    // removed through directory descriptors, and the tool runs from the server root.
    void refusesNameWithoutRoomForTemporaryFile()
    {
        // 15 directories of 255 bytes and one of 223, each with its '/', then a 2-byte file:
        // 4066 bytes, and the temporary file would make it 4096, one more than a path may have.
        QList<QByteArray> directories(15, QByteArray(255, 'd'));
        directories << QByteArray(223, 'e');
        const QByteArray fileName = "xy";
        // descriptors[0] is the game folder, and descriptors[i] the directory called directories[i
        // - 1]. The clean-up below depends on this shift by one.
        QList<int> descriptors { ::open(QFile::encodeName(gameFilePath(QString())).constData(), O_DIRECTORY) };
        // Set up before the first check, because a failing QVERIFY returns at once. It captures by
        // reference, so it sees the descriptors opened later and removes as much of the chain as
        // was made.
        const auto removeTree = qScopeGuard([&] {
            ::unlinkat(descriptors.last(), fileName.constData(), 0);
            // From the deepest directory upwards, since only an empty directory can be removed:
            // close its descriptor, then delete its name from the parent, which is still open.
            for (qsizetype i = descriptors.size() - 1; i > 0; --i) {
                ::close(descriptors.at(i));
                ::unlinkat(descriptors.at(i - 1), directories.at(i - 1).constData(), AT_REMOVEDIR);
            }
            ::close(descriptors.first());
        });
        QVERIFY(descriptors.first() >= 0);
        QByteArray name;
        for (const QByteArray &directory : std::as_const(directories)) {
            // Names relative to a descriptor keep each call down to a single component of at most
            // 255 bytes, the longest a file name may be, however deep the chain has grown.
            QCOMPARE(::mkdirat(descriptors.last(), directory.constData(), 0755), 0);
            const int descriptor = ::openat(descriptors.last(), directory.constData(), O_DIRECTORY);
            QVERIFY(descriptor >= 0);
            descriptors << descriptor;
            name += directory + '/';
        }
        const int file = ::openat(descriptors.last(), fileName.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(file >= 0);
        ::close(file);
        name += fileName;
        // 15 × 256 + 224 + 2 = 4066. The test holds only at this exact length, so a change to the
        // directories above is caught here rather than as a puzzling result of the run.
        QCOMPARE(name.size(), 4066);

        // With "." as the server root, the tool can reach the file by a relative path:
        // "Fichiers_jeu/Vellamoria/" is 24 bytes, so 24 + 4066 = 4090 stays under the limit of
        // 4096, which the temporary directory's absolute path in front would exceed.
        const ToolRun run = publish({ QStringLiteral(".") }, serverRoot.path());

        QCOMPARE(run.exitCode, 2);
        // The message quotes a name of 4 KB, so a failure prints only its beginning here, and its
        // end for the reason checked next.
        QVERIFY2(run.standardError.contains(QStringLiteral("refused \"%1\": ").arg(QString::fromLatin1(name))),
            qPrintable(run.standardError.left(200)));
        QVERIFY2(run.standardError.contains(QStringLiteral("longer than a file system allows")),
            qPrintable(run.standardError.right(300)));
        QVERIFY(!QFile::exists(manifestPath()));
        QVERIFY(!QFile::exists(checksumPath()));
    }

    void refusesNameThatIsNotUtf8OnDisk()
    {
        // The byte e9 announces a sequence of three bytes in UTF-8, but a '.' follows. QFile would
        // encode the accent correctly, so the path is put together as bytes and created with
        // open().
        const QByteArray rawPath = QFile::encodeName(gameFilePath(QString())) + "caf\xe9.txt";
        const int descriptor = ::open(rawPath.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(descriptor >= 0);
        ::close(descriptor);
        // QDir cannot remove a name it cannot decode, so the next test would find it.
        const auto removeRawFile = qScopeGuard([&rawPath] { ::unlink(rawPath.constData()); });

        const ToolRun run = publish();

        QVERIFY(run.exitCode > 0);
        QVERIFY2(run.standardError.contains(QStringLiteral("not valid UTF-8")), qPrintable(run.standardError));
        QVERIFY(!QFile::exists(manifestPath()));
    }

    // A link to a file inside the tree is published as that file: its bytes are served anyway.
    void linkInsideTheTreeIsPublishedAsItsFile()
    {
        writeGameFile(QStringLiteral("Data/vrai.txt"), "x");
        // A relative target is stored as given and resolved from the link's own directory.
        // lien.txt leads straight to Data/vrai.txt; Data/lien2.txt goes up one level to lien.txt
        // and on from there, two links to follow.
        QVERIFY(QFile::link(QStringLiteral("Data/vrai.txt"), gameFilePath(QStringLiteral("lien.txt"))));
        QVERIFY(QFile::link(QStringLiteral("../lien.txt"), gameFilePath(QStringLiteral("Data/lien2.txt"))));

        QCOMPARE(publish().exitCode, 0);

        const Manifest manifest = readManifest();
        QCOMPARE(manifest.names, (QList<QByteArray> { "Data/lien2.txt", "Data/vrai.txt", "lien.txt" }));
        // The version comes from the bytes reached through the link, so the three records carry
        // the same number.
        QCOMPARE(manifest.versions.at(0), manifest.versions.at(1));
        QCOMPARE(manifest.versions.at(2), manifest.versions.at(1));
    }

    // Entries that would leak what lies outside the tree, or that have nothing to serve, or that
    // cannot be read: each told on one line, status 2, nothing written, not a chunk either.
    void refusedEntry_data()
    {
        // `kind` selects the branch of refusedEntry() that makes the entry, `name` is the entry as
        // the tool must quote it, and `reason` is part of its message.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");

        const QString outside = QStringLiteral("leads outside the published tree");
        QTest::newRow("link to a secret file outside") << "secret"
                                                       << "Data/pack.dat" << outside;
        QTest::newRow("link to a file beside the tree") << "beside"
                                                        << "prive" << outside;
        QTest::newRow("link through a link to outside") << "chain"
                                                        << "a" << outside;
        QTest::newRow("link to a directory outside") << "outsideDirectory"
                                                     << "Data/Linked" << outside;
        QTest::newRow("link to a directory inside") << "insideDirectory"
                                                    << "Boucle" << QStringLiteral("a symbolic link to a directory");
        QTest::newRow("dangling link") << "dangling"
                                       << "casse" << QStringLiteral("leads to no file");
        QTest::newRow("link loop") << "loop"
                                   << "boucle" << QStringLiteral("cannot be followed");
        QTest::newRow("FIFO") << "fifo"
                              << "Data/tube" << QStringLiteral("it is a FIFO");
        QTest::newRow("link to a FIFO inside") << "linkToFifo"
                                               << "Data/lien" << QStringLiteral("a symbolic link to a FIFO");
        QTest::newRow("socket") << "socket"
                                << "prise" << QStringLiteral("it is a socket");
        QTest::newRow("unreadable file") << "unreadableFile"
                                         << "ferme.dat" << QStringLiteral("cannot be read");
        // The final slash is part of the quoted name, and it also lets refusedEntry() build a file
        // inside the directory by appending to it.
        QTest::newRow("unreadable directory") << "unreadableDirectory"
                                              << "Ferme/" << QStringLiteral("the directory cannot be read");
    }

    // Makes one entry that cannot be published next to two good files, and checks that the run
    // names it once, gives the reason and writes nothing at all. Some kinds need a second bad
    // entry to lead to; that one is refused on a line of its own, which the check does not count.
    void refusedEntry()
    {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(QString, reason);
        // Mode 0 does not stop root, so the entry would simply be published and these two rows
        // would fail for a reason unrelated to the tool.
        if (kind.startsWith(QStringLiteral("unreadable")) && ::geteuid() == 0)
            QSKIP("root reads every file whatever its mode");
        QTemporaryDir outsideTree;
        QVERIFY(outsideTree.isValid());
        const QString secret = outsideTree.filePath(QStringLiteral("secret"));
        // 1.5 MiB lies above the default threshold of 1 MiB: a tool that followed the link would
        // cut the file into chunks, and the secret's bytes would end up in blocs/. The checks at
        // the end look for that folder.
        QVERIFY(writeBytes(secret, randomBytes(3 * MiB / 2, 11)));
        QVERIFY(QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        writeGameFile(QStringLiteral("ok.txt"), "fine");
        writeGameFile(QStringLiteral("Data/vrai.txt"), "x");
        const QString path = gameFilePath(name);
        const QByteArray pathBytes = QFile::encodeName(path);
        if (kind == QLatin1String("secret")) {
            QVERIFY(QFile::link(secret, path));
        } else if (kind == QLatin1String("beside")) {
            // This file is below the server root but beside the game folder, so being under the
            // same root is not enough: the boundary is the published tree itself.
            QVERIFY(writeBytes(serverRoot.filePath(QStringLiteral("Fichiers_jeu/prive.txt")), "not a game file"));
            QVERIFY(QFile::link(QStringLiteral("../prive.txt"), path));
        } else if (kind == QLatin1String("chain")) {
            // `a` leads to `b`, which is inside the tree, and only `b` leads out. Looking at the
            // first target alone would accept `a`; the end of the chain has to be judged.
            QVERIFY(QFile::link(secret, gameFilePath(QStringLiteral("b"))));
            QVERIFY(QFile::link(QStringLiteral("b"), path));
        } else if (kind == QLatin1String("outsideDirectory")) {
            QVERIFY(QFile::link(outsideTree.path(), path));
        } else if (kind == QLatin1String("insideDirectory")) {
            QVERIFY(QFile::link(gameFilePath(QStringLiteral("Data")), path));
        } else if (kind == QLatin1String("dangling")) {
            QVERIFY(QFile::link(gameFilePath(QStringLiteral("absent")), path));
        } else if (kind == QLatin1String("loop")) {
            // The link names itself, so following it never reaches a file.
            QVERIFY(QFile::link(QStringLiteral("boucle"), path));
        } else if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(pathBytes.constData(), 0644), 0);
        } else if (kind == QLatin1String("linkToFifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(gameFilePath(QStringLiteral("tube"))).constData(), 0644), 0);
            QVERIFY(QFile::link(QStringLiteral("../tube"), path));
        } else if (kind == QLatin1String("socket")) {
            // Binding a Unix socket creates its entry in the file system, and closing the
            // descriptor does not remove it. The socket file is thus still there when the tool
            // runs.
            const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            // sun_path is a small fixed array. The strict comparison leaves room for a terminating
            // zero, which is there because the address starts out zeroed.
            QVERIFY(std::size_t(pathBytes.size()) < sizeof(address.sun_path));
            std::memcpy(address.sun_path, pathBytes.constData(), std::size_t(pathBytes.size()));
            QCOMPARE(::bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
            ::close(socket);
        } else if (kind == QLatin1String("unreadableFile")) {
            writeGameFile(name, "x");
            QVERIFY(QFile::setPermissions(path, {}));
        } else if (kind == QLatin1String("unreadableDirectory")) {
            // The file inside has to be written while the directory still has its permissions.
            // Then they are all taken away, and the tool can no longer list it.
            writeGameFile(name + QStringLiteral("f"), "x");
            QVERIFY(QFile::setPermissions(path, {}));
        }
        // Without read and execute permission, the next init() could not enter the directory to
        // empty it. The guard also restores the permissions when a check below fails and returns
        // early.
        const auto restore = qScopeGuard([&path] {
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        });
        // init() has just cleared the tree, so this is "(missing)". The comparison after the run
        // therefore checks that no checksum file was created.
        const QByteArray previousChecksums = readBytes(checksumPath());

        const ToolRun run = publish();

        QCOMPARE(run.exitCode, 2);
        const QStringList told = run.standardError.split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                     .filter(QStringLiteral("publish-update: refused \"%1\": ").arg(name));
        QVERIFY2(told.size() == 1, qPrintable(run.standardError));
        QVERIFY2(told.first().contains(reason), qPrintable(told.first()));
        QVERIFY(!run.standardError.contains(QStringLiteral("ok.txt")));
        QVERIFY(!QFile::exists(manifestPath()));
        QCOMPARE(readBytes(checksumPath()), previousChecksums);
        QVERIFY(!QFileInfo::exists(serverRoot.filePath(QStringLiteral("Fichiers_jeu/blocs"))));
        QVERIFY(!QFileInfo::exists(serverRoot.filePath(QStringLiteral("Fichiers_jeu/index"))));
    }

    // A tree without files is not an error: the manifest is the closing '$' alone, the status is
    // 0, and a note on standard error tells the operator that launchers will take this for
    // maintenance.
    void emptyTreeIsMaintenance()
    {
        const ToolRun run = publish();

        QCOMPARE(run.exitCode, 0);
        QCOMPARE(manifestBytes(), QByteArray("$"));
        QVERIFY2(run.standardError.contains(QStringLiteral("maintenance")), qPrintable(run.standardError));
    }

    void checksumFileDescribesWhatIsServed()
    {
        // Chosen to differ in treatment: a nested file, an empty one under an accented directory,
        // a single byte, and one of 3145728 + 3 = 3145731 bytes, which is above the chunk
        // threshold. Each must get its plain size and SHA-256 all the same.
        const QList<QPair<QString, QByteArray>> files { { QStringLiteral("Data/Maps/carte.map"), "carte\n" },
            { QStringLiteral("Donn\u00e9es/vide.dat"), QByteArray() }, { QStringLiteral("notes.txt"), "x" },
            { QStringLiteral("gros.bin"), QByteArray(3 << 20, 'g') + "fin" } };
        for (const auto &[name, content] : files)
            writeGameFile(name, content);

        const ToolRun run = publish();

        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.standardOutput.contains(QStringLiteral("maj.sha256")), qPrintable(run.standardOutput));
        const std::optional<ChecksumFile> checksums = readChecksums();
        QVERIFY(checksums);
        const QByteArray manifest = manifestBytes();
        QCOMPARE(checksums->manifestSize, manifest.size());
        QCOMPARE(checksums->manifestSha256, QCryptographicHash::hash(manifest, QCryptographicHash::Sha256));
        QCOMPARE(checksums->files.size(), files.size());
        for (const auto &[name, content] : files) {
            // Entries are looked up by the Latin-1 bytes of the name, the same encoding as in the
            // manifest.
            const ChecksumFile::Entry *entry = checksums->find(name.toLatin1());
            QVERIFY2(entry, qPrintable(name));
            QCOMPARE(entry->size, content.size());
            QCOMPARE(entry->sha256, QCryptographicHash::hash(content, QCryptographicHash::Sha256));
        }
        // One line per file in the manifest's order, the names' bytes as the manifest has them.
        QList<QByteArray> namesInOrder;
        for (const QByteArray &line : readBytes(checksumPath()).split('\n')) {
            // A file line is 64 hexadecimal digits, a blank, the size, a blank and the name. For
            // the one-byte notes.txt, the blanks are at 64 and 66 and the name starts at 67. Lines
            // of another shape are passed over, and the length test keeps at(64) within bounds.
            if (line.size() > 64 && line.at(64) == ' ')
                namesInOrder.append(line.mid(line.indexOf(' ', 65) + 1));
        }
        QCOMPARE(namesInOrder, readManifest().names);
    }

    void serieAndExpiry_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<qint64>("serie"); // 0: the publication time
        QTest::addColumn<int>("validDays"); // 0: no expiry

        // Both columns use 0 as a marker: for `serie` it means that the value is compared with the
        // clock, for `validDays` that no expire line may be written.
        QTest::newRow("defaults: the time, 30 days") << QStringList() << qint64(0) << 30;
        QTest::newRow("given serie") << QStringList { QStringLiteral("--serie"), QStringLiteral("42") } << qint64(42)
                                     << 30;
        QTest::newRow("one day") << QStringList { QStringLiteral("--valid-for"), QStringLiteral("1") } << qint64(0)
                                 << 1;
        QTest::newRow("no expiry") << QStringList { QStringLiteral("--valid-for=0"), QStringLiteral("--serie=7") }
                                   << qint64(7) << 0;
        // 2^63 - 1, the largest signed 64-bit number, must be accepted; badOption_data() has the
        // next one, 2^63, refused.
        QTest::newRow("largest serie") << QStringList { QStringLiteral("--serie"),
            QStringLiteral("9223372036854775807") }
                                       << qint64(9223372036854775807) << 30;
    }

    void serieAndExpiry()
    {
        QFETCH(QStringList, options);
        QFETCH(qint64, serie);
        QFETCH(int, validDays);
        writeGameFile(QStringLiteral("notes.txt"), "x");

        // The tool reads the clock somewhere between these two moments, so a time it writes must
        // lie between them. An exact comparison would fail whenever a second passes during the
        // run.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const ToolRun run = publish(options + QStringList { serverRoot.path() });
        const qint64 after = QDateTime::currentSecsSinceEpoch();

        QCOMPARE(run.exitCode, 0);
        const std::optional<ChecksumFile> checksums = readChecksums();
        QVERIFY(checksums);
        if (serie != 0) {
            QCOMPARE(checksums->serie, serie);
        } else {
            QVERIFY(checksums->serie >= before);
            QVERIFY(checksums->serie <= after);
        }
        QCOMPARE(checksums->expire.has_value(), validDays != 0);
        if (validDays != 0) {
            const qint64 expire = checksums->expire->toSecsSinceEpoch();
            // The same interval moved by the days of validity: 30 days are 30 × 86400 = 2592000
            // seconds after the moment of publication.
            QVERIFY(expire >= before + validDays * 86400);
            QVERIFY(expire <= after + validDays * 86400);
        } else {
            QVERIFY(!readBytes(checksumPath()).contains("expire"));
        }
        QVERIFY2(run.standardOutput.contains(QStringLiteral("serie %1").arg(checksums->serie)),
            qPrintable(run.standardOutput));
    }

    // Options the tool must refuse before it touches the tree, with a part of the message expected
    // for each. Signs and trailing letters are among them, so a number has to be made of digits
    // only.
    void badOption_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");

        const QString serieMessage = QStringLiteral("--serie takes a positive integer");
        const QString daysMessage = QStringLiteral("--valid-for takes a number of days");
        QTest::newRow("serie zero") << QStringList { QStringLiteral("--serie"), QStringLiteral("0") } << serieMessage;
        QTest::newRow("negative serie") << QStringList { QStringLiteral("--serie=-3") } << serieMessage;
        QTest::newRow("serie with a sign") << QStringList { QStringLiteral("--serie=+3") } << serieMessage;
        QTest::newRow("serie not a number") << QStringList { QStringLiteral("--serie=abc") } << serieMessage;
        QTest::newRow("serie beyond 63 bits")
            << QStringList { QStringLiteral("--serie=9223372036854775808") } << serieMessage;
        QTest::newRow("negative days") << QStringList { QStringLiteral("--valid-for=-1") } << daysMessage;
        QTest::newRow("days not a number") << QStringList { QStringLiteral("--valid-for=30d") } << daysMessage;
        // Three million days are more than 8000 years, which takes the expiry past the last year
        // of four digits.
        QTest::newRow("days past year 9999") << QStringList { QStringLiteral("--valid-for=3000000") } << daysMessage;
        const QString mirrorMessage = QStringLiteral("--miroir takes an http or https URL of a host");
        // Each bad URL comes after a good one, so the row passes only if the tool checks each
        // --miroir given and not just the first. Embedded quotes in the row name make the empty
        // URL visible in the test report.
        for (const char *url : { "ftp://miroir.example", "miroir.example/jeu", "http://", "https:///jeu",
                 "http://miroir.example/jeu?v=2", "http://moi@miroir.example", "http://miroir.example:0",
                 "http://miroir.example/d\u00e9p\u00f4t", "", "http://0x7f.1/jeu", "http://miroir.example:0080",
                 "http://miroir.example/a/../b", "http://miroir.example/a%2Fb" })
            QTest::addRow("miroir \"%s\"", url) << QStringList { QStringLiteral("--miroir=https://bon.example"),
                QStringLiteral("--miroir=") + QString::fromUtf8(url) }
                                                << mirrorMessage;
        QStringList tooManyMirrors;
        // The loop includes its upper bound, which gives one mirror more than the maximum. They
        // all differ, since a repeated mirror is written once and might not count.
        for (int i = 0; i <= ChecksumFile::maximumMirrors; ++i)
            tooManyMirrors << QStringLiteral("--miroir=https://m%1.example").arg(i);
        QTest::newRow("more mirrors than allowed")
            << tooManyMirrors << QStringLiteral("more than %1 mirrors").arg(ChecksumFile::maximumMirrors);
        const QString thresholdMessage = QStringLiteral("--seuil-blocs takes a positive number of bytes");
        for (const char *threshold : { "0", "-1", "+5", "1M", "" })
            QTest::addRow("seuil-blocs \"%s\"", threshold)
                << QStringList { QStringLiteral("--seuil-blocs=") + QString::fromLatin1(threshold) }
                << thresholdMessage;
    }

    // A valid game file is in place, so the option alone is to blame for the refusal. Status 1 and
    // neither file written show that the command line is settled before publication begins.
    void badOption()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        writeGameFile(QStringLiteral("notes.txt"), "x");

        const ToolRun run = publish(options + QStringList { serverRoot.path() });

        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.contains(message), qPrintable(run.standardError));
        QVERIFY(!QFile::exists(manifestPath()));
        QVERIFY(!QFile::exists(checksumPath()));
    }

    void mirrorsWritten()
    {
        writeGameFile(QStringLiteral("notes.txt"), "x");

        // The same mirror is given first and last, with another between them. The expected list
        // has two entries in the order of first appearance, which launchers reading the file get
        // too.
        const ToolRun run = publish({ QStringLiteral("--miroir"), QStringLiteral("https://cdn.example/vellamoria"),
            QStringLiteral("--miroir=http://192.0.2.7:8080/"), QStringLiteral("--miroir"),
            QStringLiteral("https://cdn.example/vellamoria"), serverRoot.path() });

        QCOMPARE(run.exitCode, 0);
        const std::optional<ChecksumFile> checksums = readChecksums();
        QVERIFY(checksums);
        // A trailing slash is dropped and a repeated mirror written once.
        QCOMPARE(checksums->mirrors,
            QStringList({ QStringLiteral("https://cdn.example/vellamoria"), QStringLiteral("http://192.0.2.7:8080") }));
        QVERIFY(checksums->find("notes.txt"));
    }

    void serieMustGrow_data()
    {
        QTest::addColumn<bool>("giveSerie");
        // The difference between the expected serie and the one already published. With
        // `giveSerie` false no option is passed, and the tool has to arrive at previous + offset
        // by itself.
        QTest::addColumn<qint64>("offset"); // from the existing serie
        QTest::addColumn<bool>("refused");

        QTest::newRow("same serie refused") << true << qint64(0) << true;
        QTest::newRow("lower serie refused") << true << qint64(-1) << true;
        QTest::newRow("higher serie") << true << qint64(5) << false;
        QTest::newRow("default goes one above a serie ahead of the clock") << false << qint64(1) << false;
    }

    void serieMustGrow()
    {
        QFETCH(bool, giveSerie);
        QFETCH(qint64, offset);
        QFETCH(bool, refused);
        // A million seconds, more than 11 days, ahead of the clock. The default serie, the current
        // time, would then be lower than the published one, so the tool has to go one above the
        // existing serie instead.
        const qint64 previous = QDateTime::currentSecsSinceEpoch() + 1000000;
        const QStringList options
            = giveSerie ? QStringList { QStringLiteral("--serie"), QString::number(previous + offset) } : QStringList();
        writeGameFile(QStringLiteral("notes.txt"), "x");
        QCOMPARE(publish({ QStringLiteral("--serie"), QString::number(previous), serverRoot.path() }).exitCode, 0);
        const QByteArray previousManifest = manifestBytes();
        const QByteArray previousChecksums = readBytes(checksumPath());
        // The content changes before the second run, so a manifest written in spite of the refusal
        // would differ from the recorded one, and an accepted run must produce a different
        // manifest.
        writeGameFile(QStringLiteral("notes.txt"), "changed");

        const ToolRun run = publish(options + QStringList { serverRoot.path() });

        if (refused) {
            QCOMPARE(run.exitCode, 1);
            QVERIFY2(run.standardError.contains(QStringLiteral("is not greater than the serie %1").arg(previous)),
                qPrintable(run.standardError));
            QVERIFY2(run.standardError.contains(QStringLiteral("nothing written")), qPrintable(run.standardError));
            QCOMPARE(manifestBytes(), previousManifest);
            QCOMPARE(readBytes(checksumPath()), previousChecksums);
        } else {
            QCOMPARE(run.exitCode, 0);
            QCOMPARE(readChecksums()->serie, previous + offset);
            QVERIFY(manifestBytes() != previousManifest);
        }
    }

    // Two serie lines make the existing file unreadable, so the tool cannot know which serie the
    // next one has to exceed. It stops with status 1 and keeps the file, rather than overwrite it
    // and perhaps go backwards.
    void damagedChecksumFileRefused()
    {
        writeGameFile(QStringLiteral("notes.txt"), "x");
        QVERIFY(writeBytes(checksumPath(), "serie 12\nserie 13\n"));

        const ToolRun run = publish();

        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.contains(QStringLiteral("cannot read the serie of the existing")),
            qPrintable(run.standardError));
        QVERIFY(!QFile::exists(manifestPath()));
        QCOMPARE(readBytes(checksumPath()), QByteArray("serie 12\nserie 13\n"));
    }

    // What an operator does: publish, sign with Debian's minisign; a launcher holding the public
    // key accepts the result.
    void signedByMinisign()
    {
        if (!minisignInstalled())
            QSKIP("minisign is not installed");
        QTemporaryDir keys;
        QVERIFY(keys.isValid());
        const QString publicKeyPath = keys.filePath(QStringLiteral("maj.pub"));
        const QString secretKeyPath = keys.filePath(QStringLiteral("maj.key"));
        QString output;
        // -G makes a key pair and -W leaves the secret key without a password, so that neither
        // this call nor the signing below waits for one to be typed.
        QVERIFY2(runMinisign({ QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"), publicKeyPath,
                                 QStringLiteral("-s"), secretKeyPath },
                     &output)
                == 0,
            qPrintable(output));
        writeGameFile(QStringLiteral("Data/Maps/carte.map"), "carte\n");
        writeGameFile(QStringLiteral("\u00c9t\u00e9.txt"), "soleil");

        QCOMPARE(publish().exitCode, 0);
        // -S signs the file given with -m and puts the signature beside it under the same name
        // with .minisig appended, which is where it is read from below.
        QVERIFY2(runMinisign({ QStringLiteral("-S"), QStringLiteral("-s"), secretKeyPath, QStringLiteral("-m"),
                                 checksumPath() },
                     &output)
                == 0,
            qPrintable(output));

        const std::optional<Minisign::PublicKey> key = Minisign::PublicKey::parse(readBytes(publicKeyPath));
        QVERIFY(key);
        const QByteArray checksums = readBytes(checksumPath());
        const QByteArray signature = readBytes(checksumPath() + QStringLiteral(".minisig"));
        QString error;
        QVERIFY2(Minisign::verify(*key, checksums, signature, &error), qPrintable(error));
        // The launcher's whole decision, not just the signature: the key, the checksum file, its
        // signature and the manifest's bytes go in together with the current time, since the
        // published file carries an expiry date.
        const ChecksumAcceptance acceptance
            = acceptChecksumFile(key, checksums, signature, manifestBytes(), 0, QDateTime::currentDateTimeUtc());
        QCOMPARE(acceptance.verdict, ChecksumAcceptance::Accepted);
        // "\xc9t\xe9.txt" is the Latin-1 form of the accented file written above; the accepted
        // file must know it under these bytes.
        QVERIFY(acceptance.file->find("\xc9t\xe9.txt"));
    }

    void badCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");

        QTest::newRow("no argument") << QStringList() << QStringLiteral("expected one argument");
        QTest::newRow("two arguments") << QStringList { QStringLiteral("a"), QStringLiteral("b") }
                                       << QStringLiteral("expected one argument");
        // The message gives the full path of the game folder looked for, so an operator who passed
        // the wrong level of the tree sees it at once.
        QTest::newRow("no game-file directory")
            << QStringList { QStringLiteral("/nonexistent-server-root") }
            << QStringLiteral("no game-file directory \"/nonexistent-server-root/Fichiers_jeu/Vellamoria\"");
    }

    void badCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);

        const ToolRun run = publish(arguments);

        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.contains(message), qPrintable(run.standardError));
    }

    // Every game file from the threshold up gets its index, named by its SHA-256, and its chunks;
    // a smaller one gets none.
    void chunksAndIndexes_data()
    {
        QTest::addColumn<QStringList>("options");
        // The files expected to have an index of their own. The rest go into the common stream,
        // except with --sans-blocs, where there are neither indexes nor chunks.
        QTest::addColumn<QStringList>("indexed");

        // The boundary is inclusive: exact.pak, 1048576 bytes, is indexed, and under.pak, one byte
        // less, is not.
        QTest::newRow("default threshold: 1 MiB and more")
            << QStringList() << QStringList { QStringLiteral("exact.pak"), QStringLiteral("Data/big.pak") };
        // small.txt has 5000 bytes, above 4096, and joins the indexed files. Only tiny.txt with
        // its single byte stays below.
        QTest::newRow("a threshold of 4 KiB")
            << QStringList { QStringLiteral("--seuil-blocs"), QStringLiteral("4096") }
            << QStringList { QStringLiteral("exact.pak"), QStringLiteral("Data/big.pak"), QStringLiteral("under.pak"),
                   QStringLiteral("small.txt") };
        QTest::newRow("a threshold above every file")
            << QStringList { QStringLiteral("--seuil-blocs=10000000") } << QStringList();
        QTest::newRow("off") << QStringList { QStringLiteral("--sans-blocs") } << QStringList();
    }

    // Compares the files on disk with the expected list in both directions: each indexed file has
    // a complete index and chunks, the others have none, and the store holds nothing besides the
    // chunks accounted for.
    void chunksAndIndexes()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, indexed);
        const QMap<QString, QByteArray> contents {
            { QStringLiteral("tiny.txt"), "x" },
            { QStringLiteral("small.txt"), randomBytes(5000, 1) },
            { QStringLiteral("under.pak"), randomBytes(MiB - 1, 2) },
            { QStringLiteral("exact.pak"), randomBytes(MiB, 3) },
            // Zeros in the middle: chunks of the same bytes are stored once.
            { QStringLiteral("Data/big.pak"), randomBytes(MiB, 4) + QByteArray(2 * MiB, '\0') + randomBytes(MiB, 5) },
        };
        for (auto it = contents.cbegin(); it != contents.cend(); ++it)
            writeGameFile(it.key(), it.value());

        const ToolRun run = publish(options + QStringList { serverRoot.path() });
        QCOMPARE(run.exitCode, 0);

        const QString indexFolder = serverRoot.filePath(QStringLiteral("Fichiers_jeu/index"));
        const QString storeFolder = serverRoot.filePath(QStringLiteral("Fichiers_jeu/blocs"));
        const std::optional<ChecksumFile> checksums = readChecksums();
        QVERIFY(checksums);
        // The chunks of the indexed files together. Being a set, it counts a chunk shared by two
        // files once, as the store does.
        QSet<ChunkId> ids;
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            const QString indexFile
                = serverRoot.filePath(QStringLiteral("Fichiers_jeu/") + ChunkLayout::indexPath(sha256Of(it.value())));
            // With a threshold of 4 KiB, tiny.txt alone is the stream: its index is the stream's.
            const bool isStream = checksums->pack && checksums->pack->sha256 == sha256Of(it.value());
            // An equality, so an index that should not exist fails the test just like one that is
            // absent.
            QCOMPARE(QFileInfo::exists(indexFile), indexed.contains(it.key()) || isStream);
            if (!indexed.contains(it.key()))
                continue;
            const QSet<ChunkId> fileIds = storedChunksOf(it.value(), ChunkerParameters());
            QVERIFY2(!fileIds.isEmpty(), qPrintable(it.key()));
            ids.unite(fileIds);
        }
        const QMap<QString, QPair<quint64, qint64>> stored = filesBelow(storeFolder);
        qint64 storedBytes = 0;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            // A chunk file's base name is its id in hexadecimal. Only chunks of indexed files are
            // summed, as the tool reports the stream's chunks on a separate line. A name that is
            // not an id falls back to a default ChunkId, which is not expected in the set.
            if (ids.contains(ChunkId::fromHex(QFileInfo(it.key()).baseName().toLatin1()).value_or(ChunkId())))
                storedBytes += QFileInfo(storeFolder + QLatin1Char('/') + it.key()).size();
        }

        // With chunks turned off, no folder may be created, no paquet line written, and neither
        // summary line printed. The checks on the stream below would have nothing to read, hence
        // the return.
        if (options.contains(QStringLiteral("--sans-blocs"))) {
            QVERIFY(!QFileInfo::exists(indexFolder));
            QVERIFY(!QFileInfo::exists(storeFolder));
            QVERIFY(!checksums->pack);
            QVERIFY2(!run.standardOutput.contains(QStringLiteral("Chunks")), qPrintable(run.standardOutput));
            QVERIFY2(!run.standardOutput.contains(QStringLiteral("Pack")), qPrintable(run.standardOutput));
            return;
        }
        // The files below the threshold make one more index, of their stream.
        const QSet<ChunkId> streamIds
            = storedChunksOf(packedStream(*checksums, contents), ChunkerParameters::packStream());
        QVERIFY(!streamIds.isEmpty());
        QCOMPARE(QDir(indexFolder).entryList(QDir::Files).size(), indexed.size() + 1);
        // The union of both sets must match the number of files in the store. A stray temporary
        // file or a chunk that no index names would make the count too high.
        QCOMPARE(stored.size(), (ids + streamIds).size());
        const QString counts = QStringLiteral("Chunks: %1 %2 of at least ")
                                   .arg(indexed.size())
                                   .arg(QLatin1String(indexed.size() == 1 ? "file" : "files"));
        QVERIFY2(run.standardOutput.contains(counts), qPrintable(run.standardOutput));
        // The size is that of the compressed files as they lie on disk, not of the content they
        // hold.
        const QString added = QStringLiteral("; %1 chunks added, %2 bytes: ").arg(ids.size()).arg(storedBytes);
        QVERIFY2(
            run.standardOutput.contains(added), qPrintable(run.standardOutput + QStringLiteral(" lacks ") + added));
    }

    // Chunks and indexes never change once written: publishing again adds only what changed, and
    // rewrites or removes nothing, an index that is already there included.
    void republishingAddsOnlyWhatChanged()
    {
        // Kept in a variable that is modified later: overwriting a part of the same bytes is what
        // lets most chunks be found again.
        QByteArray pack = randomBytes(4 * MiB, 6);
        writeGameFile(QStringLiteral("pack.dat"), pack);
        writeGameFile(QStringLiteral("other.dat"), randomBytes(2 * MiB, 7));
        QCOMPARE(publish().exitCode, 0);
        const QString folder = serverRoot.filePath(QStringLiteral("Fichiers_jeu"));
        const auto first = filesBelow(folder + QStringLiteral("/blocs"));
        const auto firstIndexes = filesBelow(folder + QStringLiteral("/index"));
        QCOMPARE(firstIndexes.size(), 2);
        // No file below the threshold: no stream, no paquet line.
        const std::optional<ChecksumFile> checksums = readChecksums();
        QVERIFY(checksums && !checksums->pack);

        const ToolRun again = publish();
        QCOMPARE(again.exitCode, 0);
        QVERIFY2(again.standardOutput.contains(QStringLiteral("0 indexes written; 0 chunks added, 0 bytes")),
            qPrintable(again.standardOutput));
        // The snapshots hold inodes and modification times, so equality means that no file was
        // replaced or rewritten, even by identical bytes.
        QCOMPARE(filesBelow(folder + QStringLiteral("/blocs")), first);
        QCOMPARE(filesBelow(folder + QStringLiteral("/index")), firstIndexes);

        // 100 KiB overwritten in the middle: one or two chunks differ, the rest is found again.
        pack.replace(2 * MiB, 100 * 1024, randomBytes(100 * 1024, 8));
        writeGameFile(QStringLiteral("pack.dat"), pack);
        const ToolRun changed = publish();
        QCOMPARE(changed.exitCode, 0);
        const auto second = filesBelow(folder + QStringLiteral("/blocs"));
        // A key that has disappeared gives a default value, which does not match the recorded
        // inode and time, so removed chunks are caught as well as rewritten ones.
        for (auto it = first.cbegin(); it != first.cend(); ++it)
            QCOMPARE(second.value(it.key()), it.value());
        // At least one chunk must be new, and at most four: a change of 100 KiB may touch
        // neighbouring chunks, but the cutting has to fall back onto the old boundaries soon after
        // it.
        QVERIFY2(second.size() > first.size() && second.size() <= first.size() + 4,
            qPrintable(QStringLiteral("%1 chunks, then %2").arg(first.size()).arg(second.size())));
        QVERIFY2(changed.standardOutput.contains(
                     QStringLiteral("1 index written; %1 chunks added").arg(second.size() - first.size())),
            qPrintable(changed.standardOutput));
        const auto secondIndexes = filesBelow(folder + QStringLiteral("/index"));
        // Three: other.dat's index, the one of the old pack.dat, which stays, and the one of the
        // new content under its new hash.
        QCOMPARE(secondIndexes.size(), 3);
        for (auto it = firstIndexes.cbegin(); it != firstIndexes.cend(); ++it)
            QCOMPARE(secondIndexes.value(it.key()), it.value());

        // An index at its name that is not the file's index is written again.
        const QString otherIndex = folder + QLatin1Char('/') + ChunkLayout::indexPath(sha256Of(pack));
        const QByteArray goodIndex = readBytes(otherIndex);
        // The file keeps its right name but no longer its content, so a tool that only looked
        // whether the index exists would leave it damaged.
        QVERIFY(writeBytes(otherIndex, "damaged"));
        const ToolRun mended = publish();
        QCOMPARE(mended.exitCode, 0);
        QCOMPARE(readBytes(otherIndex), goodIndex);
        QVERIFY2(mended.standardOutput.contains(QStringLiteral("0 chunk files and 1 index that were not")),
            qPrintable(mended.standardOutput));
    }

    // Debian's casync reads what publish-update writes: it rebuilds every published file from the
    // store and its index, and its own index of each file is the very one published.
    void casyncReadsThePublication()
    {
        const QString casync = casyncProgram();
        if (casync.isEmpty())
            QSKIP("casync is not installed (scripts/install-deps.sh installs it): no oracle to compare with");
        // Three kinds of data for the cutting: random bytes with an odd length, a single repeated
        // byte, and a repeated line. The text has 18 bytes × 100000 = 1800000, so like the others
        // it is above the threshold and gets an index.
        const QMap<QString, QByteArray> contents {
            { QStringLiteral("pack.dat"), randomBytes(3 * MiB + 17, 9) },
            { QStringLiteral("Data/zeros.dat"), QByteArray(2 * MiB, '\0') },
            { QStringLiteral("Data/texte.txt"), QByteArray("Le vent se l\xc3\xa8ve.\n").repeated(100000) },
        };
        for (auto it = contents.cbegin(); it != contents.cend(); ++it)
            writeGameFile(it.key(), it.value());
        QCOMPARE(publish().exitCode, 0);

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString folder = serverRoot.filePath(QStringLiteral("Fichiers_jeu/"));
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            const QString index = folder + ChunkLayout::indexPath(sha256Of(it.value()));
            // The names contain slashes, so their hash serves as a flat file name in the scratch
            // directory.
            const QString rebuilt = scratch.filePath(QString::number(qHash(it.key())));
            QProcess extract;
            extract.start(casync,
                { QStringLiteral("extract"), QStringLiteral("--store=") + folder + ChunkLayout::chunkFolder, index,
                    rebuilt });
            QVERIFY(extract.waitForFinished(60000));
            QVERIFY2(extract.exitStatus() == QProcess::NormalExit && extract.exitCode() == 0,
                extract.readAllStandardError().constData());
            QVERIFY2(readBytes(rebuilt) == it.value(), qPrintable(it.key()));

            // The suffix matters: .caibx tells casync to make the index of a single file's bytes
            // rather than of a directory tree.
            const QString theirIndex = rebuilt + QStringLiteral(".caibx");
            QProcess make;
            // casync writes its chunks to a store of its own, so the published one stays as
            // publish-update made it.
            make.start(casync,
                { QStringLiteral("make"), QStringLiteral("--store=") + scratch.filePath(QStringLiteral("store")),
                    theirIndex, gameFilePath(it.key()) });
            QVERIFY(make.waitForFinished(60000));
            QVERIFY2(make.exitStatus() == QProcess::NormalExit && make.exitCode() == 0,
                make.readAllStandardError().constData());
            // Compared in hexadecimal so that a failure prints readable text instead of binary
            // data.
            QCOMPARE(readBytes(index).toHex(), readBytes(theirIndex).toHex());
        }
    }

    // Small files of 0.6 to 3 KB in a few folders, the tree of a first install, with an empty file,
    // one at the threshold and one above it, which stay out of the stream.
    QMap<QString, QByteArray> writeSmallFiles(int count)
    {
        QMap<QString, QByteArray> contents;
        // Sizes run from 600 to 2999 bytes: file 0 has 600, file 1 has 600 + 977 = 1577, and file
        // 3 has 600 + 2931 % 2400 = 1131. The seed 100 + i gives each file its own content, and i
        // % 7 spreads them over the folders d0 to d6.
        for (int i = 0; i < count; ++i)
            contents.insert(
                QStringLiteral("d%1/f%2.dat").arg(i % 7).arg(i), randomBytes(600 + (i * 977) % 2400, 100 + i));
        contents.insert(QStringLiteral("d3/vide"), QByteArray());
        // Exactly at the threshold, so already outside the stream. Its folder d0 also holds small
        // files, which means the stream has to leave out a file in the middle of the sorted list.
        contents.insert(QStringLiteral("d0/seuil.pak"), randomBytes(MiB, 11));
        contents.insert(QStringLiteral("A/gros.pak"), randomBytes(MiB + 1, 12));
        for (auto it = contents.cbegin(); it != contents.cend(); ++it)
            writeGameFile(it.key(), it.value());
        return contents;
    }

    // The files below the threshold, in the order of their lines in maj.sha256, make one stream:
    // its index and chunks are in the store, cut with the stream's larger chunks, the paquet line
    // gives its hash and size, and publishing the same tree again adds nothing.
    void packOfSmallFiles()
    {
        const QMap<QString, QByteArray> contents = writeSmallFiles(2000);

        const ToolRun run = publish();
        QCOMPARE(run.exitCode, 0);

        const std::optional<ChecksumFile> checksums = readChecksums();
        QVERIFY(checksums && checksums->pack);
        QCOMPARE(checksums->pack->threshold, MiB);
        const QByteArray stream = packedStream(*checksums, contents);
        QCOMPARE(checksums->pack->size, stream.size());
        QCOMPARE(checksums->pack->sha256, sha256Of(stream));
        // 2000 small files and the empty one make 2001 slices. The 2 taken off are seuil.pak and
        // gros.pak, which have indexes of their own.
        QCOMPARE(checksums->packSlices()->size(), contents.size() - 2);
        const QSet<ChunkId> ids = storedChunksOf(stream, ChunkerParameters::packStream());
        // With two chunks or fewer, the cutting of the stream would hardly be put to the test.
        QVERIFY2(ids.size() > 2, qPrintable(QString::number(ids.size())));
        // %2 occurs twice and a single arg() fills both: on a first publication, the chunks added
        // are all the chunks of the stream.
        const QString line = QStringLiteral("Pack: the files below 1048576 bytes, %1 bytes in one stream cut into %2 "
                                            "chunks; %2 chunks added, ")
                                 .arg(stream.size())
                                 .arg(ids.size());
        QVERIFY2(run.standardOutput.contains(line), qPrintable(run.standardOutput + QStringLiteral(" lacks ") + line));

        const QString folder = serverRoot.filePath(QStringLiteral("Fichiers_jeu"));
        const auto store = filesBelow(folder);
        const ToolRun again = publish();
        QCOMPARE(again.exitCode, 0);
        QVERIFY2(again.standardOutput.contains(QStringLiteral("chunks; 0 chunks added, 0 bytes")),
            qPrintable(again.standardOutput));
        const auto storeAgain = filesBelow(folder);
        // Only the store is compared file by file. maj.txt and maj.sha256 lie in the same snapshot
        // but are published anew by the second run, so their inodes and times may change.
        for (const QString &part : { QStringLiteral("blocs/"), QStringLiteral("index/") }) {
            for (auto it = store.cbegin(); it != store.cend(); ++it) {
                if (it.key().startsWith(part))
                    QCOMPARE(storeAgain.value(it.key()), it.value());
            }
        }
        // The same number of files as before: nothing was added beside the files already compared,
        // and no temporary file remains.
        QCOMPARE(storeAgain.size(), store.size());
    }

    // Debian's casync reads the stream: its own index of the concatenated small files is the one
    // published, and the stream it extracts from the published store, cut at the offsets that
    // maj.sha256 gives, is every small file.
    void casyncReadsThePack()
    {
        const QString casync = casyncProgram();
        if (casync.isEmpty())
            QSKIP("casync is not installed (scripts/install-deps.sh installs it): no oracle to compare with");
        const QMap<QString, QByteArray> contents = writeSmallFiles(1200);
        QCOMPARE(publish().exitCode, 0);
        const std::optional<ChecksumFile> checksums = readChecksums();
        QVERIFY(checksums && checksums->packSlices());
        const QString folder = serverRoot.filePath(QStringLiteral("Fichiers_jeu/"));
        // The stream's index is found through the hash on the paquet line, the only link from
        // maj.sha256 to the stream's chunks.
        const QString index = folder + ChunkLayout::indexPath(checksums->pack->sha256);

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString streamFile = scratch.filePath(QStringLiteral("flux"));
        QVERIFY(writeBytes(streamFile, packedStream(*checksums, contents)));
        const QString theirIndex = scratch.filePath(QStringLiteral("flux.caibx"));
        const QString extracted = scratch.filePath(QStringLiteral("extrait"));
        // "make" cuts our copy of the stream into a separate store, and "extract" rebuilds the
        // stream from the published one. The chunk size of 1048576 has to agree with
        // ChunkerParameters::packStream(), or the two indexes would differ.
        const QList<QStringList> commands {
            { QStringLiteral("make"), QStringLiteral("--chunk-size=1048576"),
                QStringLiteral("--store=") + scratch.filePath(QStringLiteral("store")), theirIndex, streamFile },
            { QStringLiteral("extract"), QStringLiteral("--store=") + folder + ChunkLayout::chunkFolder, index,
                extracted },
        };
        for (const QStringList &arguments : commands) {
            QProcess process;
            process.start(casync, arguments);
            QVERIFY(process.waitForFinished(60000));
            QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                process.readAllStandardError().constData());
        }
        QCOMPARE(readBytes(index).toHex(), readBytes(theirIndex).toHex());
        const QByteArray stream = readBytes(extracted);
        QCOMPARE(stream.size(), checksums->pack->size);
        const QList<ChecksumFile::Slice> slices = *checksums->packSlices();
        // Cuts the extracted stream as a launcher would, by offset and size alone, and compares
        // each piece with the file it was made from.
        for (const ChecksumFile::Slice &slice : slices)
            QVERIFY2(stream.mid(slice.offset, slice.size) == contents.value(QString::fromLatin1(slice.name)),
                slice.name.constData());
    }

    // Two contents whose SHA-1 share their first 32 bits, found by a birthday search: the second
    // must not keep the first one's version, or launchers would never fetch it. Unchanged, it then
    // keeps the version it is served with.
    void collidingContentsGetDifferentVersions()
    {
        // Maps the first 32 bits of each SHA-1 seen to the number that produced it. Among 2^32
        // values a repeat is expected after some 80000 tries, so the search is short, and it finds
        // the same pair on each run.
        QHash<quint32, int> seen;
        QByteArray first;
        QByteArray second;
        for (int i = 0; first.isEmpty(); ++i) {
            const QByteArray content = "contenu " + QByteArray::number(i);
            const quint32 prefix
                = qFromBigEndian<quint32>(QCryptographicHash::hash(content, QCryptographicHash::Sha1).constData());
            const auto earlier = seen.constFind(prefix);
            // This prefix has been seen before, for another number. Setting `first` ends the loop
            // once the current pass is over.
            if (earlier != seen.cend()) {
                first = "contenu " + QByteArray::number(*earlier);
                second = content;
            }
            seen.insert(prefix, i);
        }
        writeGameFile(QStringLiteral("carte.map"), first);
        writeGameFile(QStringLiteral("autre.txt"), "autre");
        QCOMPARE(publish().exitCode, 0);
        const QByteArray firstManifest = manifestBytes();
        const int firstVersion = versionOf("carte.map");

        // By its hash alone, the second content would get the version already served for this
        // file.
        writeGameFile(QStringLiteral("carte.map"), second);
        QCOMPARE(publish().exitCode, 0);
        const int secondVersion = versionOf("carte.map");
        QVERIFY2(secondVersion != firstVersion, qPrintable(QString::number(firstVersion)));
        QVERIFY(manifestBytes() != firstManifest);
        // The tool takes the next number after the served one. The sum is done unsigned so that
        // 2147483647 wraps to -2147483648 instead of overflowing a signed int.
        QCOMPARE(secondVersion, int(quint32(firstVersion) + 1));

        const QByteArray secondManifest = manifestBytes();
        // The manifest now holds a version that is not the content's hash. Publishing the
        // unchanged tree has to keep it: returning to the hash would look like yet another change
        // to launchers.
        QCOMPARE(publish().exitCode, 0);
        QCOMPARE(manifestBytes(), secondManifest);
    }

    // What every launcher refuses is refused when publishing: more records than it reads, or a
    // manifest longer than it takes.
    void launcherLimits_data()
    {
        // The number of files to create, computed from the limits so that each row goes just past
        // one of them and follows if they are changed.
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("depth"); // directories of 240 bytes above the files
        QTest::addColumn<QString>("reason");

        QTest::newRow("more records than a launcher reads")
            << int(ManifestLimits::maximumManifestRecords + 1) << 0
            << QStringLiteral("a launcher refuses a manifest of more than %1 records")
                   .arg(ManifestLimits::maximumManifestRecords);
        // Each record names its file and its directory: about 7.7 KB a record.
        QTest::newRow("a manifest longer than a launcher takes")
            << int(ManifestLimits::maximumManifestSize / (2 * 16 * 241) + 1) << 16
            << QStringLiteral("a launcher refuses one of more than %1").arg(ManifestLimits::maximumManifestSize);
    }

    void launcherLimits()
    {
        QFETCH(int, files);
        QFETCH(int, depth);
        QFETCH(QString, reason);
        // A million names cost far less on a memory file system, where there is one.
        const QString shared = QStringLiteral("/dev/shm");
        QTemporaryDir root(QFileInfo(shared).isWritable()
                ? shared + QStringLiteral("/PublishUpdate_test-XXXXXX")
                : QDir::tempPath() + QStringLiteral("/PublishUpdate_test-XXXXXX"));
        QVERIFY(root.isValid());
        // Kept as encoded bytes because the names go directly to the system calls below, up to a
        // million times.
        QByteArray folder = QFile::encodeName(root.filePath(QStringLiteral("Fichiers_jeu/Vellamoria/")));
        QVERIFY(QDir().mkpath(QFile::decodeName(folder)));
        for (int i = 0; i < depth; ++i) {
            folder += QByteArray(240, 'd') + '/';
            QCOMPARE(::mkdir(folder.constData(), 0755), 0);
        }
        // Hard links of empty files: as many names, at little cost (a file takes at most 65000).
        // Removed here name by name, much faster than a recursive removal that looks at each.
        QByteArrayList subfolders;
        // At most 20000 names go in one folder: the first ones directly in `folder`, the others in
        // numbered subfolders. File 45000, for example, is d2/45000, as 45000 / 20000 is 2.
        const auto nameOf = [&folder](int i) {
            return (i < 20000 ? folder : folder + 'd' + QByteArray::number(i / 20000) + '/') + QByteArray::number(i);
        };
        // Runs before QTemporaryDir's own removal, as it is declared later. The files go first,
        // then the subfolders that held them. After an early failure, names not yet created merely
        // make unlink() fail.
        const auto removeTree = qScopeGuard([&] {
            for (int i = 0; i < files; ++i)
                ::unlink(nameOf(i).constData());
            for (const QByteArray &subfolder : std::as_const(subfolders))
                ::rmdir(subfolder.constData());
        });
        QByteArray original;
        for (int i = 0; i < files; ++i) {
            const QByteArray name = nameOf(i);
            // Each group of 20000 starts with a real file, and the rest of the group are links to
            // it. This keeps a file well under the limit of 65000 links.
            if (i % 20000 == 0) {
                if (i > 0) {
                    // The first file of a new group needs its subfolder, which is its own path
                    // without the last part. The first group has none, since it lies directly in
                    // `folder`.
                    subfolders << name.left(name.lastIndexOf('/'));
                    QCOMPARE(::mkdir(subfolders.last().constData(), 0755), 0);
                }
                const int descriptor = ::open(name.constData(), O_CREAT | O_WRONLY, 0644);
                QVERIFY(descriptor >= 0);
                ::close(descriptor);
                original = name;
            } else {
                QVERIFY2(::link(original.constData(), name.constData()) == 0, name.constData());
            }
        }

        const ToolRun run = publish({ root.path() });

        QCOMPARE(run.exitCode, 2);
        // There may be very many names behind this message, so a failure prints only the first
        // 2000 characters.
        QVERIFY2(run.standardError.contains(reason), qPrintable(run.standardError.left(2000)));
        QVERIFY(!QFile::exists(root.filePath(QStringLiteral("Fichiers_jeu/maj.txt"))));
        QVERIFY(!QFile::exists(root.filePath(QStringLiteral("Fichiers_jeu/maj.sha256"))));
    }

    // The disk fills up between the two files: launchers go on being served the previous pair,
    // and the tool says so.
    void fullDiskKeepsTheServedPair()
    {
        if (::geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        QTemporaryDir mountPoint;
        QVERIFY(mountPoint.isValid());
        const QByteArray target = QFile::encodeName(mountPoint.path());
        // A file system of 256 KiB, 64 pages of 4096 bytes, is small enough to be filled exactly.
        // Where mounting is not allowed even to root, as in some containers, the test is skipped.
        if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP("cannot mount a tmpfs here");
        // Declared after mountPoint, so it is unmounted before the directory is removed.
        // MNT_DETACH takes it out of the tree even if something still uses it.
        const auto unmount = qScopeGuard([&target] { ::umount2(target.constData(), MNT_DETACH); });
        const QString root = mountPoint.path();
        const QString games = root + QStringLiteral("/Fichiers_jeu/Vellamoria/");
        QVERIFY(QDir().mkpath(games));
        QVERIFY(writeBytes(games + QStringLiteral("a.txt"), "a"));
        const QString manifest = root + QStringLiteral("/Fichiers_jeu/maj.txt");
        const QString sums = root + QStringLiteral("/Fichiers_jeu/maj.sha256");
        // --sans-blocs keeps chunks and indexes out of the count, so that only the manifest and
        // the checksum file compete for the last free page.
        QCOMPARE(publish({ QStringLiteral("--sans-blocs"), root }).exitCode, 0);
        const QByteArray servedManifest = readBytes(manifest);
        const QByteArray servedSums = readBytes(sums);
        // About 1.5 KB more of manifest (one page) and 5 KB more of checksums (two pages).
        for (int i = 0; i < 60; ++i)
            QVERIFY(writeBytes(games + QStringLiteral("fichier-%1.txt").arg(i), "b"));
        // Fill the disk, then free one page: room for the new maj.txt, not for the new maj.sha256.
        const QString filler = root + QStringLiteral("/remplissage");
        {
            QFile fill(filler);
            QVERIFY(fill.open(QIODevice::WriteOnly));
            const QByteArray page(4096, 'f');
            // QFile buffers its writes, so flush() is needed in each round to learn whether the
            // page really reached the file system. The loop ends at the first write or flush that
            // fails.
            while (fill.write(page) == page.size() && fill.flush()) { }
        }
        // Rounds the size down to whole pages and takes one off: 12288 bytes become 3 × 4096 -
        // 4096 = 8192.
        QVERIFY(QFile::resize(filler, QFileInfo(filler).size() / 4096 * 4096 - 4096));

        const ToolRun run = publish({ QStringLiteral("--sans-blocs"), root });

        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.contains(QStringLiteral("still served the previous maj.txt and maj.sha256")),
            qPrintable(run.standardError));
        // Both files must be the old ones. A new manifest beside the old checksum file would be a
        // pair that does not agree, even though there was room to write the manifest.
        QCOMPARE(readBytes(manifest), servedManifest);
        QCOMPARE(readBytes(sums), servedSums);
        // Nothing of the failed run stays beside them.
        QCOMPARE(QDir(root + QStringLiteral("/Fichiers_jeu")).entryList(QDir::Files | QDir::Hidden),
            QStringList({ QStringLiteral("maj.sha256"), QStringLiteral("maj.txt") }));
    }

    // An operator's umask 077 would make files a web server running as another user cannot read.
    void modesWhateverTheUmask()
    {
        writeGameFile(QStringLiteral("pack.dat"), randomBytes(2 * MiB, 12));

        // The umask is set in the child only, so the files that the test writes itself keep their
        // usual modes.
        const ToolRun run = publish({ serverRoot.path() }, QString(), [] { ::umask(077); });

        QCOMPARE(run.exitCode, 0);
        const QString folder = serverRoot.filePath(QStringLiteral("Fichiers_jeu"));
        QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        int checked = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            // The game files were made by this test, not by the tool, so their modes say nothing
            // about it.
            if (path.contains(QStringLiteral("/Vellamoria")))
                continue;
            struct stat status;
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
            // 07777 also covers the set-user, set-group and sticky bits, none of which may be set.
            // Directories need the execute bits so that another user can enter them.
            QCOMPARE(status.st_mode & 07777, S_ISDIR(status.st_mode) ? 0755u : 0644u);
            ++checked;
        }
        // Guards against a loop that passes because it found nothing to check.
        QVERIFY2(checked > 6, qPrintable(QString::number(checked))); // blocs/, its folders, chunks, index/, maj.*
    }

    // A chunk in the store that is not what its name says, from an interrupted copy or a damaged
    // disk, is written again; a chunk cut short always, other bytes of the right size with --verifier.
    void damagedChunkRewritten_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("rewritten");

        QTest::newRow("cut short") << "cut" << QStringList() << true;
        QTest::newRow("empty") << "empty" << QStringList() << true;
        QTest::newRow("another chunk's frame, read back with --verifier")
            << "other" << QStringList { QStringLiteral("--verifier") } << true;
        // The counterpart of the row above: without --verifier, a frame that decompresses to the
        // right size stays in place, so the store still holds the other bytes after the run.
        QTest::newRow("another chunk's frame, sizes alone") << "other" << QStringList() << false;
    }

    void damagedChunkRewritten()
    {
        QFETCH(QString, damage);
        QFETCH(QStringList, options);
        QFETCH(bool, rewritten);
        // Above the threshold, so the file has an index of its own, and large enough to have a
        // second chunk, the one damaged below.
        const QByteArray pack = randomBytes(2 * MiB, 13);
        writeGameFile(QStringLiteral("pack.dat"), pack);
        QCOMPARE(publish().exitCode, 0);
        const QString folder = serverRoot.filePath(QStringLiteral("Fichiers_jeu/"));
        QString why;
        const std::optional<ChunkIndex> index
            = ChunkIndex::parse(readBytes(folder + ChunkLayout::indexPath(sha256Of(pack))), pack.size(), &why);
        QVERIFY2(index, qPrintable(why));
        const QString chunkFile = folder + ChunkLayout::chunkPath(index->chunks.at(1).id);
        const QByteArray good = readBytes(chunkFile);
        // Stays empty for the row "empty". For "other", it becomes a valid frame with as many
        // decompressed bytes as the real chunk, so only reading the content reveals the
        // difference.
        QByteArray bad;
        if (damage == QLatin1String("cut"))
            bad = good.left(good.size() / 2);
        else if (damage == QLatin1String("other"))
            bad = compressChunk(randomBytes(index->chunkSize(1), 14));
        // A new file, as a copy would make it: the published one may be shared by hard links.
        QVERIFY(QFile::remove(chunkFile));
        QVERIFY(writeBytes(chunkFile, bad));

        const ToolRun run = publish(options + QStringList { serverRoot.path() });

        QCOMPARE(run.exitCode, 0);
        const std::optional<QByteArray> bytes = decompressChunk(readBytes(chunkFile), index->chunkSize(1), &why);
        // Whether the chunk now holds its proper part of the file has to equal the row's
        // expectation. A frame that does not decompress counts as not rewritten.
        QCOMPARE(bytes && *bytes == pack.mid(index->chunkOffset(1), index->chunkSize(1)), rewritten);
        // The summary must mention the rewriting exactly when it took place, with the one chunk
        // counted and no index.
        QCOMPARE(run.standardOutput.contains(QStringLiteral("Rewritten: 1 chunk file and 0 indexes")), rewritten);
    }

    // A run that finds another one at work on the same tree leaves it alone.
    void secondRunRefused()
    {
        writeGameFile(QStringLiteral("notes.txt"), "x");
        QCOMPARE(publish().exitCode, 0);
        const QByteArray servedManifest = manifestBytes();
        const QByteArray servedSums = readBytes(checksumPath());
        writeGameFile(QStringLiteral("notes.txt"), "changed");
        // The lock a running publish-update holds.
        const int lock = ::open(
            QFile::encodeName(serverRoot.filePath(QStringLiteral("Fichiers_jeu"))).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(lock >= 0);
        // An advisory lock, held by the test in the place of another run. LOCK_NB makes the call
        // fail at once rather than wait if something else holds the lock.
        QCOMPARE(::flock(lock, LOCK_EX | LOCK_NB), 0);

        const ToolRun second = publish();
        ::close(lock);

        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.standardError.contains(QStringLiteral("another publish-update is publishing")),
            qPrintable(second.standardError));
        QCOMPARE(manifestBytes(), servedManifest);
        QCOMPARE(readBytes(checksumPath()), servedSums);
        // Closing the descriptor released the lock, so the same tree can now be published. The
        // changed manifest shows that the content written before the refusal is picked up.
        QCOMPARE(publish().exitCode, 0);
        QVERIFY(manifestBytes() != servedManifest);
    }

    // What a killed run left under temporary names is removed by the next one.
    void leftoversOfKilledRunsRemoved()
    {
        writeGameFile(QStringLiteral("pack.dat"), randomBytes(2 * MiB, 15));
        QCOMPARE(publish().exitCode, 0);
        const QString folder = serverRoot.filePath(QStringLiteral("Fichiers_jeu/"));
        // The folders are read from the store just published, so that the left-over chunk below
        // lies in one that exists.
        const QStringList chunkFolders
            = QDir(folder + QStringLiteral("blocs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QVERIFY(!chunkFolders.isEmpty());
        // One name for each kind of file the tool writes: manifest, checksum file, index and
        // chunk. Each is the final name with a dot in front, then a hexadecimal part and .tmp. The
        // chunk's name begins like its folder, followed by 60 zeros.
        const QStringList leftovers { QStringLiteral(".maj.txt.1f2e3d4c5b6a7980.tmp"),
            QStringLiteral(".maj.sha256.42.tmp"),
            QStringLiteral("index/.") + QString(64, QLatin1Char('a')) + QStringLiteral(".caibx.9abc.tmp"),
            QStringLiteral("blocs/") + chunkFolders.first() + QStringLiteral("/.") + chunkFolders.first()
                + QString(60, QLatin1Char('0')) + QStringLiteral(".cacnk.deadbeef.tmp") };
        for (const QString &leftover : leftovers)
            QVERIFY(writeBytes(folder + leftover, "left over"));

        const ToolRun run = publish();

        QCOMPARE(run.exitCode, 0);
        for (const QString &leftover : leftovers)
            QVERIFY2(!QFileInfo::exists(folder + leftover), qPrintable(leftover));
        // The number is the length of the list above: a new entry there has to be counted here
        // too.
        QVERIFY2(
            run.standardOutput.contains(QStringLiteral("Removed 4 temporary files")), qPrintable(run.standardOutput));
    }

    // The README's release routine, run as the script it shows: a first release from nothing, a
    // second one that shares the chunk store with the first by hard links and leaves the first
    // as it was, and a third whose signing fails, which stops before the switch.
    void readmeReleaseRoutine()
    {
        if (!minisignInstalled())
            QSKIP("minisign is not installed");
        const QByteArray readme = readBytes(qEnvironmentVariable("PUBLISH_UPDATE_README"));
        // Finds the first shell block that begins with a #! line; other sh blocks in the README
        // are passed over.
        const qsizetype start = readme.indexOf("```sh\n#!/bin/sh\n");
        QVERIFY2(start >= 0, "no routine in the README");
        const qsizetype end = readme.indexOf("```", start + 5);
        // The opening fence with its line feed is 6 characters, so the text starts at start + 6.
        // With the fences at 100 and 500, mid(106, 394) takes characters 106 to 499, the script
        // without either fence.
        QString routine = QString::fromUtf8(readme.mid(start + 6, end - start - 6));
        QVERIFY(routine.contains(QStringLiteral("set -eu")));
        QTemporaryDir place;
        QVERIFY(place.isValid());
        const QString keyPath = place.filePath(QStringLiteral("maj.key"));
        const QString publicKeyPath = place.filePath(QStringLiteral("maj.pub"));
        QString output;
        QVERIFY2(runMinisign({ QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"), publicKeyPath,
                                 QStringLiteral("-s"), keyPath },
                     &output)
                == 0,
            qPrintable(output));
        // The paths of the README are replaced by ones in the temporary directory. replace() does
        // nothing when its text is not found, so a path changed in the README has to be changed
        // here as well, or the script would use the real location.
        routine.replace(QStringLiteral("/opt/vellamoria/bin/publish-update"), toolPath());
        routine.replace(QStringLiteral("~/vellamoria/maj.key"), place.filePath(QStringLiteral("cle")));
        routine.replace(QStringLiteral("/srv/"), place.filePath(QStringLiteral("srv/")));
        const QString script = place.filePath(QStringLiteral("publish-release"));
        QVERIFY(writeBytes(script, routine.toUtf8()));
        // The script gets the secret key through this link, so that the last part of the test can
        // take the key away by removing the link.
        QVERIFY(QFile::link(keyPath, place.filePath(QStringLiteral("cle"))));
        const QString live = place.filePath(QStringLiteral("srv/vellamoria"));
        const QString files = place.filePath(QStringLiteral("jeu"));
        const auto release = [&]() {
            // Release directories are named by the second: wait for a new one.
            const qint64 second = QDateTime::currentSecsSinceEpoch();
            // Waits for the clock to reach the next second. Two releases within the same one would
            // be given the same directory name.
            while (QDateTime::currentSecsSinceEpoch() == second)
                QThread::msleep(20);
            QProcess run;
            run.start(QStringLiteral("/bin/sh"), { script, files });
            if (!run.waitForFinished(120000))
                return -1;
            // Kept in the outer variable, so that the checks after a release can print what the
            // script said.
            output = QString::fromLocal8Bit(run.readAllStandardError() + run.readAllStandardOutput());
            return run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
        };
        const auto servedFile
            = [&](const QString &name) { return readBytes(live + QStringLiteral("/Fichiers_jeu/") + name); };
        // Takes the folder as a parameter because it is used both on the live link and on the
        // first release, whose signature must still hold after the second is made.
        const auto signatureHolds = [&](const QString &folder) {
            const std::optional<Minisign::PublicKey> key = Minisign::PublicKey::parse(readBytes(publicKeyPath));
            QString why;
            return key
                && Minisign::verify(*key, readBytes(folder + QStringLiteral("/Fichiers_jeu/maj.sha256")),
                    readBytes(folder + QStringLiteral("/Fichiers_jeu/maj.sha256.minisig")), &why);
        };

        QByteArray pack = randomBytes(3 * MiB, 16);
        QVERIFY(QDir().mkpath(files + QStringLiteral("/Data")));
        QVERIFY(writeBytes(files + QStringLiteral("/Data/pack.dat"), pack));
        QVERIFY(writeBytes(files + QStringLiteral("/notes.txt"), "v1"));
        QCOMPARE(release(), 0);
        // The live path is a symbolic link to the current release. Its target identifies the
        // release, and a switch shows as a new target.
        const QString first = QFileInfo(live).symLinkTarget();
        QVERIFY2(!first.isEmpty(), qPrintable(output));
        QVERIFY(signatureHolds(live));
        QCOMPARE(servedFile(QStringLiteral("Vellamoria/notes.txt")), QByteArray("v1"));
        const auto firstStore = filesBelow(first + QStringLiteral("/Fichiers_jeu/blocs"));
        QVERIFY(!firstStore.isEmpty());
        const QByteArray firstSums = readBytes(first + QStringLiteral("/Fichiers_jeu/maj.sha256"));

        // 4096 bytes in the middle change and the length stays the same, so the second release
        // shares most chunks with the first and adds a few.
        pack.replace(MiB, 4096, randomBytes(4096, 17));
        QVERIFY(writeBytes(files + QStringLiteral("/Data/pack.dat"), pack));
        QVERIFY(writeBytes(files + QStringLiteral("/notes.txt"), "v2"));
        QCOMPARE(release(), 0);
        const QString second = QFileInfo(live).symLinkTarget();
        QVERIFY2(second != first, qPrintable(output));
        QVERIFY(signatureHolds(live));
        QCOMPARE(servedFile(QStringLiteral("Vellamoria/notes.txt")), QByteArray("v2"));
        QCOMPARE(servedFile(QStringLiteral("Vellamoria/Data/pack.dat")), pack);
        // The first release is as it was, signature and all, and shares every chunk with the second.
        QVERIFY(signatureHolds(first));
        QCOMPARE(readBytes(first + QStringLiteral("/Fichiers_jeu/maj.sha256")), firstSums);
        QCOMPARE(readBytes(first + QStringLiteral("/Fichiers_jeu/Vellamoria/notes.txt")), QByteArray("v1"));
        const auto secondStore = filesBelow(second + QStringLiteral("/Fichiers_jeu/blocs"));
        QVERIFY(secondStore.size() > firstStore.size());
        // Only the inodes are compared: the same inode in both stores means a hard link, where a
        // copy would have the same bytes but another inode.
        for (auto it = firstStore.cbegin(); it != firstStore.cend(); ++it)
            QCOMPARE(secondStore.value(it.key()).first, it.value().first);

        // A signing that fails stops the routine: the live release stays the second.
        QVERIFY(QFile::remove(place.filePath(QStringLiteral("cle"))));
        QVERIFY(writeBytes(files + QStringLiteral("/notes.txt"), "v3"));
        QVERIFY(release() != 0);
        QCOMPARE(QFileInfo(live).symLinkTarget(), second);
        // Launchers go on getting the second release, content and signature, although the third
        // was already partly prepared.
        QCOMPARE(servedFile(QStringLiteral("Vellamoria/notes.txt")), QByteArray("v2"));
        QVERIFY(signatureHolds(live));
    }

    // Both options work without a server root and end with status 0.
    void helpAndVersion()
    {
        const ToolRun help = publish({ QStringLiteral("--help") });
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.standardOutput.contains(QStringLiteral("server-root")));

        const ToolRun version = publish({ QStringLiteral("--version") });
        QCOMPARE(version.exitCode, 0);
        QVERIFY(version.standardOutput.startsWith(QStringLiteral("publish-update ")));
    }
};

// Makes a main() with a QCoreApplication and no graphical interface, so the test runs without a
// display. The .moc file is included because the class with Q_OBJECT is defined in this source
// file rather than in a header.
QTEST_GUILESS_MAIN(PublishUpdateTest)
#include "PublishUpdate_test.moc"
