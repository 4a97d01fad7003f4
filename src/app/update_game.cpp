// SPDX-License-Identifier: GPL-3.0-or-later
// update-game: the launcher's update without its window, for support staff, servers and
// scripted installs. It follows the window's rules: the manifest, then the checksum file (and
// its signature when the game holds the update key), then the files through the update engine,
// each checked before it is put in place, the install record written atomically.

#include "DiskSpace.h"
#include "GameDirectoryLock.h"
#include "GameLayout.h"
#include "HttpTransfer.h"
#include "InstallVerifier.h"
#include "KeysDocument.h"
#include "TransferSession.h"
#include "UpdateCheck.h"
#include "UpdateEngine.h"
#include "UpdatePlan.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QSocketNotifier>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

enum ExitStatus {
    Success = 0, // done, up to date, verified clean
    UsageError = 1,
    ServerFailure = 2, // server unreachable, in maintenance, a file not served
    Refused = 3, // the integrity checks refused the update or a file
    FilesDamaged = 4, // verify: missing or different files; repair: some left so
    LocalFailure = 5, // cannot write in the game directory, not enough disk space, ...
    NoReference = 6, // verify: nothing to verify against
    Busy = 7, // another program (the launcher's window, another update-game) updates the game directory
    UpdateAvailable = 10, // check: files to fetch
    // Interrupted: 128 + the signal's number, 130 for SIGINT and 143 for SIGTERM.
};

// The progress line is redrawn at most this often.
constexpr qint64 progressIntervalMs = 100;

// check --hosts: a host that sends nothing for this long does not answer.
constexpr int hostProbeTimeoutMs = 5000;

void printLine(FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void printError(const QString &text)
{
    std::fflush(stdout);
    printLine(stderr, QStringLiteral("update-game: ") + text);
}

// A manifest name as shown: Latin-1, with control characters (a hostile manifest could hide
// terminal escapes in a name) shown as '?'.
QString shown(const QByteArray &name)
{
    QString text = QString::fromLatin1(name);
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0))
            c = QLatin1Char('?');
    }
    return text;
}

QString sizeText(qint64 bytes)
{
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeIecFormat);
}

QString filesText(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count);
}

// Interruption (SIGINT, SIGTERM): before any file is being put in place the program simply
// ends; while the engine runs, it is stopped cleanly so that its temporary files are removed
// and the files already in place stay on record. Either way the status tells the signal, as a
// shell's would (128 + its number).
int interruptPipe[2] = { -1, -1 };
volatile std::sig_atomic_t engineRunning = 0;
volatile std::sig_atomic_t interruptSignal = SIGINT;

extern "C" void onInterruptSignal(int signal)
{
    interruptSignal = signal;
    if (!engineRunning)
        _exit(128 + signal);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(interruptPipe[1], &byte, 1);
}

int interruptedStatus()
{
    return 128 + interruptSignal;
}

void installInterruptHandler()
{
    if (pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onInterruptSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// One line on a terminal, rewritten in place on standard error (standard output stays for the
// results that scripts read); nothing when standard error is not a terminal.
class ProgressLine
{
public:
    explicit ProgressLine(bool enabled)
        : m_enabled(enabled)
    {
    }
    ~ProgressLine() { clear(); }

    bool isEnabled() const { return m_enabled; }

    // Shown when the last showing is old enough, or always with `force`.
    void show(const QString &text, bool force = false)
    {
        if (!m_enabled || (!force && m_sinceShown.isValid() && m_sinceShown.elapsed() < progressIntervalMs))
            return;
        m_sinceShown.start();
        winsize size = {};
        const int width = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
        // A line longer than the terminal would wrap, and \r would no longer reach its start.
        const QString fitted = text.size() < width ? text : text.left(width - 2) + QChar(0x2026);
        std::fflush(stdout);
        std::fputs(("\r" + fitted.toLocal8Bit() + "\033[K").constData(), stderr);
        m_visible = true;
    }

    void clear()
    {
        if (!m_visible)
            return;
        std::fputs("\r\033[K", stderr);
        m_visible = false;
    }

private:
    bool m_enabled;
    bool m_visible = false;
    QElapsedTimer m_sinceShown;
};

// The bytes that the checksum file announces, or -1 when it does not know every file.
qint64 knownTotalSize(const QList<FileToInstall> &files)
{
    const bool allKnown
        = std::all_of(files.cbegin(), files.cend(), [](const FileToInstall &file) { return !file.sha256.isEmpty(); });
    return allKnown ? DiskSpace::announcedBytes(files) : -1;
}

QString findingText(const InstallVerifier::Finding &finding)
{
    switch (finding.kind) {
    case InstallVerifier::Finding::Missing:
        return QStringLiteral("missing: %1").arg(shown(finding.name));
    case InstallVerifier::Finding::Differs:
        return QStringLiteral("differs: %1 (%2)").arg(shown(finding.name), finding.detail);
    case InstallVerifier::Finding::Unreadable:
        return QStringLiteral("unreadable: %1 (%2)").arg(shown(finding.name), finding.detail);
    case InstallVerifier::Finding::NoLine:
        return QStringLiteral("no line in the checksum file: %1 (cannot be verified)").arg(shown(finding.name));
    }
    return {};
}

void printKeys(const KeysDocument *keys)
{
    if (keys)
        printLine(stdout, QStringLiteral("keys document in force: ") + keys->description());
}

class UpdateTool
{
public:
    UpdateTool(const QString &server, bool quiet, qint64 rateLimit)
        : m_server(server)
        , m_quiet(quiet)
        , m_progress(!quiet && isatty(STDERR_FILENO))
    {
        // The server's bytes are counted from the manifest on; the mirrors come with the
        // checksum file that the check accepts.
        m_session.setMirrors(server, {});
        m_session.setRateLimit(rateLimit);
        if (interruptPipe[0] >= 0) {
            m_interruptNotifier = std::make_unique<QSocketNotifier>(interruptPipe[0], QSocketNotifier::Read);
            QObject::connect(m_interruptNotifier.get(), &QSocketNotifier::activated, [this] {
                char bytes[16];
                while (::read(interruptPipe[0], bytes, sizeof bytes) > 0) { }
                if (m_engine)
                    m_engine->abort();
            });
        }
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
    InstallVerifier::Result verifyAgainst(
        const ChecksumFile &reference, const ManifestRecords &manifest, const RecordedInstall &record);
    void summary(const QString &text) const
    {
        if (!m_quiet)
            printLine(stdout, text);
    }

    QString m_server;
    bool m_quiet;
    TransferSession m_session;
    ProgressLine m_progress;
    std::unique_ptr<QSocketNotifier> m_interruptNotifier;
    UpdateEngine *m_engine = nullptr;
    GameDirectoryLock m_lock;
};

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

int UpdateTool::runCheck(UpdateCheck &check, UnsafeNames unsafeNames)
{
    QEventLoop loop;
    QObject::connect(&check, &UpdateCheck::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    check.start();
    loop.exec();
    const UpdateCheck::Result &result = check.result();
    if (unsafeNames == UnsafeNames::Warn)
        warnAboutUnsafeNames(result.manifest);
    // A failure, or unsigned mode's warning that the files go unchecked.
    if (!result.englishReason.isEmpty())
        printError(result.englishReason);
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
    int unsafe = 0;
    for (qsizetype i = 0; i < manifest.names.size(); ++i) {
        if (!UpdatePlan::isFetchable(manifest.names.at(i), manifest.paths.at(i)))
            ++unsafe;
    }
    if (unsafe > 0)
        printError(QStringLiteral("warning: %1 of the manifest passed over: a name or path that leads outside the "
                                  "game directory or the server's game files, is longer than the file system allows, "
                                  "or names one of the launcher's own files")
                       .arg(unsafe == 1 ? QStringLiteral("1 entry") : QStringLiteral("%1 entries").arg(unsafe)));
}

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
    printKeys(check.keysInForce());
    if (status)
        return status;

    const UpdateCheck::Result &result = check.result();
    const QList<FileToInstall> &files = result.files;
    if (files.isEmpty()) {
        printLine(stdout, QStringLiteral("up to date"));
        return Success;
    }
    const qint64 total = knownTotalSize(files);
    printLine(stdout,
        QStringLiteral("%1: %2 to fetch%3")
            .arg(result.record.found ? QStringLiteral("update available") : QStringLiteral("first install"),
                filesText(files.size()), total >= 0 ? QStringLiteral(", ") + sizeText(total) : QString()));
    for (const FileToInstall &file : files)
        printLine(stdout, QStringLiteral("  ") + shown(file.name));
    return UpdateAvailable;
}

void UpdateTool::probeHosts()
{
    // A session of its own: the probes neither count as served bytes nor teach the update's
    // session anything of the hosts.
    TransferSession probes;
    probes.setStallTimeoutMs(hostProbeTimeoutMs);
    const QStringList hosts = m_session.hosts();
    std::vector<std::unique_ptr<HttpTransfer>> transfers;
    std::vector<QElapsedTimer> clocks(hosts.size());
    std::vector<qint64> answeredInMs(hosts.size(), -1);
    QEventLoop loop;
    int pending = int(hosts.size());
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        transfers.push_back(std::make_unique<HttpTransfer>(&probes));
        HttpTransfer *transfer = transfers.back().get();
        transfer->setHeadOnly(true);
        QObject::connect(transfer, &HttpTransfer::done, &loop, [&, i] {
            answeredInMs[i] = clocks[i].elapsed();
            if (--pending == 0)
                loop.quit();
        });
        clocks[i].start();
        transfer->get(GameLayout::manifestUrl(hosts.at(i)), nullptr);
    }
    if (pending > 0)
        loop.exec();
    printLine(stdout, QStringLiteral("hosts:"));
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        const HttpTransfer &transfer = *transfers.at(i);
        const QString role = i == 0 ? QStringLiteral("server") : QStringLiteral("mirror");
        const QString state = transfer.error() == HttpTransfer::Error::None
            ? QStringLiteral("answers (HTTP %1 in %2 ms)").arg(transfer.httpStatus()).arg(answeredInMs[i])
            : QStringLiteral("does not answer (%1)").arg(transfer.errorString());
        printLine(stdout, QStringLiteral("  %1 %2: %3").arg(role, hosts.at(i), state));
    }
}

void UpdateTool::printBytesByHost() const
{
    const bool onTerminal = isatty(STDOUT_FILENO) || isatty(STDERR_FILENO);
    if (m_quiet || !onTerminal)
        return;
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
    effects.keepManifest = true;
    effects.storeChecksums = true;
    effects.prepareFiles = true;
    UpdateCheck check(&m_session, m_server, effects);
    if (const int status = runCheck(check))
        return status;

    const UpdateCheck::Result &result = check.result();
    if (result.files.isEmpty() && result.record.found) {
        summary(QStringLiteral("up to date"));
        return Success;
    }
    return install(result.files, result.record, QStringLiteral("installed"));
}

int UpdateTool::install(const QList<FileToInstall> &files, const RecordedInstall &record, const QString &verb)
{
    UpdateEngine engine(&m_session);
    engine.setFilesUrl(GameLayout::gameFilesUrl(m_server));
    engine.setChunkStoreUrl(GameLayout::chunkStoreUrl(m_server));
    engine.setInstallRecord(GameLayout::recordFileName, record.names, record.versions);

    const qint64 totalBytes = knownTotalSize(files);
    int filesDone = 0;
    qint64 bytesDone = 0;
    qint64 currentReceived = 0;
    const auto showProgress = [&](bool force) {
        if (!m_progress.isEnabled() || filesDone >= files.size())
            return;
        QString text
            = QStringLiteral("[%1/%2] %3").arg(filesDone).arg(files.size()).arg(sizeText(bytesDone + currentReceived));
        if (totalBytes >= 0)
            text += QStringLiteral(" of ") + sizeText(totalBytes);
        text += QStringLiteral("  ") + shown(files.at(filesDone).name);
        m_progress.show(text, force);
    };
    QObject::connect(&engine, &UpdateEngine::progress, [&](qint64 received, qint64) {
        currentReceived = received;
        showProgress(false);
    });
    QObject::connect(&engine, &UpdateEngine::fetchedWhole, [&](int index, const QString &why) {
        if (m_quiet)
            return;
        m_progress.clear();
        printLine(stderr,
            QStringLiteral("update-game: %1: fetched whole, not from chunks: %2")
                .arg(shown(files.at(index).name), why));
    });
    QObject::connect(&engine, &UpdateEngine::fileEnded, [&](int index, bool failed) {
        if (failed)
            return;
        // Files fetched ahead end without progress of their own: count what arrived.
        const FileToInstall &file = files.at(index);
        bytesDone += file.sha256.isEmpty() ? QFileInfo(QString::fromLatin1(file.name)).size() : file.size;
        currentReceived = 0;
        ++filesDone;
        showProgress(false);
    });

    UpdateEngine::Outcome outcome = UpdateEngine::Outcome::Failed;
    QEventLoop loop;
    QObject::connect(
        &engine, &UpdateEngine::finished, &loop,
        [&](UpdateEngine::Outcome ended) {
            outcome = ended;
            loop.quit();
        },
        Qt::QueuedConnection);
    QElapsedTimer timer;
    timer.start();
    m_engine = &engine;
    engineRunning = 1;
    showProgress(true);
    engine.start(files);
    loop.exec();
    engineRunning = 0;
    m_engine = nullptr;
    m_progress.clear();

    if (outcome == UpdateEngine::Outcome::Interrupted) {
        printError(QStringLiteral("interrupted; %1 of %2 put in place and recorded")
                       .arg(filesDone)
                       .arg(filesText(files.size())));
        return interruptedStatus();
    }
    if (outcome == UpdateEngine::Outcome::Failed) {
        // Past the last file only the install record can have failed.
        const QString what = engine.currentIndex() < files.size() ? shown(files.at(engine.currentIndex()).name)
                                                                  : GameLayout::recordFileName;
        printError(QStringLiteral("%1: %2; %3 of %4 put in place and recorded, the rest left as it was")
                       .arg(what, engine.failureString())
                       .arg(filesDone)
                       .arg(filesText(files.size())));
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
    summary(QStringLiteral("%1 %2 (%3) in %4 s")
                .arg(verb, filesText(files.size()), sizeText(bytesDone))
                .arg(double(timer.elapsed()) / 1000.0, 0, 'f', 1));
    printBytesByHost();
    return Success;
}

InstallVerifier::Result UpdateTool::verifyAgainst(
    const ChecksumFile &reference, const ManifestRecords &manifest, const RecordedInstall &record)
{
    int notCurrent = 0;
    const QList<QByteArray> names = InstallVerifier::recordedCurrentFiles(
        record.names, record.versions, manifest.names, manifest.versions, &notCurrent);
    const InstallVerifier::Result result
        = InstallVerifier::verifyFiles(reference, names, [this](int done, int total, const QByteArray &name) {
              m_progress.show(QStringLiteral("[%1/%2] verifying %3").arg(done).arg(total).arg(shown(name)));
          });
    m_progress.clear();
    for (const InstallVerifier::Finding &finding : result.findings)
        printLine(stdout, findingText(finding));
    const QString pending = notCurrent > 0
        ? QStringLiteral("; %1 not checked (not installed, or an update is pending)").arg(filesText(notCurrent))
        : QString();
    if (result.isClean())
        summary(QStringLiteral("verified %1 (%2): all match%3")
                    .arg(filesText(result.checked), sizeText(result.bytesChecked), pending));
    else
        summary(QStringLiteral("%1 of %2 missing or different%3")
                    .arg(filesText(result.findings.size()))
                    .arg(names.size())
                    .arg(pending));
    return result;
}

// The local maj.txt, when it can be read.
std::optional<ManifestRecords> readLocalManifest()
{
    QFile file(GameLayout::manifestFileName);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return ManifestRecords::parse(file.readAll());
}

int UpdateTool::verify()
{
    const StoredKeys keys = readStoredKeys(GameLayout::keysFileName);
    if (keys.present && !keys.document)
        printError(keys.englishError);
    printKeys(keys.document ? &*keys.document : nullptr);
    const std::optional<ManifestRecords> manifest = readLocalManifest();
    if (!manifest) {
        printError(QStringLiteral("no local manifest %1: nothing to verify against").arg(GameLayout::manifestFileName));
        return NoReference;
    }
    QString problem;
    const std::optional<ChecksumFile> reference
        = InstallVerifier::loadReference(GameLayout::checksumFileName, manifest->bytes, &problem);
    if (!reference) {
        printError(problem);
        return NoReference;
    }
    return verifyAgainst(*reference, *manifest, RecordedInstall::read(GameLayout::recordFileName)).isClean()
        ? Success
        : FilesDamaged;
}

int UpdateTool::repair()
{
    if (const int status = lockGameDirectory())
        return status;
    // What is wrong, told from the accepted checksum file before the server is asked anything.
    std::optional<InstallVerifier::Result> found;
    if (const std::optional<ManifestRecords> local = readLocalManifest()) {
        QString problem;
        if (const std::optional<ChecksumFile> reference
            = InstallVerifier::loadReference(GameLayout::checksumFileName, local->bytes, &problem)) {
            found = verifyAgainst(*reference, *local, RecordedInstall::read(GameLayout::recordFileName));
            if (found->isClean())
                return Success;
        } else {
            printError(problem + QStringLiteral("; the server's checksum file will be the reference"));
        }
    }

    // The same checks as an update before anything is fetched.
    UpdateCheck::Effects effects;
    effects.keepManifest = true;
    effects.planFiles = false;
    effects.storeChecksums = true;
    UpdateCheck check(&m_session, m_server, effects);
    if (const int status = runCheck(check, UnsafeNames::Ignore))
        return status;
    const ManifestRecords &manifest = check.result().manifest;
    const RecordedInstall &record = check.result().record;
    if (!found) {
        if (!check.checksumFile()) {
            printError(QStringLiteral("cannot repair: no checksum file vouches for the server's manifest"));
            return NoReference;
        }
        found = verifyAgainst(*check.checksumFile(), manifest, record);
        if (found->isClean())
            return Success;
    }

    // The damaged files at the server's version, with its expected contents.
    QHash<QByteArray, qsizetype> manifestIndex;
    for (qsizetype i = manifest.names.size() - 1; i >= 0; --i)
        manifestIndex.insert(manifest.names.at(i), i);
    QList<FileToInstall> files;
    QList<QByteArray> paths;
    int leftAlone = 0;
    for (const InstallVerifier::Finding &finding : std::as_const(found->findings)) {
        if (finding.kind == InstallVerifier::Finding::NoLine) {
            ++leftAlone;
            continue;
        }
        const auto index = manifestIndex.constFind(finding.name);
        if (index == manifestIndex.cend() || !UpdatePlan::isFetchable(finding.name, manifest.paths.at(*index))) {
            printError(QStringLiteral("%1 is no longer offered by the server; left as it is").arg(shown(finding.name)));
            ++leftAlone;
            continue;
        }
        files.append({ finding.name, manifest.versions.at(*index), -1, {} });
        paths.append(manifest.paths.at(*index));
    }
    if (!check.applyChecksumsTo(files)) {
        printError(check.result().englishReason);
        return Refused;
    }
    if (!files.isEmpty()) {
        UpdateEngine::removeLeftovers(manifest.names, files);
        UpdateEngine::createDirectories(paths);
        if (const int status = install(files, record, QStringLiteral("repaired")))
            return status;
    }
    if (leftAlone > 0) {
        printError(QStringLiteral("%1 could not be repaired").arg(filesText(leftAlone)));
        return FilesDamaged;
    }
    return Success;
}

// A rate as curl takes it: a whole number of bytes a second, or followed by K, M or G (either
// case) for that many KiB, MiB or GiB; nothing when it is not one, is 0 or does not fit.
std::optional<qint64> parseRate(const QString &text)
{
    static const QString units = QStringLiteral("kmg");
    qint64 multiplier = 1;
    QString digits = text;
    if (!digits.isEmpty()) {
        const qsizetype unit = units.indexOf(digits.back().toLower());
        if (unit >= 0) {
            multiplier = qint64(1) << (10 * (unit + 1));
            digits.chop(1);
        }
    }
    bool number = false;
    const qint64 value = digits.toLongLong(&number);
    const bool plainDigits = std::all_of(digits.cbegin(), digits.cend(), [](QChar c) { return c.isDigit(); });
    if (!number || !plainDigits || value <= 0 || value > std::numeric_limits<qint64>::max() / multiplier)
        return std::nullopt;
    return value * multiplier;
}

// http or https, a host, an optional port, nothing after; a trailing slash is dropped.
QString serverAddress(const QString &text)
{
    QString address = text;
    while (address.endsWith(QLatin1Char('/')))
        address.chop(1);
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()
        || !url.path().isEmpty() || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return {};
    return address;
}

const char *const helpText = R"(Commands:
  check    Tells what an update would fetch. Writes nothing.
  apply    Updates the game directory as the launcher's window does.
  verify   Checks the installed files against the accepted checksum file
           (maj.sha256), offline.
  repair   Verifies, then fetches the missing and different files again.

Exit statuses:
  0   success: up to date, updated, verified clean, repaired
  1   usage error
  2   server failure: the server cannot be reached, is in maintenance, or
      did not serve a file
  3   refused by the integrity checks: signature, serie, expiry, checksum
      file, or a file whose size or SHA-256 is not the announced one
  4   verify found missing or different files (repair: some remain)
  5   local failure: the game directory cannot be entered or written, or
      the update does not fit on its disk
  6   verify: no accepted checksum file describes the local manifest
  7   apply, repair: another program (the launcher's window, another
      update-game) is updating the game directory; nothing was changed
  10  check: an update is available
  130 interrupted by SIGINT
  143 interrupted by SIGTERM

The server address defaults to the one built in. Game files are fetched
from <server>/Fichiers_jeu/Vellamoria/, the manifest from
<server>/Fichiers_jeu/maj.txt. Game files also come from the mirrors that
the accepted checksum file names (its miroir lines), spread by their
speed; the manifest, the checksum file and its signature always come from
the server. On a terminal, apply and repair end with the bytes each host
served.)";

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("update-game"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UPDATE_GAME_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Checks, installs, verifies and repairs the game files of a game directory without the "
                       "launcher's window.\n\n")
        + QString::fromUtf8(helpText));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption dirOption(QStringLiteral("dir"),
        QStringLiteral("The game directory (default: the current directory)."), QStringLiteral("GAMEDIR"));
    const QCommandLineOption serverOption(QStringLiteral("server"),
        QStringLiteral("The update server: http(s)://host[:port] (default: %1).").arg(QStringLiteral(ADRESSE_SERVEUR)),
        QStringLiteral("URL"), QStringLiteral(ADRESSE_SERVEUR));
    const QCommandLineOption quietOption(
        QStringLiteral("quiet"), QStringLiteral("Only errors and results: no progress, no summary line."));
    const QCommandLineOption limitRateOption(QStringLiteral("limit-rate"),
        QStringLiteral("At most this many bytes a second over all connections and hosts together, as curl "
                       "takes it: 500K, 2M, 1G (powers of 1024) or a plain number of bytes."),
        QStringLiteral("RATE"));
    const QCommandLineOption hostsOption(QStringLiteral("hosts"),
        QStringLiteral("check: also list the server and the mirrors of the accepted checksum file, and "
                       "whether each answers."));
    parser.addOption(dirOption);
    parser.addOption(serverOption);
    parser.addOption(quietOption);
    parser.addOption(limitRateOption);
    parser.addOption(hostsOption);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("check, apply, verify or repair."));

    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText());
        return UsageError;
    }
    if (parser.isSet(helpOption)) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return Success;
    }
    if (parser.isSet(versionOption)) {
        printLine(stdout, QStringLiteral("update-game ") + QCoreApplication::applicationVersion());
        return Success;
    }
    const QStringList arguments = parser.positionalArguments();
    static const QStringList commands
        = { QStringLiteral("check"), QStringLiteral("apply"), QStringLiteral("verify"), QStringLiteral("repair") };
    if (arguments.size() != 1 || !commands.contains(arguments.first())) {
        printError(arguments.isEmpty() ? QStringLiteral("no command given; see --help")
                : arguments.size() > 1 ? QStringLiteral("one command expected; see --help")
                                       : QStringLiteral("unknown command \"%1\"; see --help").arg(arguments.first()));
        return UsageError;
    }
    const QString server = serverAddress(parser.value(serverOption));
    if (server.isEmpty()) {
        printError(QStringLiteral("\"%1\" is not a server address: http(s)://host[:port] expected")
                       .arg(parser.value(serverOption)));
        return UsageError;
    }
    std::optional<qint64> rateLimit = 0;
    if (parser.isSet(limitRateOption)) {
        rateLimit = parseRate(parser.value(limitRateOption));
        if (!rateLimit) {
            printError(QStringLiteral("--limit-rate takes a positive number of bytes a second, optionally followed "
                                      "by K, M or G: \"%1\" is not one")
                           .arg(parser.value(limitRateOption)));
            return UsageError;
        }
    }
    if (parser.isSet(hostsOption) && arguments.first() != QLatin1String("check")) {
        printError(QStringLiteral("--hosts goes with check only"));
        return UsageError;
    }
    // The core works relative to the current directory.
    if (parser.isSet(dirOption) && !QDir::setCurrent(parser.value(dirOption))) {
        printError(QStringLiteral("cannot enter the game directory \"%1\"").arg(parser.value(dirOption)));
        return LocalFailure;
    }

    installInterruptHandler();
    UpdateTool tool(server, parser.isSet(quietOption), *rateLimit);
    const QString &command = arguments.first();
    if (command == QLatin1String("check"))
        return tool.check(parser.isSet(hostsOption));
    if (command == QLatin1String("apply"))
        return tool.apply();
    if (command == QLatin1String("verify"))
        return tool.verify();
    return tool.repair();
}
