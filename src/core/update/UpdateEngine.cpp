// SPDX-License-Identifier: GPL-3.0-or-later
#include "UpdateEngine.h"

#include "AtomicFile.h"
#include "GameLayout.h"
#include "LauncherExecutable.h"
#include "LeftoverSweep.h"
#include "ManifestDirectories.h"
#include "RecordFormat.h"
#include "StagedFile.h"

#include <QPointer>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

namespace {

// The older copy of a file that chunks may be taken from: the installed file, through the
// player's link; empty when there is none.
QString olderCopyOf(const QString &name)
{
    const QString installed = StagedFile::stagingTarget(name);
    struct stat status;
    if (installed.isEmpty() || ::stat(QFile::encodeName(installed).constData(), &status) != 0
        || !S_ISREG(status.st_mode) || status.st_size == 0)
        return {};
    return installed;
}

bool startsExecutableForThisMachine(StagedFile &staged)
{
    QIODevice *bytes = staged.device();
    return bytes->seek(0) && LauncherExecutable::fitsThisMachine(bytes->read(LauncherExecutable::headerBytes));
}

// Deletes a job from the event loop, its signals cut first: a job is never destroyed inside its
// own signal, and what it queued before reaches nobody.
struct LaterDelete
{
    void operator()(FetchJob *job) const
    {
        job->disconnect();
        job->deleteLater();
    }
};

} // namespace

struct UpdateEngine::Slot
{
    int index = 0;
    std::unique_ptr<StagedFile> staged;
    std::unique_ptr<FetchJob, LaterDelete> job; // none when the temporary file could not be made
    QString temporary; // its name, kept from the others' until the slot is gone
    QByteArray notedValidator; // what the note beside it says, once written
    bool waitsForConnection = false; // started when a connection frees up, not at once
    bool requested = false; // started on a connection of its own, not ended yet
    bool noted = false;
    bool ended = false;
    Transfer::Error error = Transfer::Error::None;
    QString errorString;
};

UpdateEngine::UpdateEngine(TransferSession *session, QObject *parent)
    : QObject(parent)
    , m_session(session)
{
    m_recordThread.setMaxThreadCount(1);
    connect(&m_recordWriter, &QFutureWatcher<QString>::finished, this, &UpdateEngine::onBackgroundWriteEnded);
}

UpdateEngine::~UpdateEngine()
{
    shutDown();
}

void UpdateEngine::setInstallRecord(const QString &fileName, const QList<QByteArray> &names, const QList<int> &versions)
{
    m_record.reset(fileName, names, versions);
}

void UpdateEngine::createDirectories(const QList<QByteArray> &paths)
{
    ManifestDirectories::create(paths);
}

void UpdateEngine::removeLeftovers(const QList<QByteArray> &manifestNames, const QList<FileToInstall> &files)
{
    QList<QByteArray> fetched;
    fetched.reserve(files.size());
    for (const FileToInstall &file : files)
        fetched.append(file.name);
    LeftoverSweep::run(manifestNames, fetched);
}

FetchJob *UpdateEngine::currentTransfer() const
{
    return m_slots.empty() ? nullptr : m_slots.front()->job.get();
}

void UpdateEngine::start(const QList<FileToInstall> &files)
{
    m_files = files;
    m_current = 0;
    m_nextToStart = 0;
    m_failure = Transfer::Error::None;
    m_failureString.clear();
    m_failedAhead = false;
    m_running = true;
    const bool overHttps = m_filesUrl.startsWith(QLatin1String("https:"), Qt::CaseInsensitive);
    // Mirrors add connections of their own: as many files ahead again for each.
    const int hostShare = qMax(1, m_session->requestCapacity() / m_session->maxConnectionsPerHost());
    m_ahead = m_fetchAhead >= 0 ? m_fetchAhead : overHttps ? fetchAheadHttps : fetchAheadHttp * hostShare;
    // Over HTTPS the files are streams of one HTTP/2 connection: all of them go at once.
    m_requestLimit = overHttps ? m_ahead + 1 : m_session->requestCapacity();
    m_requested = 0;
    fillPipeline();
    if (m_files.isEmpty()) {
        // Nothing to fetch: the record is written all the same, as at the end of any update.
        m_running = false;
        writeRecord();
        QMetaObject::invokeMethod(
            this, [this] { emit finished(Outcome::Finished); }, Qt::QueuedConnection);
    }
}

void UpdateEngine::fillPipeline()
{
    while (m_running && !m_failedAhead && m_nextToStart < m_files.size() && m_nextToStart <= m_current + m_ahead)
        startTransfer(m_nextToStart++);
}

void UpdateEngine::startTransfer(int index)
{
    const FileToInstall &file = m_files.at(index);
    auto owned = std::make_unique<Slot>();
    Slot *slot = owned.get();
    slot->index = index;
    slot->staged = std::make_unique<StagedFile>(GameLayout::localPath(file.name));
    m_slots.push_back(std::move(owned));

    const ResumeNote origin { file.name, file.version, file.sha256, {} };
    if (!slot->staged->open(m_temporaries, &origin)) {
        // Told in order, from the event loop, as a fetch that failed would be.
        slot->ended = true;
        slot->error = Transfer::Error::LocalOpen;
        slot->errorString = slot->staged->errorString();
        m_failedAhead = true;
        QMetaObject::invokeMethod(this, &UpdateEngine::commitReadyFiles, Qt::QueuedConnection);
        return;
    }
    slot->temporary = slot->staged->temporaryPath();
    m_temporaries.insert(slot->temporary);
    slot->job.reset(makeJob(slot).release());
    // A job dropped from the event loop may still wait there when the engine goes, and its
    // transfers need the session, which only outlives the engine: the engine takes what is left.
    slot->job->setParent(this);
    FetchJob *job = slot->job.get();
    connect(job, &FetchJob::done, this, [this, slot] { onJobDone(slot); });
    connect(
        job, &FetchJob::fetchedWhole, this, [this, slot](const QString &why) { emit fetchedWhole(slot->index, why); });
    if (index == m_current)
        connect(job, &FetchJob::dataReadProgress, this, &UpdateEngine::onCurrentProgress);
    connect(job, &FetchJob::dataReadProgress, this, [this, slot](qint64 received) { noteIfResumable(slot, received); });
    if (slot->waitsForConnection)
        requestWaitingFiles();
    else
        job->start();
}

std::unique_ptr<FetchJob> UpdateEngine::makeJob(Slot *slot)
{
    const FileToInstall &file = m_files.at(slot->index);
    StagedFile &staged = *slot->staged;
    auto *target = static_cast<QFile *>(staged.device());
    WholeFileJob::Request whole { m_filesUrl + staged.target(), target, file.size, file.sha256, fileRetries, 0, {} };
    const bool chunkable
        = !m_storeUrl.isEmpty() && !file.sha256.isEmpty() && file.size >= ChunkedFetch::minimumFileSize;
    const QString olderCopy = chunkable ? olderCopyOf(staged.target()) : QString();
    if (chunkable && (!olderCopy.isEmpty() || staged.resumeOffset() > 0)) {
        // Bytes written at their offsets are resumable too: every chunk is checked in place.
        staged.noteOrigin({ file.name, file.version, file.sha256, {} });
        slot->noted = true;
        auto chunks = std::make_unique<ChunkJob>(m_session,
            ChunkedFetch::File {
                m_storeUrl, file.sha256, file.size, olderCopy, fileRetries, staged.target(), &m_chunkMemory },
            target, staged.resumeOffset());
        return std::make_unique<FallbackJob>(
            std::move(chunks), target, [this, slot, whole](bool keptBytesIntact) mutable {
                if (keptBytesIntact && slot->staged->resumeOffset() > 0) {
                    whole.resumeOffset = slot->staged->resumeOffset();
                    whole.resumeValidator = slot->staged->resumeValidator();
                    slot->notedValidator = whole.resumeValidator;
                }
                return std::unique_ptr<FetchJob>(std::make_unique<WholeFileJob>(m_session, whole));
            });
    }
    if (staged.resumeOffset() > 0) {
        whole.resumeOffset = staged.resumeOffset();
        whole.resumeValidator = staged.resumeValidator();
        slot->noted = true;
        slot->notedValidator = whole.resumeValidator;
    }
    // Over HTTP/1.1 it waits for a connection here rather than in libcurl.
    slot->waitsForConnection = true;
    return std::make_unique<WholeFileJob>(m_session, whole);
}

void UpdateEngine::requestWaitingFiles()
{
    // In order: the oldest file waiting gets the first connection that frees up.
    for (const auto &slot : m_slots) {
        if (m_requested >= m_requestLimit)
            return;
        if (!slot->waitsForConnection || slot->requested || slot->ended)
            continue;
        slot->waitsForConnection = false;
        slot->requested = true;
        ++m_requested;
        slot->job->start();
    }
}

void UpdateEngine::noteIfResumable(Slot *slot, qint64 received)
{
    if (received < resumableBytes)
        return;
    const FileToInstall &file = m_files.at(slot->index);
    const QByteArray validator = slot->job->validator();
    if ((slot->noted && validator == slot->notedValidator) || (validator.isEmpty() && file.sha256.isEmpty()))
        return;
    slot->staged->noteOrigin({ file.name, file.version, file.sha256, validator });
    slot->noted = true;
    slot->notedValidator = validator;
}

void UpdateEngine::onCurrentProgress(qint64 received, qint64 total)
{
    if (!m_slots.empty())
        m_slots.front()->staged->startWriteback(received);
    // A receiver may delete the engine (a window closed from a progress report).
    const QPointer<UpdateEngine> alive(this);
    emit progress(received, total);
    if (alive)
        writeRecordIfDue();
}

void UpdateEngine::onJobDone(Slot *slot)
{
    slot->ended = true;
    slot->error = slot->job->error();
    slot->errorString = slot->job->errorString();
    if (slot->error != Transfer::Error::None) {
        // Seen when the files before it are in place; nothing more is started meanwhile.
        slot->staged->discard();
        m_failedAhead = true;
    }
    if (slot->requested) {
        slot->requested = false;
        --m_requested;
        if (!m_failedAhead)
            requestWaitingFiles();
    }
    commitReadyFiles();
}

void UpdateEngine::commitReadyFiles()
{
    const QPointer<UpdateEngine> alive(this);
    while (m_running && !m_slots.empty() && m_slots.front()->ended) {
        Slot &slot = *m_slots.front();
        if (slot.error != Transfer::Error::None) {
            stop(slot.error == Transfer::Error::Aborted ? Outcome::Interrupted : Outcome::Failed, slot.error,
                slot.errorString);
            return;
        }
        const FileToInstall &file = m_files.at(slot.index);
        // The launcher's own program is replaced only by one that can start again.
        if (LauncherExecutable::isNamedBy(file.name) && !startsExecutableForThisMachine(*slot.staged)) {
            stop(Outcome::Failed, Transfer::Error::Content,
                QStringLiteral("%1 is not an executable for this machine: the installed one is kept")
                    .arg(QString::fromLatin1(file.name)));
            return;
        }
        if (!slot.staged->commit({ file.size, file.sha256 }, slot.job->sha256())) {
            stop(Outcome::Failed,
                slot.staged->contentRefused() ? Transfer::Error::Content : Transfer::Error::LocalWrite,
                slot.staged->errorString());
            return;
        }
        m_flush.addFile(slot.staged->committedFile());
        m_record.set(file.name, file.version);
        const int index = slot.index;
        m_temporaries.remove(slot.temporary);
        m_slots.erase(m_slots.begin());
        ++m_current;
        followCurrentProgress();
        writeRecordIfDue();
        fillPipeline();
        emit fileEnded(index, false);
        if (!alive)
            return;
    }
    if (m_running && m_current >= m_files.size()) {
        // Every file is in place, but an update whose record is not on disk did not happen.
        if (!writeRecord()) {
            stop(Outcome::Failed, Transfer::Error::LocalWrite, m_recordError);
            return;
        }
        m_running = false;
        emit finished(Outcome::Finished);
    }
}

void UpdateEngine::followCurrentProgress()
{
    if (m_slots.empty() || !m_slots.front()->job)
        return;
    connect(m_slots.front()->job.get(), &FetchJob::dataReadProgress, this, &UpdateEngine::onCurrentProgress,
        Qt::UniqueConnection);
}

void UpdateEngine::stop(Outcome outcome, Transfer::Error failure, const QString &why)
{
    const int failedIndex = m_current;
    endRunning(failure, why);
    const QPointer<UpdateEngine> alive(this);
    emit fileEnded(failedIndex, true);
    if (alive)
        emit finished(outcome);
}

void UpdateEngine::endRunning(Transfer::Error failure, const QString &why)
{
    m_failure = failure;
    m_failureString = why;
    m_running = false;
    dropAllSlots();
    // A write still running in the background may hold the last records: it ends first.
    if (m_backgroundWrite || m_record.hasPending())
        writeRecord();
}

void UpdateEngine::abort()
{
    if (!m_running)
        return;
    // At once: a file whose fetch ended but whose end is still queued is not put in place.
    const int failedIndex = m_current;
    endRunning(Transfer::Error::Aborted, QStringLiteral("transfer aborted"));
    QMetaObject::invokeMethod(
        this,
        [this, failedIndex] {
            const QPointer<UpdateEngine> alive(this);
            emit fileEnded(failedIndex, true);
            if (alive)
                emit finished(Outcome::Interrupted);
        },
        Qt::QueuedConnection);
}

void UpdateEngine::shutDown()
{
    m_running = false;
    dropAllSlots();
    // A write still running in the background may hold the last records: it ends first.
    if (m_backgroundWrite || m_record.hasPending())
        writeRecord();
}

void UpdateEngine::dropAllSlots()
{
    for (auto &slot : m_slots) {
        if (slot->job) {
            // Its work on other threads ends here, before the temporary file is removed.
            slot->job->disconnect(this);
            slot->job->abort();
        }
        slot->staged->discard();
    }
    m_slots.clear();
    m_temporaries.clear();
    m_requested = 0;
}

bool UpdateEngine::writeRecord()
{
    // A write in the background that failed leaves its records pending: they are tried again here.
    if (m_backgroundWrite) {
        m_recordWriter.waitForFinished();
        endBackgroundWrite();
    }
    // A power cut must not leave the record naming a file whose bytes were still in a cache.
    m_recordError = m_record.write([this] { return m_flush.flush(); });
    return m_recordError.isEmpty();
}

void UpdateEngine::writeRecordIfDue()
{
    if (m_backgroundWrite || !m_record.isWriteDue())
        return;
    m_writingDirectories = m_flush.take();
    const QSet<QString> directories = m_writingDirectories;
    const QString fileName = m_record.fileName();
    const QList<QByteArray> names = m_record.names();
    const QList<int> versions = m_record.versions();
    m_record.beginWrite();
    m_backgroundWrite = true;
    m_recordWriter.setFuture(QtConcurrent::run(&m_recordThread, [directories, fileName, names, versions] {
        const QString unflushed = DiskFlush::flush(directories);
        if (!unflushed.isEmpty())
            return unflushed;
        return writeFileAtomically(fileName, RecordFormat::formatInstallRecord(names, versions));
    }));
}

QString UpdateEngine::endBackgroundWrite()
{
    m_backgroundWrite = false;
    const QString error = m_recordWriter.result();
    m_record.endWrite(error.isEmpty());
    if (!error.isEmpty())
        m_flush.giveBack(m_writingDirectories);
    m_writingDirectories.clear();
    return error;
}

void UpdateEngine::onBackgroundWriteEnded()
{
    // Also reached when writeRecord() waited for the write: the signal that follows finds nothing.
    if (!m_backgroundWrite)
        return;
    const QString error = endBackgroundWrite();
    if (!m_running)
        return;
    if (!error.isEmpty()) {
        // Files that cannot be recorded are not installed: going on would only add to them.
        stop(Outcome::Failed, Transfer::Error::LocalWrite, error);
        return;
    }
    writeRecordIfDue();
}
