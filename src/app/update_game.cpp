// SPDX-License-Identifier: GPL-3.0-or-later
// update-game: the launcher's update without its window, for support staff, servers and
// scripted installs. It follows the window's rules: the manifest, then the checksum file (and
// its signature when the game holds the update key), then the files through the update engine,
// each checked before it is put in place, the install record written atomically.

#include "CommandLine.h"
#include "GameDirectoryLock.h"
#include "GameLayout.h"
#include "HostProbe.h"
#include "HttpTransfer.h"
#include "InstallProgress.h"
#include "InstallVerifier.h"
#include "InterruptSignal.h"
#include "ProgressLine.h"
#include "RepairPlan.h"
#include "ToolOutput.h"
#include "TransferSession.h"
#include "UpdateCheck.h"
#include "UpdateEngine.h"
#include "UpdatePlan.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <optional>

#include <unistd.h>

namespace {

using namespace ToolOutput;

// Runs the four commands over one transfer session and one progress line. check and apply start
// with an UpdateCheck, repair with the local files, and verify stays offline; apply and repair
// hold the game directory's lock and pass their files to install(). Local event loops make the
// asynchronous check and engine look like plain calls. The lock, check and install steps return an
// exit status where zero means go on, so callers pass any other value straight up. main() enters
// the game directory through the command line before it builds the tool.
class UpdateTool
{
public:
    // The progress line needs a terminal on standard error, so a redirected log gets no carriage
    // returns or escape codes.
    UpdateTool(const QString &server, bool quiet, qint64 rateLimit)
        : m_server(server)
        , m_quiet(quiet)
        , m_progress(!quiet && isatty(STDERR_FILENO))
    {
        // The server's bytes are counted from the manifest on; the mirrors come with the
        // checksum file that the check accepts.
        m_session.setMirrors(server, {});
        m_session.setRateLimit(rateLimit);
    }

    int check(bool listHosts);
    int apply();
    int verify();
    int repair();

private:
    // Takes the game directory's lock for the rest of the run, or tells why not.
    int lockGameDirectory();
    // Runs `check` to its end and prints what went wrong; its outcome as an exit status.
    enum class UnsafeNames { Warn, Ignore };
    int runCheck(UpdateCheck &check, UnsafeNames unsafeNames = UnsafeNames::Warn);
    int install(const QList<FileToInstall> &files, const RecordedInstall &record, const QString &verb);
    void warnAboutUnsafeNames(const ManifestRecords &manifest) const;
    // check without --hosts.
    int checkForUpdate();
    // check --hosts: whether the server and each mirror answer a HEAD of the manifest's path.
    void probeHosts();
    // On a terminal, after an install: the bytes each host served.
    void printBytesByHost() const;
    // Verifies against `reference`; prints the findings.
    InstallVerifier::Result verifyAgainst(const InstallVerifier::Reference &reference);
    void summary(const QString &text) const
    {
        if (!m_quiet)
            printLine(stdout, text);
    }

    QString m_server;
    bool m_quiet;
    TransferSession m_session;
    ProgressLine m_progress;
    GameDirectoryLock m_lock;
};

// The lock is a member, so it outlives this call and covers the check and the install that follow.
// HeldElsewhere has a status of its own, so that a script can tell "try again later" from a real
// failure.
int UpdateTool::lockGameDirectory()
{
    switch (m_lock.tryAcquire()) {
    case GameDirectoryLock::Result::Acquired:
        return Success;
    case GameDirectoryLock::Result::HeldElsewhere:
        printError(QStringLiteral("another program is updating this game directory (the launcher's window or "
                                  "another update-game); nothing was changed: try again once it has finished"));
        return Busy;
    case GameDirectoryLock::Result::Failed:
        break;
    }
    printError(m_lock.errorString());
    return LocalFailure;
}

// Blocks until the check has finished, then reduces its outcome to a status. The details stay in
// `check`, which the caller owns and reads afterwards.
int UpdateTool::runCheck(UpdateCheck &check, UnsafeNames unsafeNames)
{
    QEventLoop loop;
    // Queued, because start() may finish at once: a quit() before exec() would be lost and the
    // loop would then wait forever. The queued call is delivered once the loop runs.
    QObject::connect(&check, &UpdateCheck::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    check.start();
    loop.exec();
    const UpdateCheck::Result &result = check.result();
    if (unsafeNames == UnsafeNames::Warn)
        warnAboutUnsafeNames(result.manifest);
    // A failure, or unsigned mode's warning that the files go unchecked.
    if (!result.englishReason.isEmpty())
        printError(result.englishReason);
    // The status comes from the outcome alone. A Ready check may have printed a reason above as a
    // warning and still returns Success.
    switch (result.outcome) {
    case UpdateCheck::Outcome::ManifestUnavailable:
    case UpdateCheck::Outcome::Maintenance:
        return ServerFailure;
    case UpdateCheck::Outcome::Refused:
        return Refused;
    case UpdateCheck::Outcome::LocalFailure:
    case UpdateCheck::Outcome::NoSpace:
        return LocalFailure;
    case UpdateCheck::Outcome::Ready:
        break;
    }
    return Success;
}

void UpdateTool::warnAboutUnsafeNames(const ManifestRecords &manifest) const
{
    if (const int unsafe = UpdatePlan::unfetchableCount(manifest.names, manifest.paths); unsafe > 0)
        printError(QStringLiteral("warning: %1 of the manifest passed over: a name or path that leads outside the "
                                  "game directory or the server's game files, is longer than the file system allows, "
                                  "or names one of the launcher's own files")
                       .arg(unsafe == 1 ? QStringLiteral("1 entry") : QStringLiteral("%1 entries").arg(unsafe)));
}

// The hosts are probed after the check, since the mirrors become known with the checksum file it
// accepts. They are probed even when the check failed, which is when the list helps most, and the
// status remains that of the check.
int UpdateTool::check(bool listHosts)
{
    const int status = checkForUpdate();
    if (listHosts)
        probeHosts();
    return status;
}

int UpdateTool::checkForUpdate()
{
    // Writes nothing: the accepted checksum file is not stored by a check.
    UpdateCheck check(&m_session, m_server, {});
    const int status = runCheck(check);
    // Printed before the status is looked at, so a refused update also shows which keys document
    // was in force.
    printKeys(check.keysInForce());
    if (status)
        return status;

    const UpdateCheck::Result &result = check.result();
    const QList<FileToInstall> &files = result.files;
    if (files.isEmpty()) {
        printLine(stdout, QStringLiteral("up to date"));
        return Success;
    }
    // -1 means that some size is unknown; the total is then left out of the line, while the number
    // of files is still given.
    const qint64 total = InstallProgress::knownTotalSize(files);
    printLine(stdout,
        QStringLiteral("%1: %2 to fetch%3")
            .arg(result.record.found ? QStringLiteral("update available") : QStringLiteral("first install"),
                filesText(files.size()), total >= 0 ? QStringLiteral(", ") + sizeText(total) : QString()));
    for (const FileToInstall &file : files)
        printLine(stdout, QStringLiteral("  ") + shown(file.name));
    // A first install returns this status too: 10 means there is something to fetch, whether or
    // not a record exists.
    return UpdateAvailable;
}

// Hosts, addresses and answers are matched by position, so the three lists must keep the same
// order. The first host is shown as the server, the others as mirrors.
void UpdateTool::probeHosts()
{
    const QStringList hosts = m_session.hosts();
    QStringList urls;
    for (const QString &host : hosts)
        urls.append(GameLayout::manifestUrl(host));
    const QList<HostProbe::Answer> answers = HostProbe::probe(urls);
    printLine(stdout, QStringLiteral("hosts:"));
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        const HostProbe::Answer &answer = answers.at(i);
        const QString role = i == 0 ? QStringLiteral("server") : QStringLiteral("mirror");
        const QString state = answer.answers
            ? QStringLiteral("answers (HTTP %1 in %2 ms)").arg(answer.httpStatus).arg(answer.milliseconds)
            : QStringLiteral("does not answer (%1)").arg(answer.errorString);
        printLine(stdout, QStringLiteral("  %1 %2: %3").arg(role, hosts.at(i), state));
    }
}

void UpdateTool::printBytesByHost() const
{
    const bool onTerminal = isatty(STDOUT_FILENO) || isatty(STDERR_FILENO);
    if (m_quiet || !onTerminal)
        return;
    // With standard output sent to a file and standard error on a terminal, the figures go to
    // standard error and stay out of the saved results.
    FILE *stream = isatty(STDOUT_FILENO) ? stdout : stderr;
    for (const auto &[host, bytes] : m_session.bytesByHost())
        printLine(stream, QStringLiteral("  %1 from %2").arg(sizeText(bytes), host));
}

int UpdateTool::apply()
{
    if (const int status = lockGameDirectory())
        return status;
    // The manifest that arrived becomes the local copy, as the window keeps it.
    UpdateCheck::Effects effects;
    // Unlike check, apply lets the UpdateCheck write. This is done only with the lock held, so
    // another update-game cannot change the same files meanwhile.
    effects.keepManifest = true;
    effects.storeChecksums = true;
    effects.prepareFiles = true;
    UpdateCheck check(&m_session, m_server, effects);
    if (const int status = runCheck(check))
        return status;

    const UpdateCheck::Result &result = check.result();
    // An empty list is not enough to stop here. Without an install record the engine still runs,
    // with no files to fetch, instead of the directory being called up to date.
    if (result.files.isEmpty() && result.record.found) {
        summary(QStringLiteral("up to date"));
        return Success;
    }
    return install(result.files, result.record, QStringLiteral("installed"));
}

// Shared by apply and repair, which differ in how they choose the files and in the verb of the
// summary. It blocks in a local loop until the engine ends, then turns the outcome into a message
// and a status. The caller must hold the lock and keep `files` unchanged meanwhile, as the
// progress display refers to the list.
int UpdateTool::install(const QList<FileToInstall> &files, const RecordedInstall &record, const QString &verb)
{
    UpdateEngine engine(&m_session);
    engine.setFilesUrl(GameLayout::gameFilesUrl(m_server));
    engine.setChunkStoreUrl(GameLayout::chunkStoreUrl(m_server));
    engine.setInstallRecord(GameLayout::recordFileName, record.names, record.versions);

    InstallProgress progress(m_progress, files, m_quiet);
    progress.follow(engine);
    // Starts as Failed, so that a loop that ends without the engine's signal cannot be taken for a
    // success.
    UpdateEngine::Outcome outcome = UpdateEngine::Outcome::Failed;
    QEventLoop loop;
    QObject::connect(
        &engine, &UpdateEngine::finished, &loop,
        [&](UpdateEngine::Outcome ended) {
            // Delivered through the queue, so an engine that finishes inside start() still ends
            // the loop that is entered after it.
            outcome = ended;
            loop.quit();
        },
        Qt::QueuedConnection);
    QElapsedTimer timer;
    timer.start();
    {
        // The block limits how long a signal means "abort the engine". The stop call refers to
        // `engine`, so it must be gone before the engine is; after the block a signal ends the
        // program directly again.
        const InterruptSignal::Stoppable stoppable([&engine] { engine.abort(); });
        progress.show(true);
        engine.start(files);
        loop.exec();
    }
    // Cleared before any message, or the text would be written over what is left of the progress
    // line.
    m_progress.clear();

    if (outcome == UpdateEngine::Outcome::Interrupted) {
        printError(QStringLiteral("interrupted; %1 of %2 put in place and recorded")
                       .arg(progress.filesDone())
                       .arg(filesText(files.size())));
        // The status follows the signal, for example 130 after SIGINT, even if files were put in
        // place before it.
        return InterruptSignal::exitStatus();
    }
    if (outcome == UpdateEngine::Outcome::Failed) {
        // Past the last file only the install record can have failed.
        const QString what = engine.currentIndex() < files.size() ? shown(files.at(engine.currentIndex()).name)
                                                                  : GameLayout::recordFileName;
        printError(QStringLiteral("%1: %2; %3 of %4 put in place and recorded, the rest left as it was")
                       .arg(what, engine.failureString())
                       .arg(progress.filesDone())
                       .arg(filesText(files.size())));
        // Content errors give 3 and local open or write errors 5. Whatever else stopped the engine
        // counts as a server failure, 2, so a new local error kind needs its own case here.
        switch (engine.failure()) {
        case HttpTransfer::Error::Content:
            return Refused;
        case HttpTransfer::Error::LocalOpen:
        case HttpTransfer::Error::LocalWrite:
            return LocalFailure;
        default:
            return ServerFailure;
        }
    }
    // The three texts are put in by one call, so a percent sign in one of them is not taken for a
    // placeholder. The time has one decimal: 12345 ms is shown as 12.3.
    summary(QStringLiteral("%1 %2 (%3) in %4 s")
                .arg(verb, filesText(files.size()), sizeText(progress.bytesDone()))
                .arg(double(timer.elapsed()) / 1000.0, 0, 'f', 1));
    printBytesByHost();
    return Success;
}

// Findings go to standard output even with --quiet, since they are the result; only the closing
// summary is held back. The caller decides from the returned result what the findings mean for the
// status.
InstallVerifier::Result UpdateTool::verifyAgainst(const InstallVerifier::Reference &reference)
{
    const InstallVerifier::Result result = InstallVerifier::verifyFiles(
        reference.checksums, reference.names, [this](int done, int total, const QByteArray &name) {
            m_progress.show(QStringLiteral("[%1/%2] verifying %3").arg(done).arg(total).arg(shown(name)));
        });
    m_progress.clear();
    for (const InstallVerifier::Finding &finding : result.findings)
        printLine(stdout, findingText(finding));
    // The notes tell how far the verdict reaches: files that were left unchecked are counted, so
    // "all match" is not read as covering them.
    QString notes = reference.notChecked > 0
        ? QStringLiteral("; %1 not checked (not installed, or an update is pending)")
              .arg(filesText(reference.notChecked))
        : QString();
    if (reference.withoutManifest)
        notes += QStringLiteral("; without the manifest that %1 describes, every file on record was checked")
                     .arg(GameLayout::checksumFileName);
    if (result.isClean())
        summary(QStringLiteral("verified %1 (%2): all match%3")
                    .arg(filesText(result.checked), sizeText(result.bytesChecked), notes));
    else
        summary(QStringLiteral("%1 of %2 missing or different%3")
                    .arg(filesText(result.findings.size()))
                    .arg(reference.names.size())
                    .arg(notes));
    return result;
}

// Takes no lock and asks no server. Having no reference is kept apart from damage: 6 means nothing
// could be compared, 4 that something was compared and found wrong.
int UpdateTool::verify()
{
    printStoredKeys();
    QString problem;
    const std::optional<InstallVerifier::Reference> reference = InstallVerifier::localReference(&problem);
    if (!reference) {
        printError(problem);
        return NoReference;
    }
    return verifyAgainst(*reference).isClean() ? Success : FilesDamaged;
}

// Works in three stages: find the damage, ask the server for its current manifest and checksums,
// then fetch the damaged files again. The first stage is offline when a local reference exists;
// otherwise the server's checksum file takes its place in the second.
int UpdateTool::repair()
{
    if (const int status = lockGameDirectory())
        return status;
    // What is wrong, told from the accepted checksum file before the server is asked anything.
    std::optional<InstallVerifier::Result> found;
    // Whether `found` holds a value decides later if the files must still be verified against the
    // server's checksum file.
    QString problem;
    if (const std::optional<InstallVerifier::Reference> local = InstallVerifier::localReference(&problem)) {
        found = verifyAgainst(*local);
        // Nothing is damaged, so the run ends without contacting the server, and a repair of
        // intact files also works offline.
        if (found->isClean())
            return Success;
    } else {
        printError(problem + QStringLiteral("; the server's checksum file will be the reference"));
    }

    // The same checks as an update before anything is fetched.
    UpdateCheck::Effects effects;
    effects.keepManifest = true;
    // The list of files comes from the verification, not from comparing versions, so the check
    // need not plan one.
    effects.planFiles = false;
    effects.storeChecksums = true;
    UpdateCheck check(&m_session, m_server, effects);
    if (const int status = runCheck(check, UnsafeNames::Ignore))
        return status;
    const ManifestRecords &manifest = check.result().manifest;
    const RecordedInstall &record = check.result().record;
    if (!found) {
        // Without a local reference and without a checksum file there is nothing to tell a damaged
        // file from an intact one, so nothing is fetched.
        if (!check.checksumFile()) {
            printError(QStringLiteral("cannot repair: no checksum file vouches for the server's manifest"));
            return NoReference;
        }
        // Uses the recorded and the offered versions together, so that files with a pending update
        // can be left out instead of being reported as damaged.
        found = verifyAgainst(InstallVerifier::referenceFor(
            *check.checksumFile(), record.names, record.versions, manifest.names, manifest.versions));
        if (found->isClean())
            return Success;
    }

    // The damaged files at the server's version, with its expected contents.
    RepairPlan plan = RepairPlan::from(found->findings, manifest);
    for (const QByteArray &name : std::as_const(plan.notOffered))
        printError(QStringLiteral("%1 is no longer offered by the server; left as it is").arg(shown(name)));
    // Counts what a repair cannot mend. With five findings, one that cannot be verified and one no
    // longer offered, three files are fetched, this is 2, and the run ends with status 4 although
    // those three were repaired.
    const int leftAlone = plan.cannotBeVerified + int(plan.notOffered.size());
    QList<FileToInstall> &files = plan.files;
    // Must come before anything on disk is touched: a refusal here leaves the directory as it was,
    // and the install needs the announced sizes and hashes.
    if (!check.applyChecksumsTo(files)) {
        printError(check.result().englishReason);
        return Refused;
    }
    if (!files.isEmpty()) {
        // The check ran without prepareFiles, so leftovers and directories are dealt with here,
        // before the engine starts writing.
        UpdateEngine::removeLeftovers(manifest.names, files);
        UpdateEngine::createDirectories(plan.paths);
        // A failed install returns its own status, which takes precedence over the files left
        // alone.
        if (const int status = install(files, record, QStringLiteral("repaired")))
            return status;
    }
    if (leftAlone > 0) {
        printError(QStringLiteral("%1 could not be repaired").arg(filesText(leftAlone)));
        return FilesDamaged;
    }
    return Success;
}

} // namespace

// The application object must exist before the arguments are parsed, and its version must be set
// before --version can print it. `parsed` stays alive to the end because the command line is a
// reference into it.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("update-game"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UPDATE_GAME_VERSION));

    const auto parsed = CommandLine::parse();
    if (const ExitStatus *status = std::get_if<ExitStatus>(&parsed))
        return *status;
    const CommandLine &commandLine = std::get<CommandLine>(parsed);

    // Installed before any command runs. Until install() makes itself stoppable, a signal ends the
    // program at once with 128 plus its number.
    InterruptSignal::install();
    UpdateTool tool(commandLine.server, commandLine.quiet, commandLine.rateLimit);
    const QString &command = commandLine.command;
    if (command == QLatin1String("check"))
        return tool.check(commandLine.listHosts);
    if (command == QLatin1String("apply"))
        return tool.apply();
    if (command == QLatin1String("verify"))
        return tool.verify();
    // No comparison is needed, as the parser lets only four commands through. A fifth one added
    // there would run a repair unless it gets a test above.
    return tool.repair();
}
