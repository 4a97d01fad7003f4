// SPDX-License-Identifier: GPL-3.0-or-later
#include "GameDirectory.h"
#include "GameDirectoryLock.h"
#include "HttpTransfer.h"
#include "Launcher.h"
#include "LauncherFixture.h"
#include "MessageBoxCloser.h"
#include "NoPermissionOverride.h"
#include "Publication.h"
#include "TestHttpServer.h"

#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <memory>

using Fault = TestHttpServer::Fault;
using ByteList = QList<QByteArray>;

namespace {

// Compared character for character with the button's text, so the accents, the line break and the
// space after it must stay exactly as the window writes them.
const QString maintenance = QStringLiteral("Maintenance du système.\n Veuillez rééssayer dans quelques minutes.");

// The status defaults to 200, so a route with a transport fault (dropped, short or stalled body)
// needs only a fault and a body. Callers that use Fault::Status pass the code themselves.
TestHttpServer::Route faultRoute(Fault fault, const QByteArray &body, int status = 200)
{
    TestHttpServer::Route route;
    route.fault = fault;
    route.body = body;
    route.status = status;
    return route;
}

} // namespace

// The update check and the download sequence against a real HTTP server.
class LauncherUpdateTest : public LauncherWindowTest
{
    Q_OBJECT

private slots:
    void showsCheckOutcome_data();
    void showsCheckOutcome();
    void createsDirectoriesOfFilesToFetch_data();
    void createsDirectoriesOfFilesToFetch();
    void installsFilesInTurn();
    void recordsFilesInPlace();
    void firstInstallWithNothingToFetch();
    void waitsForAnotherUpdater();
    void refusesWithoutLock();
    void stopsOnFailureWhileFilesRemain_data();
    void stopsOnFailureWhileFilesRemain();
    void tellsInterruptedTransfer();
    void lastFileFailureStopsSequence();
    void missingDirectoryIsFailedTransfer();
    void movesBars_data();
    void movesBars();
    void completesUnsizedManifest();
    void fetchesNestedAndEncodedNames();
    void quittingMidTransferLeavesNoPartialFile();
    void quittingMidUpdateKeepsArrivedFilesOnRecord();

private:
    // Manifest and bodies come from the same list, so what is announced and what can be fetched
    // agree; a test that wants a fault replaces a single route afterwards. The leading :: is
    // needed because this member hides the free function of the same name.
    void serve(const QList<ServedFile> &files) { ::serve(m_server, manifestOf(files), files, {}, {}); }
};

// Each row gives what the server answers and what the directory holds beforehand, then the button
// texts, states and fetch list that must follow.
void LauncherUpdateTest::showsCheckOutcome_data()
{
    QTest::addColumn<Fault>("manifestFault");
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<bool>("localManifest");
    QTest::addColumn<QByteArray>("record"); // null: no maj.conf
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("updateEnabled");
    QTest::addColumn<bool>("playEnabled");
    QTest::addColumn<bool>("compactStyle");
    QTest::addColumn<ByteList>("toFetch");

    // An entry reads name, path, version, and $ closes the list: a is at version 1 and d/b at
    // version 2. Entries of the record in maj.conf carry no path, only name and version.
    const QByteArray manifest = "* a a 1\n* d/b d/ 2\n$";
    // The body would be a good manifest, but the connection closes without a response, so the
    // outcome must come from the transfer and not from the content.
    QTest::newRow("manifest transfer failed")
        << Fault::CloseWithoutResponse << manifest << true << QByteArray("$")
        << QStringLiteral("Mise à jour impossible") << false << true << false << ByteList {};
    QTest::newRow("maintenance: empty manifest") << Fault::None << QByteArray("") << true << QByteArray("$")
                                                 << maintenance << false << true << true << ByteList {};
    // A 500 answer that arrives whole counts as maintenance, unlike the broken connection of the
    // first row.
    QTest::newRow("maintenance: error page") << Fault::Status << QByteArray("<html>Erreur 500</html>") << true
                                             << QByteArray("$") << maintenance << false << true << true << ByteList {};
    // A lone $ names no file. Neither maj.txt nor maj.conf exists here, and still the maintenance
    // text wins over the install text and play stays enabled.
    QTest::newRow("maintenance even on first install") << Fault::None << QByteArray("$") << false << QByteArray()
                                                       << maintenance << false << true << true << ByteList {};
    // The record lists the files in the opposite order to the manifest, so versions have to be
    // matched by name and not by position.
    QTest::newRow("everything current") << Fault::None << manifest << true << QByteArray("* d/b 2\n* a 1\n$")
                                        << QStringLiteral("Aucune mise à jour trouvée") << false << true << false
                                        << ByteList {};
    // a is recorded at 1, as served; d/b is recorded at 5 while the manifest says 2. A version
    // that differs is enough to fetch the file, even when the served number is the lower one.
    QTest::newRow("update available") << Fault::None << manifest << true << QByteArray("* a 1\n* d/b 5\n$")
                                      << QStringLiteral("Mise à jour disponible.") << true << true << false
                                      << ByteList { "d/b" };
    // Without a record there is no version to compare with, so both files are listed, in manifest
    // order, although maj.txt exists.
    QTest::newRow("first install: no record")
        << Fault::None << manifest << true << QByteArray() << QStringLiteral("Télécharger et installer") << true
        << false << false << ByteList { "a", "d/b" };
    // The missing maj.txt alone makes this a first install, but the record still counts: a is
    // current at 1, which leaves only d/b to fetch.
    QTest::newRow("first install: no local manifest")
        << Fault::None << manifest << false << QByteArray("* a 1\n$") << QStringLiteral("Télécharger et installer")
        << true << false << false << ByteList { "d/b" };
    // The button stays enabled with an empty list, because the missing maj.txt decides on a first
    // install and not the number of files. firstInstallWithNothingToFetch presses the button in
    // this state.
    QTest::newRow("first install with everything current")
        << Fault::None << manifest << false << QByteArray("* a 1\n* d/b 2\n$")
        << QStringLiteral("Télécharger et installer") << true << false << false << ByteList {};
}

// The directory and the route have to be ready before checkedLauncher(), because building the
// window is what starts the check.
void LauncherUpdateTest::showsCheckOutcome()
{
    QFETCH(Fault, manifestFault);
    QFETCH(QByteArray, manifest);
    QFETCH(bool, localManifest);
    QFETCH(QByteArray, record);
    QFETCH(QString, text);
    QFETCH(bool, updateEnabled);
    QFETCH(bool, playEnabled);
    QFETCH(bool, compactStyle);
    QFETCH(ByteList, toFetch);

    GameDirectory game;
    // The word is no valid manifest and need not be: what matters before the check is that a
    // readable maj.txt is there.
    if (localManifest)
        game.write(QStringLiteral("maj.txt"), "old");
    // Tests for null, not for empty: QByteArray() stands for no file, while QByteArray("") would
    // write an empty record.
    if (!record.isNull())
        game.write(QStringLiteral("maj.conf"), record);
    m_server.setRoute(
        "/Fichiers_jeu/maj.txt", faultRoute(manifestFault, manifest, manifestFault == Fault::Status ? 500 : 200));

    auto launcher = checkedLauncher();
    QCOMPARE(launcher->boutonMiseAJour->text(), text);
    QCOMPARE(launcher->boutonMiseAJour->isEnabled(), updateEnabled);
    QCOMPARE(launcher->boutonJouer->isEnabled(), playEnabled);
    QCOMPARE(launcher->boutonJouer->text(), QStringLiteral("Jouer"));
    QCOMPARE(launcher->boutonMiseAJour->styleSheet(),
        compactStyle ? Launcher::styleCompact : Launcher::styleDemarrageMiseAJour);
    QCOMPARE(launcher->fichiersATelecharger, toFetch);
    // Shown as the check starts, and left shown whatever it found; the window itself is not shown.
    QVERIFY(!launcher->barreFichier->isHidden());
    QVERIFY(!launcher->barreTotale->isHidden());
    QCOMPARE(launcher->barreTotale->value(), 0);
    // The record is only read by the check.
    QCOMPARE(game.read(QStringLiteral("maj.conf")), record.isNull() ? QByteArray() : record);
}

// Each row holds the path field of a manifest entry and the directories that must exist after the
// check, parents first.
void LauncherUpdateTest::createsDirectoriesOfFilesToFetch_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QStringList>("directories");

    QTest::newRow("directory path") << QByteArray("Data/Maps/") << QStringList { "Data", "Data/Maps" };
    // What follows the last slash is a file name and is not made into a directory, so this row
    // expects the same result as the one above.
    QTest::newRow("file path") << QByteArray("Data/Maps/carte.map") << QStringList { "Data", "Data/Maps" };
    QTest::newRow("no slash") << QByteArray("carte.map") << QStringList {};
    // The empty segment between the two slashes is skipped: a//b/ gives a and a/b.
    QTest::newRow("double slash") << QByteArray("a//b/") << QStringList { "a", "a/b" };
    QTest::newRow("parent directory") << QByteArray("../dehors/") << QStringList {};
    // The path goes down into a, back up, and then one level above the game directory. It is
    // refused as a whole, so not even a is created.
    QTest::newRow("parent inside") << QByteArray("a/../../dehors/") << QStringList {};
    // Nothing may appear at the absolute place, nor may the path be taken as relative and give
    // tmp/dehors inside the game directory.
    QTest::newRow("absolute") << QByteArray("/tmp/dehors/") << QStringList {};
}

// The update button is not pressed: the directories are made by the check itself. The record is
// empty, so the single entry is to be fetched in each row and its path is looked at.
void LauncherUpdateTest::createsDirectoriesOfFilesToFetch()
{
    QFETCH(QByteArray, path);
    QFETCH(QStringList, directories);

    GameDirectory game;
    game.write(QStringLiteral("maj.txt"), "old");
    game.write(QStringLiteral("maj.conf"), "$");
    TestHttpServer::Route manifest;
    manifest.body = "* fichier " + path + " 1\n$";
    m_server.setRoute("/Fichiers_jeu/maj.txt", manifest);

    auto launcher = checkedLauncher();
    QCOMPARE(game.directories(), directories);
    // The listing of the game directory cannot show a dehors made beside it by the rows with "..",
    // so its surroundings are checked too; the next line does the same for the absolute row.
    QCOMPARE(game.outsideEntries(), QStringList());
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/dehors")));
}

void LauncherUpdateTest::installsFilesInTurn()
{
    GameDirectory game;
    // The middle body is far larger than its neighbours, which gives the third file a chance to
    // arrive first when it is asked for ahead. The order checked below must then come from the
    // engine and not from arrival.
    const QList<ServedFile> files { { "un.txt", "un.txt", 1, "premier" },
        { "Data/deux.bin", "Data/", 2, QByteArray(70000, 'b') }, { "trois.txt", "trois.txt", 3, "troisième" } };
    serve(files);
    auto launcher = checkedLauncher();
    QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("Télécharger et installer"));

    // Files are asked for ahead, but each is put in place and recorded only after the ones
    // before it; the window never shows a file as current after it was recorded.
    ByteList records;
    QList<int> indices;
    MessageBoxCloser boxes;
    // Has to run before the button is pressed, so that a box opened by the update is counted and
    // the expected count of 0 means something.
    boxes.start();
    // Takes a snapshot of the record at the moment each file ends. A failed QVERIFY in here
    // returns from the lambda only: the test is marked as failed but runs on.
    connect(&launcher->moteur, &UpdateEngine::fileEnded, this, [&](int index, bool failed) {
        QVERIFY(!failed);
        indices.append(index);
        records.append(game.read(QStringLiteral("maj.conf")));
        // The shown file may lag behind the one that has just ended, but must not have moved past
        // it.
        QVERIFY(launcher->indiceFichier <= index);
        QVERIFY(!launcher->boutonMiseAJour->isEnabled());
        QVERIFY(!launcher->boutonJouer->isEnabled());
        QCOMPARE(launcher->boutonMiseAJour->styleSheet(), Launcher::styleCompact);
    });
    pressUpdateAndWait(*launcher, boxes);

    QCOMPARE(boxes.count(), 0);
    QCOMPARE(indices, (QList<int> { 0, 1, 2 }));
    // The record is written in the background, paced: when file i is in place it names at most
    // the files up to i, in order.
    const ByteList prefixes { QByteArray(), "* un.txt 1\n$", "* un.txt 1\n* Data/deux.bin 2\n$",
        "* un.txt 1\n* Data/deux.bin 2\n* trois.txt 3\n$" };
    // The position in prefixes is the number of files on record: 0 when nothing is written yet, 2
    // after Data/deux.bin. When file 0 ends, 0 and 1 pass and 2 would be too early. A position of
    // -1 means a record that is no prefix, for instance one out of order.
    for (int i = 0; i < records.size(); ++i) {
        const qsizetype at = prefixes.indexOf(records.at(i));
        QVERIFY2(at >= 0 && at <= i + 1, records.at(i).constData());
    }
    // A file asked for ahead must not be requested a second time when its turn comes.
    for (const ServedFile &file : files)
        QCOMPARE(m_server.hits(fileRoute(file.name)), 1);

    QCOMPARE(launcher->barreTotale->value(), 100);
    QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("Mise à jour terminée."));
    QVERIFY(!launcher->boutonMiseAJour->isEnabled());
    QCOMPARE(launcher->boutonMiseAJour->styleSheet(), Launcher::styleDemarrageMiseAJour);
    QCOMPARE(launcher->boutonJouer->text(), QStringLiteral("Lancer le jeu !"));
    QVERIFY(launcher->boutonJouer->isEnabled());

    QCOMPARE(game.read(QStringLiteral("maj.conf")), QByteArray("* un.txt 1\n* Data/deux.bin 2\n* trois.txt 3\n$"));
    for (const ServedFile &file : files)
        QCOMPARE(game.read(QString::fromLatin1(file.name)), file.body);
    // The full listing also shows that no temporary file is left behind. maj.txt was not there at
    // the start: the check has saved it.
    QCOMPARE(game.files(),
        (QStringList { "Data/deux.bin", "configuration.conf", "maj.conf", "maj.txt", "trois.txt", "un.txt" }));
}

void LauncherUpdateTest::recordsFilesInPlace()
{
    GameDirectory game;
    game.write(QStringLiteral("maj.txt"), "old");
    // b stands here twice with different versions, and c is a file the manifest does not name.
    game.write(QStringLiteral("maj.conf"), "* a 1\n* b 7\n* c 3\n* b 8\n$");
    serve({ { "b", "b", 9, "bbb" }, { "a", "a", 1, "aaa" }, { "n", "n", 4, "nnn" } });
    auto launcher = checkedLauncher();
    QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("Mise à jour disponible."));
    // a is current at 1, b is at 9 on the server and at neither 7 nor 8 there, and n has no
    // record. The list follows the manifest's order; c is not in the manifest, so nothing is
    // fetched for it and its entry stays.
    QCOMPARE(launcher->fichiersATelecharger, (ByteList { "b", "n" }));
    MessageBoxCloser boxes;
    boxes.start();
    pressUpdateAndWait(*launcher, boxes);
    QCOMPARE(boxes.count(), 0);
    // Both records of b take the new version where they stand; n comes last.
    QCOMPARE(game.read(QStringLiteral("maj.conf")), QByteArray("* a 1\n* b 9\n* c 3\n* b 9\n* n 4\n$"));
}

void LauncherUpdateTest::firstInstallWithNothingToFetch()
{
    GameDirectory game;
    // The record makes a current, while the missing maj.txt still makes this a first install.
    game.write(QStringLiteral("maj.conf"), "* a 1\n$");
    serve({ { "a", "a", 1, "aaa" } });
    auto launcher = checkedLauncher();
    QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("Télécharger et installer"));
    // A marker value: a reset to 0 or a jump to 100 would both show, so the bar is proved
    // untouched further down.
    launcher->barreTotale->setValue(42);
    game.write(QStringLiteral("maj.conf"), "* a 1\n* gone 5\n$"); // rewritten from memory at the end

    // With no transfer to wait for, the sequence comes to its end inside click(), so the results
    // can be compared at once.
    launcher->boutonMiseAJour->click();
    QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("Aucune mise à jour."));
    QVERIFY(!launcher->boutonMiseAJour->isEnabled());
    QCOMPARE(launcher->boutonMiseAJour->styleSheet(), Launcher::styleCompact);
    QCOMPARE(launcher->boutonJouer->text(), QStringLiteral("Lancer le jeu !"));
    QVERIFY(!launcher->boutonJouer->isEnabled());
    QCOMPARE(launcher->barreTotale->value(), 42);
    QCOMPARE(game.read(QStringLiteral("maj.conf")), QByteArray("* a 1\n$"));
    QCOMPARE(m_server.hits(fileRoute("a")), 0);
}

void LauncherUpdateTest::waitsForAnotherUpdater()
{
    GameDirectory game;
    // The local manifest says version 1 and the server 2, so reading version 1 again later proves
    // that the check has not replaced the file.
    game.write(QStringLiteral("maj.txt"), "* a a 1\n$");
    game.write(QStringLiteral("maj.conf"), "* a 1\n$");
    serve({ { "a", "a", 2, "aaa" } });
    // update-game, say, is updating the directory.
    auto otherUpdater = std::make_unique<GameDirectoryLock>();
    // The holder lives in the test's own process, so the lock has to keep out a second object in
    // the same process too, not only another program.
    QCOMPARE(otherUpdater->tryAcquire(), GameDirectoryLock::Result::Acquired);

    // Built directly and not through checkedLauncher(), because the check does not run as long as
    // the lock is held.
    Launcher launcher;
    const QString waiting = QStringLiteral("Mise à jour en cours\ndans un autre programme…");
    QCOMPARE(launcher.boutonMiseAJour->text(), waiting);
    QVERIFY(!launcher.boutonMiseAJour->isEnabled());
    QVERIFY(!launcher.boutonJouer->isEnabled());
    // Nothing is asked or touched while the other program works: the window looks again and
    // again, and still waits.
    auto *lookAgain = launcher.findChild<QTimer *>(QStringLiteral("attenteVerrou"));
    QVERIFY(lookAgain);
    QSignalSpy looked(lookAgain, &QTimer::timeout);
    // Two timeouts are needed: one alone would not show that the timer goes on after an attempt
    // that failed.
    QTRY_VERIFY_WITH_TIMEOUT(looked.count() >= 2, 10000);
    QCOMPARE(launcher.boutonMiseAJour->text(), waiting);
    QCOMPARE(m_server.hits(manifestRoute), 0);
    QCOMPARE(game.read(QStringLiteral("maj.txt")), QByteArray("* a a 1\n$"));

    // It has finished: the window's own check follows, and it holds the directory in turn.
    otherUpdater.reset();
    QTRY_COMPARE_WITH_TIMEOUT(launcher.boutonMiseAJour->text(), QStringLiteral("Mise à jour disponible."), 10000);
    QVERIFY(launcher.boutonJouer->isEnabled());
    // The check is over by now and a new lock object is still turned away, so the window keeps the
    // lock beyond the check.
    QCOMPARE(GameDirectoryLock().tryAcquire(), GameDirectoryLock::Result::HeldElsewhere);
}

// A lock that cannot be taken (no lock on this file system, an unreadable directory) is no
// lock: nothing is asked or touched, as update-game refuses too, and the game stays playable.
void LauncherUpdateTest::refusesWithoutLock()
{
    GameDirectory game;
    game.write(QStringLiteral("maj.txt"), "* a a 1\n$");
    game.write(QStringLiteral("maj.conf"), "* a 1\n$");
    serve({ { "a", "a", 2, "aaa" } });
    // Searchable, not readable: the files open by name, the directory itself does not.
    QVERIFY(QFile::setPermissions(game.path(), QFile::WriteOwner | QFile::ExeOwner));
    std::unique_ptr<Launcher> launcher;
    {
        const NoPermissionOverride permissionsBind;
        // Permission bits do not bind a process with root's privileges. Without an active guard
        // the directory could be opened after all and the lock taken.
        QVERIFY(permissionsBind.isActive());
        QCOMPARE(GameDirectoryLock().tryAcquire(), GameDirectoryLock::Result::Failed);
        // The constructor tries the lock, so it has to run inside this scope; the pointer is
        // declared outside so that the window outlives the guard.
        launcher = std::make_unique<Launcher>();
    }
    QVERIFY(QFile::setPermissions(game.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("Dossier du jeu impossible à verrouiller."));
    QVERIFY(!launcher->boutonMiseAJour->isEnabled());
    QVERIFY(launcher->boutonJouer->isEnabled());
    QCOMPARE(m_server.hits(manifestRoute), 0);
    QCOMPARE(game.read(QStringLiteral("maj.txt")), QByteArray("* a a 1\n$"));
}

// Refusals by status and transfers that break under a status of 200 must all leave the window and
// the files in the same state.
void LauncherUpdateTest::stopsOnFailureWhileFilesRemain_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("status");

    QTest::newRow("404") << Fault::Status << 404;
    QTest::newRow("500") << Fault::Status << 500;
    QTest::newRow("connection reset mid-body") << Fault::DropMidBody << 200;
    QTest::newRow("body shorter than announced") << Fault::ShortBody << 200;
}

void LauncherUpdateTest::stopsOnFailureWhileFilesRemain()
{
    QFETCH(Fault, fault);
    QFETCH(int, status);

    GameDirectory game;
    game.write(QStringLiteral("maj.txt"), "old");
    game.write(QStringLiteral("maj.conf"), "* un 0\n* deux 0\n* trois 0\n$");
    // Old contents in all three files let the checks tell an installed file from a failed and an
    // untouched one.
    for (const char *name : { "un", "deux", "trois" })
        game.write(QString::fromLatin1(name), QByteArray("ancien ") + name);
    serve({ { "un", "un", 1, "nouveau un" }, { "deux", "deux", 1, QByteArray(50000, '2') },
        { "trois", "trois", 1, "nouveau trois" } });
    // Has to follow serve(), which has already given deux a good route; this one takes its place.
    m_server.setRoute(fileRoute("deux"), faultRoute(fault, QByteArray(50000, '2'), status));

    auto launcher = checkedLauncher();
    // Transient faults are tried again before the file fails: quickly here.
    launcher->session.setFirstRetryDelayMs(5);
    MessageBoxCloser boxes;
    boxes.start();
    launcher->boutonMiseAJour->click();
    // The long limit leaves room for the repeated attempts that come before the box.
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, 15000);
    QCOMPARE(boxes.titles(), QStringList { QStringLiteral("Erreur") });
    QCOMPARE(boxes.texts(), QStringList { QStringLiteral("Mise à jour impossible.") });

    QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("deux"));
    QVERIFY(!launcher->boutonMiseAJour->isEnabled());
    QVERIFY(!launcher->boutonJouer->isEnabled());
    // un was in place before deux failed, so it is recorded at 1. The other two keep 0, which
    // differs from the served version, so a later check would list just these two again.
    QCOMPARE(game.read(QStringLiteral("maj.conf")), QByteArray("* un 1\n* deux 0\n* trois 0\n$"));
    QCOMPARE(game.read(QStringLiteral("un")), QByteArray("nouveau un"));
    QCOMPARE(game.read(QStringLiteral("deux")), QByteArray("ancien deux"));
    QCOMPARE(game.read(QStringLiteral("trois")), QByteArray("ancien trois"));
    // No temporary file remains, neither from deux nor from trois if that was asked for ahead.
    QCOMPARE(game.files(), (QStringList { "configuration.conf", "deux", "maj.conf", "maj.txt", "trois", "un" }));
    QVERIFY(m_server.hits(fileRoute("trois")) <= 1); // perhaps asked for ahead, never put in place
}

void LauncherUpdateTest::tellsInterruptedTransfer()
{
    GameDirectory game;
    serve({ { "un", "un", 1, "1" }, { "deux", "deux", 1, "2" } });
    // The stalled body keeps the transfer open after its first bytes, so the abort below hits a
    // transfer that is under way.
    m_server.setRoute(fileRoute("un"), faultRoute(Fault::Stall, QByteArray(50000, '1')));
    auto launcher = checkedLauncher();
    MessageBoxCloser boxes;
    boxes.start();
    QSignalSpy progress(launcher->barreFichier, &QProgressBar::valueChanged);
    launcher->boutonMiseAJour->click();
    // The bar moves only once bytes have come in, so waiting for it makes sure that there is
    // something to interrupt.
    QVERIFY(progress.wait(10000));
    // An abort has a text of its own, different from the one for a transfer that the server lets
    // fail.
    launcher->http->abort();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, 10000);
    QCOMPARE(boxes.texts(), QStringList { QStringLiteral("Mise à jour intérrompue.") });
    QVERIFY(!game.exists(QStringLiteral("maj.conf"))); // nothing arrived, nothing recorded
    QVERIFY(!game.exists(QStringLiteral("un")));
    QVERIFY(!game.exists(Launcher::nomTemporaire(QStringLiteral("un"))));
}

// A failure of the last file is a failure like any other, never "Mise à jour terminée.".
void LauncherUpdateTest::lastFileFailureStopsSequence()
{
    GameDirectory game;
    serve({ { "un", "un", 1, "1" }, { "deux", "deux", 2, "2" } });
    m_server.setRoute(fileRoute("deux"), faultRoute(Fault::Status, "absent", 404));
    auto launcher = checkedLauncher();
    MessageBoxCloser boxes;
    boxes.start();
    launcher->boutonMiseAJour->click();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, 10000);
    QCOMPARE(boxes.texts(), QStringList { QStringLiteral("Mise à jour impossible.") });
    QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("deux"));
    QVERIFY(!launcher->boutonMiseAJour->isEnabled());
    QVERIFY(!launcher->boutonJouer->isEnabled());
    // The text becomes "Lancer le jeu !" when the sequence reaches its end; keeping "Jouer" shows
    // that a failure in last place does not count as that end.
    QCOMPARE(launcher->boutonJouer->text(), QStringLiteral("Jouer"));
    QCOMPARE(game.read(QStringLiteral("maj.conf")), QByteArray("* un 1\n$"));
    QVERIFY(!game.exists(QStringLiteral("deux")));
}

void LauncherUpdateTest::missingDirectoryIsFailedTransfer()
{
    GameDirectory game;
    // The path asks for no directory, so "absent/" does not exist when the file arrives.
    serve({ { "absent/un", "un", 1, "1" }, { "deux", "deux", 2, "2" } });
    auto launcher = checkedLauncher();
    MessageBoxCloser boxes;
    boxes.start();
    launcher->boutonMiseAJour->click();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, 10000);
    QCOMPARE(boxes.texts(), QStringList { QStringLiteral("Mise à jour impossible.") });
    // The request is not even sent: without its directory the local file cannot be created, and
    // the sequence stops at this first file.
    QCOMPARE(m_server.hits(fileRoute("absent/un")), 0);
    // A null QByteArray equals an empty one, so this comparison does not tell a missing record
    // from an empty one.
    QCOMPARE(game.read(QStringLiteral("maj.conf")), QByteArray(""));
}

// The overall value is the files done plus the share of the current one, divided by the number of
// files and cut to a whole percent. Half of the second file gives (1 + 0.5) / 4 = 37.5 %, shown as
// 37.
void LauncherUpdateTest::movesBars_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("fileBar");
    QTest::addColumn<int>("overallBar");

    // Four files, the second on its way (fichiersFaits 1); bars at 7 beforehand.
    QTest::newRow("half of 50 MB") << qint64(25000000) << qint64(50000000) << 50 << 37;
    // Both counts are beyond what a 32-bit int can hold, so the share has to be worked out in a
    // wider type: (1 + 0.75) / 4 = 43.75 %, shown as 43.
    QTest::newRow("beyond 2 GiB") << qint64(3000000000) << qint64(4000000000) << 75 << 43;
    // The finished file counts through its share alone, as fichiersFaits is still 1: (1 + 1) / 4 =
    // 50 %.
    QTest::newRow("whole file") << qint64(10) << qint64(10) << 100 << 50;
    // A total of 0 gives no share to work out, so both bars keep their 7 and no division by zero
    // takes place.
    QTest::newRow("no size announced") << qint64(12345) << qint64(0) << 7 << 7;
}

void LauncherUpdateTest::movesBars()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(int, fileBar);
    QFETCH(int, overallBar);

    GameDirectory game;
    QVERIFY(QDir().mkdir(QStringLiteral("maj.txt"))); // no check: the slots alone are driven
    Launcher launcher;
    launcher.nombreFichiers = 4;
    launcher.fichiersFaits = 1;
    // 7 is none of the values worked out in the rows, so a bar that wrongly stays put is noticed.
    launcher.barreFichier->setValue(7);
    launcher.barreTotale->setValue(7);
    launcher.miseAJourBarre(received, total);
    QCOMPARE(launcher.barreFichier->value(), fileBar);
    QCOMPARE(launcher.barreTotale->value(), overallBar);

    launcher.miseAJourBarreTotale(3.0f, 0); // an update of no files moves nothing
    QCOMPARE(launcher.barreTotale->value(), overallBar);
}

void LauncherUpdateTest::completesUnsizedManifest()
{
    GameDirectory game;
    QByteArray manifest;
    ByteList names;
    // Thousands of entries make the body long enough to come in several pieces, with entries
    // likely to be split between them.
    for (int i = 0; i < 3000; ++i) {
        names.append("fichier" + QByteArray::number(i));
        manifest += "* " + names.last() + " d/ " + QByteArray::number(i) + '\n';
    }
    // Chunked encoding sends no Content-Length, so the size of the manifest is unknown until it
    // has ended.
    m_server.setRoute("/Fichiers_jeu/maj.txt", faultRoute(Fault::Chunked, manifest + '$'));
    auto launcher = checkedLauncher();
    // All 3000 names in their order: no entry may be lost or cut where two pieces of the body
    // meet.
    QCOMPARE(launcher->nomsServeur, names);
    // Without an announced size there is no share to show, so the bar stays at 0 even though the
    // transfer is complete.
    QCOMPARE(launcher->barreFichier->value(), 0);
    QCOMPARE(game.read(QStringLiteral("maj.txt")), manifest + '$');
}

void LauncherUpdateTest::fetchesNestedAndEncodedNames()
{
    GameDirectory game;
    // The manifest carries é as the single Latin-1 byte E9; the dot after it ends the hexadecimal
    // escape in the literal. The paths "a" and "c" have no slash and so ask for no directory.
    serve({ { "Data/x.png", "Data/", 1, "png" }, { "a+b;c=d.txt", "a", 2, "signes" }, { "caf\xe9.txt", "c", 3, "e" } });
    auto launcher = checkedLauncher();
    MessageBoxCloser boxes;
    boxes.start();
    pressUpdateAndWait(*launcher, boxes);
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(m_server.hits("/Fichiers_jeu/Vellamoria/Data/x.png"), 1);
    // The characters +, ; and = may stand in a URL path as they are and must arrive unescaped.
    QCOMPARE(m_server.hits("/Fichiers_jeu/Vellamoria/a+b;c=d.txt"), 1);
    // The Latin-1 byte E9 is read as U+00E9, whose UTF-8 form is the two bytes C3 A9, and each of
    // them is percent-encoded in the request.
    QCOMPARE(m_server.hits("/Fichiers_jeu/Vellamoria/caf%C3%A9.txt"), 1);
    QCOMPARE(game.read(QStringLiteral("Data/x.png")), QByteArray("png"));
    QCOMPARE(game.read(QStringLiteral("a+b;c=d.txt")), QByteArray("signes"));
    QCOMPARE(game.read(QStringLiteral("caf") + QChar(0xe9) + QStringLiteral(".txt")), QByteArray("e"));
}

void LauncherUpdateTest::quittingMidTransferLeavesNoPartialFile()
{
    GameDirectory game;
    game.write(QStringLiteral("un"), "ancien");
    serve({ { "un", "un", 1, "1" } });
    m_server.setRoute(fileRoute("un"), faultRoute(Fault::Stall, QByteArray(50000, '1')));
    {
        // The window lives in a block of its own: leaving it destroys the launcher while the
        // transfer is still stalled, which is the quitting that this test is about.
        auto launcher = checkedLauncher();
        QSignalSpy progress(launcher->barreFichier, &QProgressBar::valueChanged);
        launcher->boutonMiseAJour->click();
        QVERIFY(progress.wait(10000));
        // Proves that a partial file did exist; without this, its absence after the block would
        // say nothing.
        QVERIFY(game.exists(Launcher::nomTemporaire(QStringLiteral("un"))));
    }
    QCOMPARE(game.read(QStringLiteral("un")), QByteArray("ancien"));
    QVERIFY(!game.exists(Launcher::nomTemporaire(QStringLiteral("un"))));
}

// With a large record, rewrites after each file are spaced out; whatever arrived before the
// window closes is on record when it is gone.
void LauncherUpdateTest::quittingMidUpdateKeepsArrivedFilesOnRecord()
{
    GameDirectory game;
    QByteArray record;
    QList<ServedFile> files;
    // These files are current at version 1, so they add nothing to the fetch list and serve only
    // to make the record large.
    for (int i = 0; i < 200; ++i) {
        const QByteArray name = "f" + QByteArray::number(i);
        record += "* " + name + " 1\n";
        files.append({ name, name, 1, "x" });
    }
    game.write(QStringLiteral("maj.txt"), "old");
    game.write(QStringLiteral("maj.conf"), record + '$');
    files += { { "a", "a", 1, "aaa" }, { "b", "b", 1, "bbb" }, { "c", "c", 1, "ccc" } };
    serve(files);
    // c does not finish, so the update cannot reach its end and a write made only at the end would
    // never happen.
    m_server.setRoute(fileRoute("c"), faultRoute(Fault::Stall, "ccc"));
    {
        auto launcher = checkedLauncher();
        QCOMPARE(launcher->fichiersATelecharger, (ByteList { "a", "b", "c" }));
        launcher->boutonMiseAJour->click();
        // Files are put in place in turn, so once b has its new content a has been installed too.
        QTRY_COMPARE_WITH_TIMEOUT(game.read(QStringLiteral("b")), QByteArray("bbb"), 10000);
        QCOMPARE(m_server.hits(fileRoute("c")), 1);
    }
    // Read only after the window is gone, because a spaced-out write may still be pending while it
    // lives. a and b follow the 200 older entries in the order of arrival, and c, which never
    // arrived whole, is missing.
    QCOMPARE(game.read(QStringLiteral("maj.conf")), record + "* a 1\n* b 1\n$");
    QVERIFY(!game.exists(QStringLiteral("c")));
}

// The class with Q_OBJECT is declared in this source file, so the output of moc has to be included
// after it, at the end.
LAUNCHER_TEST_MAIN(LauncherUpdateTest)
#include "LauncherUpdate_test.moc"
