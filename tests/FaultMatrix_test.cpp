// SPDX-License-Identifier: GPL-3.0-or-later
#include "GameDirectory.h"
#include "HttpTransfer.h"
#include "Launcher.h"
#include "LauncherFixture.h"
#include "MessageBoxCloser.h"
#include "NoPermissionOverride.h"
#include "Publication.h"
#include "TestHttpServer.h"
#include "UpdateEngine.h"

#include <QPushButton>

#include <algorithm>
#include <memory>
#include <optional>

#include <sys/stat.h>

using Fault = TestHttpServer::Fault;

namespace {

// An installed game of five files, all at version 1; the server offers version 2 of each, each
// long enough for several network reads, so that a transfer cut in the middle has already
// written part of the file.
const QList<ServedFile> newRelease = [] {
    const QList<QPair<QByteArray, QByteArray>> namesAndPaths {
        { "Vellamoria.exe", "Vellamoria.exe" },
        { "Data/textures.pak", "Data/" },
        { "Data/Maps/carte.map", "Data/Maps/" },
        { "Data/Sons/theme.ogg", "Data/Sons/" },
        { "lisezmoi.txt", "lisezmoi.txt" },
    };
    QList<ServedFile> files;
    for (const auto &[name, path] : namesAndPaths)
        files.append({ name, path, 2, bytesOf(name, 2) });
    return files;
}();
const int lastFile = int(newRelease.size()) - 1;

// No byte for this long fails a transfer. Far above what a few kilobytes on loopback take even
// on a loaded machine, yet short enough that a matrix of stalls stays quick.
constexpr int stallTimeoutMs = 400;

QByteArray oldBytes(int file)
{
    return "ancienne version de " + newRelease.at(file).name + '\n';
}

QByteArray routeOf(int file)
{
    return fileRoute(newRelease.at(file).name);
}

QByteArray mirrorOf(int file)
{
    return "/miroir/" + newRelease.at(file).name;
}

// The files on record before the update: every one at version 1, the faulty one only when an
// older copy of it was installed.
QList<ServedFile> recordBefore(int faultyFile, bool faultyWasInstalled)
{
    QList<ServedFile> recorded;
    for (int file = 0; file <= lastFile; ++file) {
        if (file != faultyFile || faultyWasInstalled)
            recorded.append({ newRelease.at(file).name, newRelease.at(file).path, 1, oldBytes(file) });
    }
    return recorded;
}

// maj.conf once the files that arrived have taken version 2: in place where they were recorded,
// appended otherwise.
QByteArray recordAfterUpdate(int faultyFile, bool faultyWasInstalled, const QList<bool> &arrived)
{
    QList<ServedFile> recorded = recordBefore(faultyFile, faultyWasInstalled);
    for (int file = 0; file <= lastFile; ++file) {
        if (!arrived.at(file))
            continue;
        const auto at = std::find_if(recorded.begin(), recorded.end(),
            [&](const ServedFile &entry) { return entry.name == newRelease.at(file).name; });
        if (at != recorded.end())
            *at = newRelease.at(file);
        else
            recorded.append(newRelease.at(file));
    }
    return installRecord(recorded);
}

struct FaultCase
{
    const char *label;
    Fault fault;
    int status;
    bool arrives;
    QList<TestHttpServer::Header> headers = {};
    // A fault the network or a busy server may not repeat: asked for again before it fails.
    bool retried = false;
    // The fault hits the first requests only; -1: every request.
    int faultyRequests = -1;
};

const FaultCase faultCases[] = {
    { "404", Fault::Status, 404, false },
    { "204 without the file", Fault::Status, 204, false },
    { "500", Fault::Status, 500, false, {}, true },
    { "reset mid-body", Fault::DropMidBody, 200, false, {}, true },
    { "body shorter than announced", Fault::ShortBody, 200, false, {}, true },
    { "stall", Fault::Stall, 200, false, {}, true },
    { "503 once, then whole", Fault::Status, 503, true, {}, true, 1 },
    { "reset mid-body once, then whole", Fault::DropMidBody, 200, true, {}, true, 1 },
    { "no length", Fault::Chunked, 200, true },
    { "redirect", Fault::Redirect, 302, true },
    // Answers that carry other bytes than the file's whole content.
    { "broken chunk size", Fault::BrokenChunkSize, 200, false, {}, true },
    { "two different lengths", Fault::DuplicateContentLength, 200, false },
    { "partial content", Fault::None, 206, false, { { "Content-Range", "bytes 0-99/40000" } } },
    { "gzip encoded", Fault::None, 200, false, { { "Content-Encoding", "gzip" } } },
};

} // namespace

// Every transfer fault at the start, in the middle and at the end of an update: whatever happens,
// the game directory holds whole files only and the install record tells the truth about them.
class FaultMatrixTest : public LauncherWindowTest
{
    Q_OBJECT

private slots:
    void keepsInstallWhole_data();
    void keepsInstallWhole();
    void unflushableFilesStopUpdate();

private:
    struct Expected
    {
        QList<bool> arrived;
        int faultyFile = 0;
        bool faultyWasInstalled = true;
        QByteArray record;
    };

    void prepareGame(GameDirectory &game, int faultyFile, bool faultyWasInstalled);
    void serveUpdate(int faultyFile, const FaultCase &faultCase);
    static void verifyGameDirectory(const GameDirectory &game, const Expected &expected);
};

void FaultMatrixTest::prepareGame(GameDirectory &game, int faultyFile, bool faultyWasInstalled)
{
    game.write(QStringLiteral("maj.txt"), "manifeste du dernier lancement");
    const QList<ServedFile> recorded = recordBefore(faultyFile, faultyWasInstalled);
    for (const ServedFile &file : recorded) {
        const QString name = QString::fromLatin1(file.name);
        QVERIFY(QDir(game.path()).mkpath(QFileInfo(name).path()));
        game.write(name, file.body);
    }
    game.write(QStringLiteral("maj.conf"), installRecord(recorded));
}

void FaultMatrixTest::serveUpdate(int faultyFile, const FaultCase &faultCase)
{
    const Fault fault = faultCase.fault;
    const int status = faultCase.status;
    serve(m_server, manifestOf(newRelease), newRelease, QByteArray(), QByteArray());

    TestHttpServer::Route faulty;
    faulty.fault = fault;
    faulty.status = status;
    faulty.body = fault == Fault::Status && faultCase.faultyRequests < 0
        ? QByteArray("<html><body>Erreur ") + QByteArray::number(status) + "</body></html>\n"
        : newRelease.at(faultyFile).body;
    faulty.faultyRequests = faultCase.faultyRequests;
    faulty.extraHeaders = faultCase.headers;
    if (fault == Fault::Redirect) {
        faulty.body.clear();
        faulty.location = mirrorOf(faultyFile);
        m_server.setFile(mirrorOf(faultyFile), newRelease.at(faultyFile).body);
    }
    m_server.setRoute(routeOf(faultyFile), faulty);
}

void FaultMatrixTest::verifyGameDirectory(const GameDirectory &game, const Expected &expected)
{
    // Exactly these files: no temporary download, no leftover of a record rewrite.
    QStringList files { "configuration.conf", "maj.conf", "maj.txt" };
    for (int file = 0; file <= lastFile; ++file) {
        if (expected.arrived.at(file) || file != expected.faultyFile || expected.faultyWasInstalled)
            files.append(QString::fromLatin1(newRelease.at(file).name));
    }
    files.sort();
    QCOMPARE(game.files(), files);

    for (int file = 0; file <= lastFile; ++file) {
        const QString name = QString::fromLatin1(newRelease.at(file).name);
        if (!game.exists(name))
            continue;
        QVERIFY2(game.read(name) == (expected.arrived.at(file) ? newRelease.at(file).body : oldBytes(file)),
            qPrintable(name));
    }
    QCOMPARE(game.read(QStringLiteral("maj.conf")), expected.record);
    QCOMPARE(game.outsideEntries(), QStringList());
}

void FaultMatrixTest::keepsInstallWhole_data()
{
    QTest::addColumn<int>("faultyFile");
    QTest::addColumn<int>("faultCase");
    QTest::addColumn<bool>("faultyWasInstalled");

    const QList<QPair<int, const char *>> positions { { 0, "first" }, { lastFile / 2, "middle" },
        { lastFile, "last" } };
    for (const auto &[faultyFile, where] : positions) {
        for (int c = 0; c < int(std::size(faultCases)); ++c) {
            for (bool wasInstalled : { true, false }) {
                QTest::addRow("%s, %s, %s", where, faultCases[c].label, wasInstalled ? "older copy" : "new file")
                    << faultyFile << c << wasInstalled;
            }
        }
    }
}

void FaultMatrixTest::keepsInstallWhole()
{
    QFETCH(int, faultyFile);
    QFETCH(int, faultCase);
    QFETCH(bool, faultyWasInstalled);
    const Fault fault = faultCases[faultCase].fault;
    const bool arrives = faultCases[faultCase].arrives;

    GameDirectory game;
    prepareGame(game, faultyFile, faultyWasInstalled);
    if (QTest::currentTestFailed())
        return;
    serveUpdate(faultyFile, faultCases[faultCase]);

    auto launcher = checkedLauncher();
    QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("Mise à jour disponible."));
    QCOMPARE(launcher->fichiersATelecharger.size(), newRelease.size());
    if (fault == Fault::Stall)
        launcher->session.setStallTimeoutMs(stallTimeoutMs);
    // Transient faults are retried before the file fails: quickly here.
    launcher->session.setFirstRetryDelayMs(5);

    MessageBoxCloser boxes;
    boxes.start();
    pressUpdateAndWait(*launcher, boxes);
    if (QTest::currentTestFailed())
        return;

    // A failure stops the newRelease, also on the last file.
    const bool stops = !arrives;
    Expected expected;
    expected.faultyFile = faultyFile;
    expected.faultyWasInstalled = faultyWasInstalled;
    for (int file = 0; file <= lastFile; ++file)
        expected.arrived.append(file == faultyFile ? arrives : file < faultyFile || !stops);

    expected.record = recordAfterUpdate(faultyFile, faultyWasInstalled, expected.arrived);

    if (stops) {
        QCOMPARE(boxes.titles(), QStringList { "Erreur" });
        QCOMPARE(boxes.texts(), QStringList { "Mise à jour impossible." });
        QCOMPARE(launcher->boutonMiseAJour->text(), QString::fromLatin1(newRelease.at(faultyFile).name));
        QCOMPARE(launcher->boutonMiseAJour->styleSheet(), Launcher::styleCompact);
        QVERIFY(!launcher->boutonJouer->isEnabled());
    } else {
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("Mise à jour terminée."));
        QCOMPARE(launcher->boutonMiseAJour->styleSheet(), Launcher::styleDemarrageMiseAJour);
        QCOMPARE(launcher->boutonJouer->text(), QStringLiteral("Lancer le jeu !"));
        QVERIFY(launcher->boutonJouer->isEnabled());
    }
    QVERIFY(!launcher->boutonMiseAJour->isEnabled());

    // Files after a failed one may have been asked for ahead, but never twice; the failed one
    // as often as its retries allow.
    const FaultCase &served = faultCases[faultCase];
    const int faultyAttempts = !served.retried ? 1
        : served.faultyRequests >= 0           ? served.faultyRequests + 1
                                               : 1 + UpdateEngine::fileRetries;
    for (int file = 0; file <= lastFile; ++file) {
        if (file == faultyFile)
            QCOMPARE(m_server.hits(routeOf(file)), faultyAttempts);
        else if (file < faultyFile || !stops)
            QCOMPARE(m_server.hits(routeOf(file)), 1);
        else
            QVERIFY(m_server.hits(routeOf(file)) <= 1);
    }
    if (fault == Fault::Redirect)
        QCOMPARE(m_server.hits(mirrorOf(faultyFile)), 1);

    verifyGameDirectory(game, expected);
    if (QTest::currentTestFailed())
        return;
    // Closing the window afterwards changes nothing on disk either.
    launcher.reset();
    verifyGameDirectory(game, expected);
}

// Files whose bytes cannot be made durable are not recorded, and the update does not end as a
// success: the window stops it as for a file that failed.
void FaultMatrixTest::unflushableFilesStopUpdate()
{
    const int unflushable = 3; // in Data/Sons
    GameDirectory game;
    prepareGame(game, unflushable, true);
    if (QTest::currentTestFailed())
        return;
    serve(m_server, manifestOf(newRelease), newRelease, QByteArray(), QByteArray());
    auto launcher = checkedLauncher();
    QCOMPARE(launcher->boutonMiseAJour->text(), QStringLiteral("Mise à jour disponible."));

    // Files can be put in place in it, but it cannot be opened to flush them.
    const QByteArray directory = QFileInfo(QString::fromLatin1(newRelease.at(unflushable).name)).path().toLatin1();
    QVERIFY(::chmod(directory.constData(), 0300) == 0);
    std::optional<NoPermissionOverride> permissionsBind(std::in_place);
    if (!permissionsBind->isActive())
        QSKIP("permission bits cannot be made to bind for this user");
    MessageBoxCloser boxes;
    boxes.start();
    pressUpdateAndWait(*launcher, boxes);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts(), QStringList { "Mise à jour impossible." }, 10000);
    QCOMPARE(boxes.titles(), QStringList { "Erreur" });
    QVERIFY(!launcher->boutonJouer->isEnabled());
    QVERIFY(!launcher->boutonMiseAJour->isEnabled());

    // The files before it may be on record, depending on when the record was last written; it
    // and the files after it are not, though it is in place.
    QList<QByteArray> truthfulRecords;
    for (int recorded = 0; recorded <= unflushable; ++recorded) {
        QList<bool> arrived;
        for (int file = 0; file <= lastFile; ++file)
            arrived.append(file < recorded);
        truthfulRecords.append(recordAfterUpdate(unflushable, true, arrived));
    }
    const QByteArray record = game.read(QStringLiteral("maj.conf"));
    QVERIFY2(truthfulRecords.contains(record), record.constData());
    QCOMPARE(game.read(QString::fromLatin1(newRelease.at(unflushable).name)), newRelease.at(unflushable).body);
    launcher.reset();
    permissionsBind.reset();
    QVERIFY(::chmod(directory.constData(), 0700) == 0);
}

LAUNCHER_TEST_MAIN(FaultMatrixTest)
#include "FaultMatrix_test.moc"
