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

} // namespace

struct UpdateEngine::Slot
{
    int index = 0;
    std::unique_ptr<StagedFile> staged;
    HttpTransfer *transfer = nullptr;
    // While set and running, the file is being built from chunks and the transfer waits, to
    // fetch the whole file only if that fails.
    std::unique_ptr<ChunkedFetch> chunked;
    bool chunking = false;
    QString temporary; // its name, kept from the others' until the slot is gone
    QByteArray notedValidator; // what the note beside it says, once written
    bool requested = false; // handed to the session, not ended yet
    bool noted = false;
    bool ended = false;
    bool failed = false;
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

HttpTransfer *UpdateEngine::currentTransfer() const
{
    return m_slots.empty() ? nullptr : m_slots.front()->transfer;
}

void UpdateEngine::start(const QList<FileToInstall> &files)
{
    m_files = files;
    m_current = 0;
    m_nextToStart = 0;
    m_failure = HttpTransfer::Error::None;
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
    auto slot = std::make_unique<Slot>();
    slot->index = index;
    const QString name = GameLayout::localPath(file.name);
    slot->staged = std::make_unique<StagedFile>(name);
    slot->transfer = new HttpTransfer(m_session, this);
    slot->transfer->setFailOnHttpError(true);
    slot->transfer->setRetries(fileRetries);
    slot->transfer->setMirrorable(true);
    if (!file.sha256.isEmpty())
        slot->transfer->setExpectedContent(file.size, file.sha256);

    Slot *raw = slot.get();
    connect(raw->transfer, &HttpTransfer::done, this, [this, raw](bool failed) { onTransferDone(raw, failed); });
    if (index == m_current)
        connect(raw->transfer, &HttpTransfer::dataReadProgress, this, &UpdateEngine::onCurrentProgress);
    connect(raw->transfer, &HttpTransfer::dataReadProgress, this,
        [this, raw](qint64 received) { noteIfResumable(raw, received); });

    const ResumeNote origin { file.name, file.version, file.sha256, {} };
    if (raw->staged->open(m_temporaries, &origin)) {
        raw->temporary = raw->staged->temporaryPath();
        m_temporaries.insert(raw->temporary);
        const bool chunkable
            = !m_storeUrl.isEmpty() && !file.sha256.isEmpty() && file.size >= ChunkedFetch::minimumFileSize;
        const QString olderCopy = chunkable ? olderCopyOf(name) : QString();
        if (chunkable && (!olderCopy.isEmpty() || raw->staged->resumeOffset() > 0)) {
            raw->chunked = std::make_unique<ChunkedFetch>(m_session);
            raw->chunking = true;
            // Bytes written at their offsets are resumable too: every chunk is checked in place.
            raw->staged->noteOrigin(origin);
            raw->noted = true;
            connect(raw->chunked.get(), &ChunkedFetch::ended, this,
                [this, raw](ChunkedFetch::Result result) { onChunkedEnded(raw, result); });
            if (index == m_current)
                connect(raw->chunked.get(), &ChunkedFetch::progress, this, &UpdateEngine::onCurrentProgress);
            raw->chunked->start({ m_storeUrl, file.sha256, file.size, olderCopy, fileRetries, name },
                static_cast<QFile *>(raw->staged->device()), raw->staged->resumeOffset());
        } else if (raw->staged->resumeOffset() > 0) {
            raw->transfer->resumeFrom(raw->staged->resumeOffset(), raw->staged->resumeValidator());
            raw->noted = true;
            raw->notedValidator = raw->staged->resumeValidator();
        }
    } else
        raw->transfer->failWithoutRequest(HttpTransfer::Error::LocalOpen, raw->staged->errorString());
    m_slots.push_back(std::move(slot));
    requestWaitingFiles();
}

void UpdateEngine::requestWaitingFiles()
{
    // In order: the oldest file waiting gets the first connection that frees up.
    for (const auto &slot : m_slots) {
        if (m_requested >= m_requestLimit)
            return;
        if (slot->requested || slot->chunking || slot->transfer->isFinished())
            continue;
        slot->requested = true;
        ++m_requested;
        slot->transfer->get(m_filesUrl + slot->staged->target(), slot->staged->device());
    }
}

void UpdateEngine::noteIfResumable(Slot *slot, qint64 received)
{
    if (received < resumableBytes)
        return;
    const FileToInstall &file = m_files.at(slot->index);
    const QByteArray validator = slot->transfer->validator();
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

void UpdateEngine::onChunkedEnded(Slot *slot, ChunkedFetch::Result result)
{
    slot->chunking = false;
    ChunkedFetch *chunked = slot->chunked.get();
    switch (result) {
    case ChunkedFetch::Result::Assembled:
        onTransferDone(slot, false);
        return;
    case ChunkedFetch::Result::Failed:
        // Seen as the transfer's failure, as a whole download's would be.
        slot->transfer->failWithoutRequest(chunked->error(), chunked->errorString());
        return;
    case ChunkedFetch::Result::FallBack:
        emit fetchedWhole(slot->index, chunked->fallBackReason());
        if (chunked->wroteTarget()) {
            QIODevice *target = slot->staged->device();
            if (!static_cast<QFile *>(target)->resize(0) || !target->seek(0)) {
                slot->transfer->failWithoutRequest(HttpTransfer::Error::LocalWrite,
                    QStringLiteral("cannot start %1's temporary file over").arg(slot->staged->target()));
                return;
            }
        } else if (slot->staged->resumeOffset() > 0) {
            slot->transfer->resumeFrom(slot->staged->resumeOffset(), slot->staged->resumeValidator());
            slot->notedValidator = slot->staged->resumeValidator();
        }
        requestWaitingFiles();
        return;
    }
}

void UpdateEngine::onTransferDone(Slot *slot, bool failed)
{
    if (slot->chunked) {
        // Stopped before its temporary file goes (an abort comes through the transfer).
        slot->chunked->disconnect(this);
        slot->chunked->abort();
        slot->chunked.release()->deleteLater();
        slot->chunking = false;
    }
    slot->ended = true;
    slot->failed = failed;
    if (failed) {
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
        if (slot.failed) {
            const HttpTransfer::Error error = slot.transfer->error();
            stop(error == HttpTransfer::Error::Aborted ? Outcome::Interrupted : Outcome::Failed, error,
                slot.transfer->errorString());
            return;
        }
        const FileToInstall &file = m_files.at(slot.index);
        // The launcher's own program is replaced only by one that can start again.
        if (LauncherExecutable::isNamedBy(file.name) && !startsExecutableForThisMachine(*slot.staged)) {
            stop(Outcome::Failed, HttpTransfer::Error::Content,
                QStringLiteral("%1 is not an executable for this machine: the installed one is kept")
                    .arg(QString::fromLatin1(file.name)));
            return;
        }
        if (!slot.staged->commit()) {
            stop(Outcome::Failed, HttpTransfer::Error::LocalWrite, slot.staged->errorString());
            return;
        }
        m_flush.addFile(slot.staged->committedFile());
        m_record.set(file.name, file.version);
        const int index = slot.index;
        m_temporaries.remove(slot.temporary);
        slot.transfer->deleteLater();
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
            stop(Outcome::Failed, HttpTransfer::Error::LocalWrite, m_recordError);
            return;
        }
        m_running = false;
        emit finished(Outcome::Finished);
    }
}

void UpdateEngine::followCurrentProgress()
{
    if (m_slots.empty())
        return;
    const Slot &front = *m_slots.front();
    connect(
        front.transfer, &HttpTransfer::dataReadProgress, this, &UpdateEngine::onCurrentProgress, Qt::UniqueConnection);
    if (front.chunked)
        connect(
            front.chunked.get(), &ChunkedFetch::progress, this, &UpdateEngine::onCurrentProgress, Qt::UniqueConnection);
}

void UpdateEngine::stop(Outcome outcome, HttpTransfer::Error failure, const QString &why)
{
    const int failedIndex = m_current;
    m_failure = failure;
    m_failureString = why;
    m_running = false;
    dropAllSlots();
    // A write still running in the background may hold the last records: it ends first.
    if (m_backgroundWrite || m_record.hasPending())
        writeRecord();
    const QPointer<UpdateEngine> alive(this);
    emit fileEnded(failedIndex, true);
    if (alive)
        emit finished(outcome);
}

void UpdateEngine::abort()
{
    if (!m_running)
        return;
    // The current transfer ends as aborted; its done() ends the update from the event loop.
    if (HttpTransfer *transfer = currentTransfer())
        transfer->abort();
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
        if (slot->chunked) {
            // Its work on other threads ends here, before the temporary file is removed.
            slot->chunked->disconnect(this);
            slot->chunked->abort();
            slot->chunked.release()->deleteLater();
        }
        slot->transfer->disconnect(this);
        if (!slot->transfer->isFinished())
            slot->transfer->abort();
        slot->transfer->deleteLater();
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
        stop(Outcome::Failed, HttpTransfer::Error::LocalWrite, error);
        return;
    }
    writeRecordIfDue();
}
