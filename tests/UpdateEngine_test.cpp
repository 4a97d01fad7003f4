// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileSizeLimit.h"
#include "GameDirectory.h"
#include "NoPermissionOverride.h"
#include "Publication.h"
#include "TemporaryName.h"
#include "TestContent.h"
#include "TestHttpServer.h"
#include "TransferFixture.h"
#include "TransferSession.h"
#include "UpdateEngine.h"

#include <QSignalSpy>
#include <QTest>

#include <optional>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

using Fault = TestHttpServer::Fault;
using ByteList = QList<QByteArray>;
using Outcome = UpdateEngine::Outcome;

namespace {

// Each file's body contains its own name, so bytes stored under the wrong name show up in a
// comparison. For "un" the result is "contenu de un\n", 14 bytes, a length that
// checksExpectedContent relies on.
QByteArray bodyOf(const QByteArray &name)
{
    return "contenu de " + name + '\n';
}

// Returns the permission bits together with set-id and sticky bits, without the file type. A path
// that cannot be examined gives 0, which differs from the modes the tests expect, so a missing
// file fails the comparison. stat follows links, so for a link this is the mode of what it leads
// to.
mode_t modeOf(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

} // namespace

// The engine alone, without a window: order of commits, failures, and what it does to the files.
class UpdateEngineTest : public TransferTest
{
    Q_OBJECT

private slots:
    void commitsInOrderWhileFetchingAhead();
    void stopsAtFirstFailureInOrder_data();
    void stopsAtFirstFailureInOrder();
    void abortIsInterruption();
    void keepsPermissionBits();
    void followsPlayerLinks_data();
    void followsPlayerLinks();
    void writesThroughDanglingLinksInside_data();
    void writesThroughDanglingLinksInside();
    void neverWritesThroughPlantedTemporaryLink();
    void sameNameTwiceInFlight();
    void shutDownRightAfterArrivalLeavesNoTemporary();
    void checksExpectedContent_data();
    void checksExpectedContent();
    void namesWhyTemporaryFileCannotBeMade_data();
    void namesWhyTemporaryFileCannotBeMade();
    void namesWhyDataCannotBeWritten();
    void stopsWhenRecordCannotBeMade_data();
    void stopsWhenRecordCannotBeMade();
    void replacesOwnProgramOnlyWithOneForThisMachine_data();
    void replacesOwnProgramOnlyWithOneForThisMachine();

private:
    void serve(const ByteList &names);
    QList<FileToInstall> plan(const ByteList &names, int version = 1);
    void startEngine(UpdateEngine &engine, const QList<FileToInstall> &files);
};

// Gives each name an ordinary, complete answer. Tests that need a slow, stalled or missing file
// call setRoute for that name afterwards, so this has to come first.
void UpdateEngineTest::serve(const ByteList &names)
{
    for (const QByteArray &name : names)
        m_server.setFile(fileRoute(name), bodyOf(name));
}

// Builds entries that announce no content: -1 and the empty value stand where
// checksExpectedContent puts a size and a SHA-256. The order of the names is the order in which
// the tests expect the commits.
QList<FileToInstall> UpdateEngineTest::plan(const ByteList &names, int version)
{
    QList<FileToInstall> files;
    for (const QByteArray &name : names)
        files.append({ name, version, -1, {} });
    return files;
}

// Sets the address and the record before start(). The record's name is relative, so it lands in
// the current directory, which is the game directory while a GameDirectory exists. Tests connect
// their slots and spies before calling this, so that no signal is missed.
void UpdateEngineTest::startEngine(UpdateEngine &engine, const QList<FileToInstall> &files)
{
    engine.setFilesUrl(m_server.baseUrl() + QString::fromLatin1(filesRoute));
    engine.setInstallRecord(QStringLiteral("maj.conf"), {}, {});
    engine.start(files);
}

void UpdateEngineTest::commitsInOrderWhileFetchingAhead()
{
    GameDirectory game;
    const ByteList names { "lent", "b", "c", "d" };
    serve(names);
    TestHttpServer::Route slow;
    // 20000 bytes in pieces of 2000, one every 30 ms, make ten pieces and roughly 300 ms: enough
    // for the three small files to arrive first.
    slow.body = QByteArray(20000, 'l');
    slow.fault = Fault::Trickle;
    slow.trickleChunk = 2000;
    slow.trickleIntervalMs = 30;
    m_server.setRoute(fileRoute("lent"), slow);

    UpdateEngine engine(&m_session);
    QList<int> ended;
    // A QVERIFY that fails in here leaves only the lambda. The test function runs on, but the
    // failure is still recorded against the test.
    connect(&engine, &UpdateEngine::fileEnded, this, [&](int index, bool failed) {
        QVERIFY(!failed);
        ended.append(index);
        // In place and on record, and nothing after it.
        QVERIFY(game.exists(QString::fromLatin1(names.at(index))));
        // At index 1, for example, "c" and "d" must still be absent although their bytes may have
        // arrived long ago: a file fetched ahead may not appear under its final name before its
        // turn.
        for (int later = index + 1; later < names.size(); ++later)
            QVERIFY(!game.exists(QString::fromLatin1(names.at(later))));
    });
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    startEngine(engine, plan(names));

    // The files after the slow one are asked for, and arrive, while it is on its way.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.hits(fileRoute("d")), 1, 5000);
    // "d" has been requested and yet no file has ended, not even "lent". This shows that fetching
    // ahead really happened; without it the order checked below would also hold for an engine that
    // fetches one file at a time.
    QVERIFY(ended.isEmpty());
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Finished);
    QCOMPARE(ended, (QList<int> { 0, 1, 2, 3 }));
    // The record has one line per file, an asterisk, the name and the version, in commit order,
    // and ends with a dollar sign without a newline.
    QCOMPARE(game.read(QStringLiteral("maj.conf")), QByteArray("* lent 1\n* b 1\n* c 1\n* d 1\n$"));
    QCOMPARE(game.read(QStringLiteral("lent")), slow.body);
    // The exact list also proves that no temporary file is left. configuration.conf belongs to the
    // game directory from the start, not to the update.
    QCOMPARE(game.files(), (QStringList { "b", "c", "configuration.conf", "d", "lent", "maj.conf" }));
}

void UpdateEngineTest::stopsAtFirstFailureInOrder_data()
{
    // An index into the five names f0 to f4 of the test.
    QTest::addColumn<int>("failing");
    QTest::addColumn<bool>("earlierIsSlow"); // the failure arrives before the files before it

    QTest::newRow("first") << 0 << false;
    QTest::newRow("middle") << 2 << false;
    // f0 trickles while the 404 for f2 comes back at once. The engine must hold the failure back
    // until f0 and f1 are committed, so the result is the same as in the row above.
    QTest::newRow("middle, seen before the files before it") << 2 << true;
    QTest::newRow("last") << 4 << false;
}

void UpdateEngineTest::stopsAtFirstFailureInOrder()
{
    QFETCH(int, failing);
    QFETCH(bool, earlierIsSlow);

    GameDirectory game;
    const ByteList names { "f0", "f1", "f2", "f3", "f4" };
    serve(names);
    TestHttpServer::Route missing;
    missing.status = 404;
    missing.fault = Fault::Status;
    missing.body = "absent";
    m_server.setRoute(fileRoute(names.at(failing)), missing);
    if (earlierIsSlow) {
        TestHttpServer::Route slow;
        // Six pieces of 1000 bytes, 40 ms apart, delay f0 by about 240 ms, during which the answer
        // for the failing file can arrive.
        slow.body = QByteArray(6000, 's');
        slow.fault = Fault::Trickle;
        slow.trickleChunk = 1000;
        slow.trickleIntervalMs = 40;
        m_server.setRoute(fileRoute(names.at(0)), slow);
    }

    UpdateEngine engine(&m_session);
    QList<QPair<int, bool>> ended;
    QByteArray recordWhenStopped; // what the error box would be shown over
    // The record is read inside the slot, not after finished, because it must already name the
    // earlier files at the moment the failure is announced.
    connect(&engine, &UpdateEngine::fileEnded, this, [&](int index, bool failed) {
        ended.append({ index, failed });
        if (failed)
            recordWhenStopped = game.read(QStringLiteral("maj.conf"));
    });
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    startEngine(engine, plan(names));
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Failed);
    QCOMPARE(engine.failure(), HttpTransfer::Error::HttpStatus);

    // With failing at 2, the loop expects the ends (0, false) and (1, false), the record lines for
    // f0 and f1, and both files in place. The end (2, true) follows, and nothing for f3 or f4.
    QList<QPair<int, bool>> expectedEnds;
    QByteArray record;
    QStringList files { "configuration.conf" };
    for (int i = 0; i < failing; ++i) {
        expectedEnds.append({ i, false });
        record += "* " + names.at(i) + " 1\n";
        files.append(QString::fromLatin1(names.at(i)));
    }
    expectedEnds.append({ failing, true });
    QCOMPARE(ended, expectedEnds);
    // When the very first file fails, nothing has been committed, so maj.conf is expected not to
    // exist at all rather than to be empty.
    if (failing > 0) {
        files.append(QStringLiteral("maj.conf"));
        QCOMPARE(recordWhenStopped, record + '$');
    }
    files.sort();
    // Nothing after the failure is in place, and no temporary file is left, also once the
    // transfers that were ahead could have gone on.
    QVERIFY(laterTransferEnds());
    QCOMPARE(game.files(), files);
}

void UpdateEngineTest::abortIsInterruption()
{
    GameDirectory game;
    TestHttpServer::Route stall;
    stall.body = QByteArray(50000, 'x');
    stall.fault = Fault::Stall;
    m_server.setRoute(fileRoute("un"), stall);
    UpdateEngine engine(&m_session);
    QSignalSpy progress(&engine, &UpdateEngine::progress);
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    startEngine(engine, plan({ "un" }));
    // The stalled body cannot complete, so the first progress signal marks a moment when the
    // transfer is certainly under way and abort() has something to interrupt.
    QVERIFY(progress.wait(5000));
    // Makes sure there is a temporary file to clean up; otherwise the last check of this test
    // would pass without proving anything.
    QVERIFY(game.exists(TemporaryName::forTarget(QStringLiteral("un"))));
    engine.abort();
    QVERIFY(finished.wait(5000));
    // An abort has an outcome of its own, distinct from Failed, although failure() also gives a
    // reason for it.
    QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Interrupted);
    QCOMPARE(engine.failure(), HttpTransfer::Error::Aborted);
    QCOMPARE(game.files(), QStringList { "configuration.conf" });
}

void UpdateEngineTest::keepsPermissionBits()
{
    GameDirectory game;
    game.write(QStringLiteral("jeu.bin"), "ancien");
    // The modes are set explicitly because those of a newly written file depend on the umask. 0750
    // and 0600 are chosen to differ from the usual 0644, so a replacement that simply took default
    // permissions would be noticed.
    QVERIFY(::chmod("jeu.bin", 0750) == 0);
    game.write(QStringLiteral("prive.txt"), "ancien");
    QVERIFY(::chmod("prive.txt", 0600) == 0);
    serve({ "jeu.bin", "prive.txt", "nouveau.txt" });

    UpdateEngine engine(&m_session);
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    startEngine(engine, plan({ "jeu.bin", "prive.txt", "nouveau.txt" }));
    QVERIFY(finished.wait(5000));
    QCOMPARE(game.read(QStringLiteral("jeu.bin")), bodyOf("jeu.bin"));
    QCOMPARE(modeOf(QStringLiteral("jeu.bin")), mode_t(0750));
    QCOMPARE(modeOf(QStringLiteral("prive.txt")), mode_t(0600));
    // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
    // umask of 022, a new file is expected to have 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    QCOMPARE(modeOf(QStringLiteral("nouveau.txt")), mode_t(0666 & ~mask));
}

void UpdateEngineTest::followsPlayerLinks_data()
{
    QTest::addColumn<bool>("directoryLink");
    QTest::newRow("link to a file") << false;
    QTest::newRow("link to a directory") << true;
}

// A player may keep a large file elsewhere behind a link: the update replaces what the link
// leads to and leaves the link as it is.
void UpdateEngineTest::followsPlayerLinks()
{
    QFETCH(bool, directoryLink);

    GameDirectory game;
    // The target lies outside the game directory, so the engine has to leave that directory to
    // replace it. This is accepted because the file exists already.
    const QString elsewhere = game.outside() + QStringLiteral("/ailleurs");
    QVERIFY(QDir().mkpath(elsewhere));
    QFile old(elsewhere + QStringLiteral("/gros.pak"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("ancien");
    old.close();
    // 0640 is set on the target, since it is the target's mode, not the link's, that the
    // replacement must carry over.
    QVERIFY(::chmod(QFile::encodeName(old.fileName()).constData(), 0640) == 0);

    // In one case the link is the file's own name, in the other it is a directory on the way to
    // it. Both requested names lead to the same file elsewhere.
    QByteArray name;
    if (directoryLink) {
        QVERIFY(QFile::link(elsewhere, QStringLiteral("Data")));
        name = "Data/gros.pak";
    } else {
        QVERIFY(QFile::link(old.fileName(), QStringLiteral("gros.pak")));
        name = "gros.pak";
    }
    serve({ name });
    UpdateEngine engine(&m_session);
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    startEngine(engine, plan({ name }));
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Finished);

    // Renaming a new file onto the link's own name would have turned the link into a regular file.
    QVERIFY(QFileInfo(QString::fromLatin1(directoryLink ? "Data" : "gros.pak")).isSymLink());
    QFile replaced(old.fileName());
    QVERIFY(replaced.open(QIODevice::ReadOnly));
    QCOMPARE(replaced.readAll(), bodyOf(name));
    QCOMPARE(modeOf(old.fileName()), mode_t(0640));
    // Hidden entries are listed too, so a temporary file left beside the target would show even if
    // its name began with a dot.
    QCOMPARE(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden), QStringList { "gros.pak" });
}

void UpdateEngineTest::writesThroughDanglingLinksInside_data()
{
    // In the texts, @jeu@ stands for the game directory and @dehors@ for the directory outside it.
    QTest::addColumn<QString>("link"); // what the player's link gros.pak holds
    // The relay stands in Data, so relative text in it is resolved from Data, not from the game
    // directory: "nouveau.pak" there means Data/nouveau.pak.
    QTest::addColumn<QString>("relay"); // what a second link, Data/relais, holds, when there is one
    QTest::addColumn<QString>("replaced"); // the file that gets the bytes; empty: the update fails

    QTest::newRow("file inside") << "Data/vrai.pak" << QString() << "@jeu@/Data/vrai.pak";
    QTest::newRow("file outside") << "@dehors@/vrai.pak" << QString() << "@dehors@/vrai.pak";
    QTest::newRow("no file yet inside") << "Data/nouveau.pak" << QString() << "@jeu@/Data/nouveau.pak";
    QTest::newRow("no file yet inside, absolute") << "@jeu@/Data/nouveau.pak" << QString() << "@jeu@/Data/nouveau.pak";
    // The path leaves the game directory and comes back into it, the directory itself being called
    // jeu. What counts is where the path ends, not whether it contains "..".
    QTest::newRow("no file yet inside, out and back") << "../jeu/nouveau.pak" << QString() << "@jeu@/nouveau.pak";
    QTest::newRow("no file yet inside, through a second link") << "Data/relais"
                                                               << "nouveau.pak"
                                                               << "@jeu@/Data/nouveau.pak";
    QTest::newRow("no file yet inside, through a second absolute link") << "Data/relais"
                                                                        << "@jeu@/nouveau.pak"
                                                                        << "@jeu@/nouveau.pak";
    QTest::newRow("no file yet outside") << "@dehors@/nouveau.pak" << QString() << QString();
    // One more ".." makes the path end in another jeu, one level higher, which is not the game
    // directory despite the same name.
    QTest::newRow("no file yet outside, out and back a level too far")
        << "../../jeu/nouveau.pak" << QString() << QString();
    QTest::newRow("no file yet outside, through a second link") << "Data/relais"
                                                                << "@dehors@/nouveau.pak" << QString();
    // The text of the first link looks as if it stayed within Data; only resolving the relay shows
    // that the directory is outside. A check on the link's text alone would let this through.
    QTest::newRow("no file yet outside, through a directory link") << "Data/relais/nouveau.pak"
                                                                   << "@dehors@" << QString();
    QTest::newRow("no directory for it") << "Absent/nouveau.pak" << QString() << QString();
    // The trailing slash asks for a directory, so no regular file can be created under this name.
    QTest::newRow("no file yet, a directory's name") << "Nouveau/" << QString() << QString();
    // gros.pak leads to Data/relais, which leads back to gros.pak. Following them must end in a
    // failure, not go on for ever.
    QTest::newRow("links in a loop") << "Data/relais"
                                     << "../gros.pak" << QString();
}

// A player's link that leads to no file yet is written through as a write in place would, but
// only into the game directory: outside it, only a file that is there already is replaced.
void UpdateEngineTest::writesThroughDanglingLinksInside()
{
    QFETCH(QString, link);
    QFETCH(QString, relay);
    QFETCH(QString, replaced);

    GameDirectory game;
    // The text is taken by value because replace() changes it in place. The same substitution is
    // used to make the links and to state what is expected of them.
    const auto place = [&](QString text) {
        return text.replace(QLatin1String("@jeu@"), game.path()).replace(QLatin1String("@dehors@"), game.outside());
    };
    // Reads the text a link holds without following it, which also works for dangling links and
    // loops. readlink adds no terminating zero, hence the explicit length. If the path is no
    // longer a link, the empty string returned differs from the expected text.
    const auto linkText = [](const QString &path) {
        char text[PATH_MAX];
        const ssize_t length = ::readlink(QFile::encodeName(path).constData(), text, sizeof text);
        return length < 0 ? QString() : QFile::decodeName(QByteArray(text, length));
    };
    QVERIFY(QDir().mkdir(QStringLiteral("Data")));
    game.write(QStringLiteral("Data/vrai.pak"), "ancien");
    QFile outsideFile(game.outside() + QStringLiteral("/vrai.pak"));
    QVERIFY(outsideFile.open(QIODevice::WriteOnly));
    outsideFile.close();
    // symlink() stores the text exactly as given and does not require the target to exist, which
    // the dangling and looping rows need.
    QVERIFY(::symlink(QFile::encodeName(place(link)).constData(), "gros.pak") == 0);
    if (!relay.isEmpty())
        QVERIFY(::symlink(QFile::encodeName(place(relay)).constData(), "Data/relais") == 0);
    // Taken after vrai.pak has been made outside, so any difference later comes from the update.
    const QStringList outsideBefore = game.outsideEntries();
    serve({ "gros.pak" });

    UpdateEngine engine(&m_session);
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    startEngine(engine, plan({ "gros.pak" }));
    // wait() waits for a new emission, so finished has to be emitted after start() has returned,
    // even when the link is refused before any request.
    QVERIFY(finished.wait(5000));

    // The links stay as they were, and no temporary file is left.
    QCOMPARE(linkText(QStringLiteral("gros.pak")), place(link));
    if (!relay.isEmpty())
        QCOMPARE(linkText(QStringLiteral("Data/relais")), place(relay));
    for (const QString &file : game.files())
        QVERIFY2(!QFileInfo(file).fileName().startsWith(TemporaryName::prefix), qPrintable(file));
    if (replaced.isEmpty()) {
        QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Failed);
        QCOMPARE(engine.failure(), HttpTransfer::Error::LocalOpen);
        QVERIFY2(engine.failureString().contains(QLatin1String("cannot follow the link gros.pak")),
            qPrintable(engine.failureString()));
        QCOMPARE(game.outsideEntries(), outsideBefore);
        QCOMPARE(game.read(QStringLiteral("Data/vrai.pak")), QByteArray("ancien"));
        // The link is judged before the server is asked, so a refused file costs no download.
        QCOMPARE(m_server.hits(fileRoute("gros.pak")), 0);
    } else {
        QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Finished);
        QFile target(place(replaced));
        QVERIFY(target.open(QIODevice::ReadOnly));
        QCOMPARE(target.readAll(), bodyOf("gros.pak"));
        QCOMPARE(game.read(QStringLiteral("maj.conf")), QByteArray("* gros.pak 1\n$"));
    }
}

void UpdateEngineTest::neverWritesThroughPlantedTemporaryLink()
{
    GameDirectory game;
    const QString victim = game.outside() + QStringLiteral("/victime.txt");
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("intact");
    file.close();
    // The link stands exactly where the engine will make its temporary file. Opening that name in
    // the ordinary way would follow the link and overwrite the victim.
    QVERIFY(QFile::link(victim, TemporaryName::forTarget(QStringLiteral("un"))));
    serve({ "un" });

    UpdateEngine engine(&m_session);
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    startEngine(engine, plan({ "un" }));
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Finished);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("intact"));
    QCOMPARE(game.read(QStringLiteral("un")), bodyOf("un"));
    // The planted link is gone from the temporary name, and "un" has been installed normally: the
    // obstacle is removed, not treated as a failure.
    QCOMPARE(game.files(), (QStringList { "configuration.conf", "maj.conf", "un" }));
}

void UpdateEngineTest::sameNameTwiceInFlight()
{
    GameDirectory game;
    serve({ "double", "autre" });
    UpdateEngine engine(&m_session);
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    // Both transfers of "double" may be under way at once, and they have the same target and so
    // the same name for a temporary file. Neither may spoil or remove the other's bytes.
    startEngine(engine, plan({ "double", "autre", "double" }));
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Finished);
    QCOMPARE(game.read(QStringLiteral("double")), bodyOf("double"));
    // The second commit of "double" adds no second line: the record names each file once, here
    // still in the place of its first commit.
    QCOMPARE(game.read(QStringLiteral("maj.conf")), QByteArray("* double 1\n* autre 1\n$"));
    QCOMPARE(game.files(), (QStringList { "autre", "configuration.conf", "double", "maj.conf" }));
}

// The window may close between the last byte of a file and the handling of its end.
void UpdateEngineTest::shutDownRightAfterArrivalLeavesNoTemporary()
{
    GameDirectory game;
    TestHttpServer::Route stall;
    stall.body = QByteArray(50000, 'x');
    stall.fault = Fault::Stall;
    // "a" can complete while "b" stalls, so the engine still has a transfer open when it is
    // destroyed.
    m_server.setFile(fileRoute("a"), QByteArray(30000, 'a'));
    m_server.setRoute(fileRoute("b"), stall);
    auto engine = std::make_unique<UpdateEngine>(&m_session);
    // The engine is destroyed inside its own signal, before it can handle the end of "a". reset()
    // clears the pointer before it deletes the object, so testing engine also prevents a second
    // deletion should progress be emitted during destruction.
    connect(engine.get(), &UpdateEngine::progress, this, [&](qint64 received, qint64 total) {
        if (received == total && engine)
            engine.reset();
    });
    startEngine(*engine, plan({ "a", "b" }));
    QTRY_VERIFY_WITH_TIMEOUT(!engine, 5000);
    // Lets the event loop run on, so that anything left over from the destroyed engine's transfers
    // has a chance to show itself. Whether "a" was installed is left open; only leftovers and "b"
    // are checked.
    QVERIFY(laterTransferEnds());
    for (const QString &file : game.files())
        QVERIFY2(!file.endsWith(QStringLiteral(".part")), qPrintable(file));
    QVERIFY(!game.exists(QStringLiteral("b")));
}

void UpdateEngineTest::checksExpectedContent_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("the announced bytes") << bodyOf("un") << true;
    // The body contains a single c, so this becomes "Contenu de un\n": still 14 bytes, which only
    // the hash can tell apart. The next two rows have 15 and 13 bytes.
    QTest::newRow("one byte changed") << QByteArray(bodyOf("un")).replace('c', 'C') << false;
    QTest::newRow("one byte more") << bodyOf("un") + 'x' << false;
    QTest::newRow("one byte less") << bodyOf("un").chopped(1) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void UpdateEngineTest::checksExpectedContent()
{
    QFETCH(QByteArray, served);
    QFETCH(bool, accepted);

    GameDirectory game;
    game.write(QStringLiteral("un"), "ancien");
    m_server.setFile(fileRoute("un"), served);
    const QByteArray expected = bodyOf("un");
    // Unlike plan(), this announces both the size and the SHA-256 of the right bytes, whatever the
    // server then sends.
    QList<FileToInstall> files { { "un", 2, expected.size(), sha256Of(expected) } };
    UpdateEngine engine(&m_session);
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    startEngine(engine, files);
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.first().first().value<Outcome>(), accepted ? Outcome::Finished : Outcome::Failed);
    // The old file must survive a refusal, so the content has to be checked before the rename, not
    // after it.
    QCOMPARE(game.read(QStringLiteral("un")), accepted ? expected : QByteArray("ancien"));
    QCOMPARE(game.exists(QStringLiteral("maj.conf")), accepted);
    if (!accepted)
        QCOMPARE(engine.failure(), HttpTransfer::Error::Content);
}

void UpdateEngineTest::namesWhyTemporaryFileCannotBeMade_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("readOnlyDirectory"); // else a regular file stands where the directory should
    QTest::addColumn<int>("reason");

    QTest::newRow("directory is a file") << QByteArray("Data/x.pak") << false << ENOTDIR;
    // Creating an entry needs write permission on the directory, which the test takes away,
    // leaving the owner read and search.
    QTest::newRow("directory without write permission") << QByteArray("Lecture/x.pak") << true << EACCES;
}

// The player is told which file could not be made and why, not only that one could not.
void UpdateEngineTest::namesWhyTemporaryFileCannotBeMade()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, readOnlyDirectory);
    QFETCH(int, reason);

    GameDirectory game;
    const QString directory = QString::fromLatin1(name.left(name.indexOf('/')));
    if (readOnlyDirectory) {
        QVERIFY(QDir().mkdir(directory));
        QVERIFY(QFile::setPermissions(directory, QFile::ReadOwner | QFile::ExeOwner));
    } else {
        game.write(directory, "un fichier");
    }
    serve({ name });

    UpdateEngine engine(&m_session);
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    // The temporary file is made when the transfer starts.
    std::optional<NoPermissionOverride> permissionsBind;
    // Permission bits do not bind a privileged user such as root, for whom the file would simply
    // be created. The override is needed only while the engine starts; the test is skipped where
    // it cannot take effect.
    if (readOnlyDirectory) {
        permissionsBind.emplace();
        if (!permissionsBind->isActive())
            QSKIP("permission bits cannot be made to bind for this user");
    }
    startEngine(engine, plan({ name }));
    permissionsBind.reset();
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Failed);
    QCOMPARE(engine.failure(), HttpTransfer::Error::LocalOpen);
    const QString message = engine.failureString();
    QVERIFY2(message.contains(QString::fromLatin1(name)), qPrintable(message));
    QVERIFY2(message.contains(TemporaryName::forTarget(QString::fromLatin1(name))), qPrintable(message));
    QVERIFY2(message.contains(QString::fromLocal8Bit(std::strerror(reason))), qPrintable(message));
    // The local obstacle is found before the request is sent.
    QCOMPARE(m_server.hits(fileRoute(name)), 0);
}

// A disk that fills up while the file arrives: told with the system's reason, never as "Unknown
// error" (a write that takes part of the bytes sets no reason of its own).
void UpdateEngineTest::namesWhyDataCannotBeWritten()
{
    GameDirectory game;
    const QByteArray name = "grand.pak";
    // 1 << 20 is 1048576 bytes, more than ten times the limit of 100000 set below, so the limit is
    // met in the middle of the transfer.
    m_server.setFile(fileRoute(name), QByteArray(1 << 20, 'g'));
    UpdateEngine engine(&m_session);
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    {
        // The limit stands in for a full disk and gives EFBIG instead of ENOSPC. It covers the
        // whole transfer and is lifted at the end of the block, before the results are examined.
        const FileSizeLimit fullDisk(100000);
        QVERIFY(fullDisk.isActive());
        startEngine(engine, plan({ name }));
        QVERIFY(finished.wait(10000));
    }
    QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Failed);
    QCOMPARE(engine.failure(), HttpTransfer::Error::LocalWrite);
    const QString message = engine.failureString();
    QVERIFY2(message.endsWith(QString::fromLocal8Bit(std::strerror(EFBIG))), qPrintable(message));
    QVERIFY(!game.exists(QString::fromLatin1(name)));
}

enum class RecordObstacle {
    UnflushableDirectory, // the file's directory cannot be opened to flush it
    DirectoryAtRecord, // a directory stands at maj.conf's name
};
// Lets the enum be stored in a QVariant, as the columns of a test's data table require.
Q_DECLARE_METATYPE(RecordObstacle)

void UpdateEngineTest::stopsWhenRecordCannotBeMade_data()
{
    QTest::addColumn<RecordObstacle>("obstacle");
    QTest::addColumn<bool>("filesRemain"); // a later file still on its way: a paced write fails

    QTest::newRow("flush fails, files remain") << RecordObstacle::UnflushableDirectory << true;
    QTest::newRow("flush fails at the end") << RecordObstacle::UnflushableDirectory << false;
    QTest::newRow("record cannot be replaced, files remain") << RecordObstacle::DirectoryAtRecord << true;
    QTest::newRow("record cannot be replaced at the end") << RecordObstacle::DirectoryAtRecord << false;
}

// A file whose bytes cannot be made durable, or that cannot be recorded, is not installed: the
// record does not name it and the update stops as failed, not as finished.
void UpdateEngineTest::stopsWhenRecordCannotBeMade()
{
    QFETCH(RecordObstacle, obstacle);
    QFETCH(bool, filesRemain);

    GameDirectory game;
    QByteArray name = "un";
    std::optional<NoPermissionOverride> permissionsBind;
    if (obstacle == RecordObstacle::UnflushableDirectory) {
        // Files can be made and renamed in it, but it cannot be opened for the flush.
        QVERIFY(QDir().mkdir(QStringLiteral("Data")));
        // 0300 gives the owner write and search but not read. Making and renaming files needs the
        // first two; opening the directory itself, as a flush must, needs read.
        QVERIFY(::chmod("Data", 0300) == 0);
        name = "Data/x";
        // For the engine's threads too, the record's included: they are started meanwhile.
        permissionsBind.emplace();
        if (!permissionsBind->isActive())
            QSKIP("permission bits cannot be made to bind for this user");
    } else {
        // A regular file cannot be renamed onto a directory, so the record can be prepared but not
        // put in place.
        QVERIFY(QDir().mkdir(QStringLiteral("maj.conf")));
    }
    serve({ name });
    ByteList names { name };
    // With "suite" stalled, the update cannot reach its end by itself, so the failure has to come
    // from a record written along the way. Without it, the failure comes from the last write.
    if (filesRemain) {
        TestHttpServer::Route stall;
        stall.body = QByteArray(50000, 's');
        stall.fault = Fault::Stall;
        m_server.setRoute(fileRoute("suite"), stall);
        names.append("suite");
    }

    auto engine = std::make_unique<UpdateEngine>(&m_session);
    QList<QPair<int, bool>> ended;
    connect(engine.get(), &UpdateEngine::fileEnded, this, [&](int index, bool failed) {
        ended.append({ index, failed });
    });
    QSignalSpy finished(engine.get(), &UpdateEngine::finished);
    startEngine(*engine, plan(names));
    QVERIFY(finished.wait(10000));
    // Nothing follows, also once the engine is gone and its last record written.
    QVERIFY(laterTransferEnds());
    // Both are copied out before the engine is destroyed, since the checks come after that.
    const HttpTransfer::Error failure = engine->failure();
    const QString reason = engine->failureString();
    engine.reset();
    permissionsBind.reset();
    // Reading the directory is needed again for listing the files below and for removing them
    // afterwards.
    if (obstacle == RecordObstacle::UnflushableDirectory)
        QVERIFY(::chmod("Data", 0700) == 0);

    // Counted only now, so that a second finished during the wait or the destruction would be
    // noticed.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().value<Outcome>(), Outcome::Failed);
    // The file itself ended well, since it was put in place before the record failed. The failure
    // is reported at index 1, which is "suite" when files remain and one past the end of the list
    // when there is only one file.
    QCOMPARE(ended, (QList<QPair<int, bool>> { { 0, false }, { 1, true } }));
    QCOMPARE(failure, HttpTransfer::Error::LocalWrite);
    if (obstacle == RecordObstacle::UnflushableDirectory) {
        QVERIFY2(reason.contains(QLatin1String("flush")) && reason.contains(QLatin1String("Data/"))
                && reason.contains(QString::fromLocal8Bit(std::strerror(EACCES))),
            qPrintable(reason));
        QVERIFY(!game.exists(QStringLiteral("maj.conf")));
    } else {
        QVERIFY2(reason.contains(QLatin1String("maj.conf")), qPrintable(reason));
        QVERIFY(QFileInfo(QStringLiteral("maj.conf")).isDir());
    }
    // The file put in place stays, unrecorded, and nothing else is left.
    QCOMPARE(game.read(QString::fromLatin1(name)), bodyOf(name));
    QStringList files { "configuration.conf", QString::fromLatin1(name) };
    // Uppercase sorts before lowercase, so Data/x comes before configuration.conf while "un" comes
    // after it.
    files.sort();
    QCOMPARE(game.files(), files);
}

void UpdateEngineTest::replacesOwnProgramOnlyWithOneForThisMachine_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<bool>("installed");

    // This test's own program: an executable for this machine like the launcher's.
    QFile self(QStringLiteral("/proc/self/exe"));
    QVERIFY(self.open(QIODevice::ReadOnly));
    const QByteArray program = self.readAll();
    QVERIFY(program.startsWith(ELFMAG));
    // Overwrites as many bytes as it is given in a copy of the program, so the length stays the
    // same and each row differs from a valid program in one header field only.
    const auto patched = [&](qsizetype offset, QByteArrayView bytes) {
        return QByteArray(program).replace(offset, bytes.size(), bytes.toByteArray());
    };
    // Gives the value's bytes in this machine's order, which is also the order used in the header
    // of a program that runs here.
    const auto half = [](Elf64_Half value) { return QByteArray(reinterpret_cast<const char *>(&value), sizeof value); };
    Elf64_Half machine;
    std::memcpy(&machine, program.constData() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
    // Differs from this machine's value on every platform: EM_X86_64 on AArch64, EM_AARCH64
    // anywhere else.
    const Elf64_Half otherMachine = machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    const char otherClass = program.at(EI_CLASS) == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
    const char otherOrder = program.at(EI_DATA) == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
    // As a server's error page or a misplaced text would come.
    const QByteArray text = "<html>Erreur 500</html> lanceur\n";

    for (const QByteArray name : { "launcher", "update-game" }) {
        const auto row = [&](const char *what, const QByteArray &served, bool installed) {
            QTest::addRow("%s, %s", name.constData(), what) << name << served << installed;
        };
        row("program for this machine", program, true);
        row("text", text, false);
        row("program for another machine", patched(offsetof(Elf64_Ehdr, e_machine), half(otherMachine)), false);
        row("program of the other class", patched(EI_CLASS, QByteArray(1, otherClass)), false);
        row("program of the other byte order", patched(EI_DATA, QByteArray(1, otherOrder)), false);
        // The machine, class and byte order are right, but a relocatable object cannot be started,
        // so the file type has to be checked as well.
        row("object file", patched(offsetof(Elf64_Ehdr, e_type), half(ET_REL)), false);
        // e_machine starts at offset 18, so 19 bytes remain and the field is cut in half. A check
        // that reads it must first make sure that the whole field is there.
        row("header cut short", program.left(offsetof(Elf64_Ehdr, e_machine) + 1), false);
        row("empty", QByteArray(), false);
    }
    // "./launcher" is the same file as "launcher", so the rule must be applied to the resolved
    // path. The two rows after it show the opposite limit: the same name in a subdirectory, or a
    // longer name, is not the launcher's program and may hold text.
    QTest::newRow("launcher through the current directory, text") << QByteArray("./launcher") << text << false;
    QTest::newRow("launcher in a directory, text") << QByteArray("Data/launcher") << text << true;
    QTest::newRow("launcher's settings, text") << QByteArray("launcher.conf") << text << true;
}

// An update that replaced the launcher's own program with bytes that cannot run would leave it
// unable ever to start again and repair itself.
void UpdateEngineTest::replacesOwnProgramOnlyWithOneForThisMachine()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, served);
    QFETCH(bool, installed);

    GameDirectory game;
    // For a name without a directory the path is ".", which exists already, so the same line
    // serves all rows.
    QVERIFY(QDir().mkpath(QFileInfo(QString::fromLatin1(name)).path()));
    const QByteArray old = "ancien programme\n";
    game.write(QString::fromLatin1(name), old);
    QVERIFY(::chmod(name.constData(), 0755) == 0);
    // Requested by its path with its dot segments resolved.
    m_server.setFile(fileRoute(QDir::cleanPath(QString::fromLatin1(name)).toLatin1()), served);

    UpdateEngine engine(&m_session);
    QSignalSpy finished(&engine, &UpdateEngine::finished);
    startEngine(engine, plan({ name }));
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.first().first().value<Outcome>(), installed ? Outcome::Finished : Outcome::Failed);
    QCOMPARE(game.read(QString::fromLatin1(name)), installed ? served : old);
    // Holds in both cases: a refused update leaves the old file's mode alone, and an accepted one
    // carries it over, without which the new program could not be started.
    QCOMPARE(modeOf(QString::fromLatin1(name)), mode_t(0755));
    QCOMPARE(game.exists(QStringLiteral("maj.conf")), installed);
    if (!installed) {
        QCOMPARE(engine.failure(), HttpTransfer::Error::Content);
        const QString reason = engine.failureString();
        QVERIFY2(reason.contains(QString::fromLatin1(name)) && reason.contains(QLatin1String("not an executable")),
            qPrintable(reason));
    }
    // No temporary file is left beside it.
    for (const QString &file : game.files())
        QVERIFY2(!QFileInfo(file).fileName().startsWith(TemporaryName::prefix), qPrintable(file));
}

// Provides the event loop that transfers and signals need, without requiring a display.
QTEST_GUILESS_MAIN(UpdateEngineTest)
#include "UpdateEngine_test.moc"
