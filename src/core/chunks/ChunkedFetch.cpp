// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChunkedFetch.h"

#include "ChunkFrame.h"
#include "ChunkLayout.h"
#include "FileHash.h"
#include "FileRange.h"
#include "SystemError.h"
#include "TransferSession.h"

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

namespace {

// How often the produced share is told while old bytes are copied.
constexpr int progressIntervalMs = 100;
// Chunks asked for at once over HTTPS, where they are streams of one HTTP/2 connection.
constexpr int chunkStreamsHttps = 64;

// The SHA-256 of every byte of `fd` up to its end, and their count; no digest when they cannot be
// read. The whole file, not only the bytes the index accounts for: a write past them shows.
ChunkedFetch::Built sha256OfFile(int fd, const std::atomic<bool> &cancelled)
{
    constexpr qint64 step = 4 << 20;
    QByteArray buffer(step, Qt::Uninitialized);
    Sha256 hash;
    qint64 offset = 0;
    while (!cancelled) {
        // Reading at an explicit offset leaves the descriptor's own position alone, so the QFile
        // that shares it is not disturbed.
        const ssize_t n = ::pread(fd, buffer.data(), size_t(step), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        // A read of zero bytes is the end of the file, so `offset` is by then the count of all
        // bytes hashed.
        if (n == 0)
            return { hash.result(), offset };
        hash.add(QByteArrayView(buffer.constData(), n));
        offset += n;
    }
    return {};
}

} // namespace

// One chunk on its way, from the budget taken for it to the budget given back. It is held by
// pointer in `m_requests`, so its address, which the `done` handler captures, stays the same while
// that container changes.
struct ChunkedFetch::ChunkRequest
{
    ChunkId id;
    qint64 size = 0;
    qint64 reserved = 0; // of the memory budget, for its body
    std::unique_ptr<HttpTransfer> transfer;
    QBuffer body;
};

ChunkedFetch::ChunkedFetch(TransferSession *session, QObject *parent)
    : QObject(parent)
    , m_session(session)
{
    m_progressTimer.setInterval(progressIntervalMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &ChunkedFetch::reportProgress);
    connect(&m_findWatcher, &QFutureWatcher<ChunkSeed::Reuse>::finished, this, &ChunkedFetch::onReuseFound);
    connect(&m_copyWatcher, &QFutureWatcher<QString>::finished, this, &ChunkedFetch::onCopyDone);
    connect(&m_hashWatcher, &QFutureWatcher<Built>::finished, this, &ChunkedFetch::onHashDone);
}

// The workers reach this object's members through `this`, so they must have ended before the
// members go.
ChunkedFetch::~ChunkedFetch()
{
    stopWork();
}

void ChunkedFetch::start(const File &file, QFile *target, qint64 keptBytes)
{
    m_file = file;
    m_target = target;
    m_keptBytes = keptBytes;
    m_running = true;
    m_cancelled = false;
    m_produced = 0;
    m_budget = file.budget ? file.budget : &m_ownBudget;
    // From the event loop: a budget freed inside another fetch's handling is taken up after it.
    connect(m_budget, &ChunkMemoryBudget::freed, this, &ChunkedFetch::requestChunks, Qt::QueuedConnection);
    const bool overHttps = file.storeUrl.startsWith(QLatin1String("https:"), Qt::CaseInsensitive);
    m_fetchLimit = overHttps ? chunkStreamsHttps : m_session->requestCapacity();
    if (!file.olderCopy.isEmpty())
        m_olderCopyFd = ::open(QFile::encodeName(file.olderCopy).constData(), O_RDONLY | O_CLOEXEC);
    // An older copy that cannot be opened counts as none. Without it and without kept bytes, each
    // chunk would have to be fetched, and the index is not even asked for.
    if (m_olderCopyFd < 0 && keptBytes <= 0) {
        fallBack(QStringLiteral("no older bytes to reuse"));
        return;
    }

    m_indexTransfer = std::make_unique<HttpTransfer>(m_session);
    m_indexTransfer->setFailOnHttpError(true);
    m_indexTransfer->setRetries(file.retries);
    m_indexTransfer->setMirrorable(true);
    m_indexTransfer->setMaximumBodySize(ChunkIndex::maximumIndexSize(file.size));
    connect(m_indexTransfer.get(), &HttpTransfer::done, this, &ChunkedFetch::onIndexDone);
    m_indexBody.open(QIODevice::ReadWrite);
    m_indexTransfer->get(file.storeUrl + ChunkLayout::indexPath(file.sha256), &m_indexBody);
}

// Does nothing once the fetch has ended, so that ended() is not queued a second time.
void ChunkedFetch::abort()
{
    if (m_running)
        fail(HttpTransfer::Error::Aborted, QStringLiteral("transfer aborted"));
}

void ChunkedFetch::onIndexDone(bool failed)
{
    // Counted before the outcome is looked at: what a failed transfer received was fetched too.
    m_bytesFetched += m_indexBody.size();
    if (failed) {
        // Only an abort ends the fetch as failed; any other trouble with the index, such as a host
        // that has none, leaves the caller the fallback.
        const HttpTransfer::Error error = m_indexTransfer->error();
        if (error == HttpTransfer::Error::Aborted)
            fail(error, m_indexTransfer->errorString());
        else
            fallBack(QStringLiteral("no index: %1").arg(m_indexTransfer->errorString()));
        return;
    }
    QString why;
    std::optional<ChunkIndex> index = ChunkIndex::parse(m_indexBody.data(), m_file.size, &why);
    m_indexBody.close();
    m_indexBody.setData(QByteArray());
    if (!index) {
        fallBack(QStringLiteral("index refused: %1").arg(why));
        return;
    }
    m_index = std::move(*index);
    // The descriptors are read here, on the object's thread, and the worker gets plain numbers. It
    // also reads `m_index`, which must stay unchanged until stopWork() has waited for it.
    const int targetFd = m_target->handle();
    const int olderFd = m_olderCopyFd;
    const qint64 kept = m_keptBytes;
    m_findWatcher.setFuture(QtConcurrent::run(
        [this, targetFd, olderFd, kept] { return ChunkSeed::find(m_index, olderFd, targetFd, kept, m_cancelled); }));
}

void ChunkedFetch::onReuseFound()
{
    // The watcher's signal comes through the event loop and may arrive after stopWork(), when the
    // result no longer matters.
    if (!m_running)
        return;
    m_reuse = m_findWatcher.result();
    if (double(m_reuse.missingBytes) > largestMissingShare * double(m_file.size)) {
        fallBack(QStringLiteral("%1 of %2 bytes would be fetched").arg(m_reuse.missingBytes).arg(m_file.size));
        return;
    }
    // Groups what neither source holds by id, so that a chunk standing at several places is
    // fetched once. For chunks A, B, A with nothing to reuse, `m_toFetch` becomes A, B and
    // `m_positions` gives 0 and 2 for A.
    for (qsizetype i = 0; i < m_index.chunks.size(); ++i) {
        if (m_reuse.inPlace[size_t(i)] || m_reuse.oldOffset[size_t(i)] != ChunkSeed::Reuse::none)
            continue;
        QList<qsizetype> &positions = m_positions[m_index.chunks.at(i).id];
        if (positions.isEmpty())
            m_toFetch.append(m_index.chunks.at(i).id);
        positions.append(i);
    }

    const int targetFd = m_target->handle();
    // Set before the first change to the target, so that it is also true when the resizing itself
    // fails.
    m_wroteTarget = true;
    // Gives the target its final length at once: leftovers past the end are cut off, and copies
    // and chunks can then land at their offsets in whatever order they come.
    if (::ftruncate(targetFd, m_file.size) != 0) {
        fail(HttpTransfer::Error::LocalWrite,
            QStringLiteral("cannot size the temporary file of %1: %2").arg(m_file.name, SystemError::last()));
        return;
    }
    // Set before the worker starts: finishIfWhole() must not hash while the copy still writes. The
    // copy runs even without an older copy, since it also counts the chunks already in place as
    // produced.
    m_copying = true;
    const int olderFd = m_olderCopyFd;
    m_copyWatcher.setFuture(QtConcurrent::run([this, olderFd, targetFd] {
        return ChunkSeed::copyReused(m_index, m_reuse, olderFd, targetFd, m_produced, m_cancelled, &m_olderCopyEnded);
    }));
    m_progressTimer.start();
    // Fetching goes on beside the copy. The two never write the same bytes, as `m_toFetch` holds
    // only chunks that have neither an old offset nor a place in the target.
    requestChunks();
}

// Starts as many requests as the limit and the memory budget allow. It may be called at any time:
// after the end, or with nothing left to ask for, the loop does not run.
void ChunkedFetch::requestChunks()
{
    while (m_running && qsizetype(m_requests.size()) < m_fetchLimit && m_nextToFetch < m_toFetch.size()) {
        const ChunkId id = m_toFetch.at(m_nextToFetch);
        const qint64 size = m_index.chunkSize(m_positions.value(id).constFirst());
        // Even a frame of incompressible bytes is no larger than this.
        const qint64 largestBody = qint64(ZSTD_COMPRESSBOUND(size_t(size)));
        // The reservation is for the worst compressed size: a chunk of 262,144 bytes takes
        // 263,168. When it is refused, `m_nextToFetch` has not moved, so the same chunk comes
        // first next time.
        if (!m_budget->take(largestBody))
            return; // asked again once another body is let go
        ++m_nextToFetch;
        auto request = std::make_unique<ChunkRequest>();
        request->id = id;
        request->size = size;
        request->reserved = largestBody;
        request->transfer = std::make_unique<HttpTransfer>(m_session);
        request->transfer->setFailOnHttpError(true);
        request->transfer->setRetries(m_file.retries);
        request->transfer->setMirrorable(true);
        // The same figure as the reservation, so a body cannot outgrow the memory taken for it.
        request->transfer->setMaximumBodySize(largestBody);
        request->body.open(QIODevice::ReadWrite);
        ChunkRequest *raw = request.get();
        connect(raw->transfer.get(), &HttpTransfer::done, this, [this, raw](bool failed) { onChunkDone(raw, failed); });
        // Stored before get(), because onChunkDone() ignores a request it does not find in
        // `m_requests`.
        m_requests.push_back(std::move(request));
        raw->transfer->get(m_file.storeUrl + ChunkLayout::chunkPath(raw->id), &raw->body);
    }
}

void ChunkedFetch::onChunkDone(ChunkRequest *request, bool failed)
{
    // Taken out of `m_requests` first: this frees its slot for requestChunks(), and keeps
    // stopWork(), which fallBack() and fail() call below, from giving its bytes back a second
    // time.
    std::unique_ptr<ChunkRequest> ended;
    for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
        if (it->get() == request) {
            ended = std::move(*it);
            m_requests.erase(it);
            break;
        }
    }
    if (!ended)
        return;
    // Given back once this function has let go of the body; the fetches that wait for it go on
    // from the event loop.
    struct GiveBack
    {
        ChunkMemoryBudget *budget;
        qint64 bytes;
        // As a destructor, it covers each return below, the failing ones included.
        ~GiveBack()
        {
            if (budget)
                budget->giveBack(bytes);
        }
    } giveBack { m_budget, ended->reserved };
    const QString transferError = ended->transfer->errorString();
    const QString host = ended->transfer->host();
    // Deleted from the event loop: this runs inside the transfer's own signal.
    ended->transfer.release()->deleteLater();
    m_bytesFetched += ended->body.size();
    const QString chunkName = QString::fromLatin1(ended->id.toHex());
    // The transfer has already made its own retries, so one chunk that cannot be had ends the
    // attempt to build from chunks.
    if (failed) {
        fallBack(QStringLiteral("chunk %1 could not be fetched: %2").arg(chunkName, transferError));
        return;
    }

    QString why;
    const std::optional<QByteArray> bytes = decompressChunk(ended->body.data(), ended->size, &why);
    ended->body.close();
    ended->body.setData(QByteArray());
    const bool otherBytes = bytes && chunkIdOf(*bytes) != ended->id;
    if (!bytes || otherBytes) {
        // A host that serves other bytes of the chunk's size under its name is not asked again;
        // another may have it. A frame of another size may be the index's fault, not the host's:
        // its size comes from the index.
        if (otherBytes && !host.isEmpty())
            m_session->reportBadContent(host);
        // Counted for each chunk apart, and the first bad answer makes it 1. The chunk's requests
        // end once the count reaches `chunkAttempts`.
        if (++m_badAnswers[ended->id] >= chunkAttempts) {
            fallBack(QStringLiteral("chunk %1 is not what its name says: %2")
                         .arg(chunkName, bytes ? QStringLiteral("other bytes") : why));
            return;
        }
        // Queued again behind the chunks not yet asked for. `m_positions` still has its places,
        // and the longer list keeps finishIfWhole() from going on without it.
        m_toFetch.append(ended->id);
    } else {
        const int targetFd = m_target->handle();
        for (const qsizetype i : m_positions.value(ended->id)) {
            if (!FileRange::writeAt(targetFd, bytes->constData(), ended->size, m_index.chunkOffset(i))) {
                fail(HttpTransfer::Error::LocalWrite,
                    QStringLiteral("cannot write to the temporary file of %1: %2")
                        .arg(m_file.name, SystemError::last()));
                return;
            }
            // Counted for each place written, while `m_bytesFetched` grew once by the compressed
            // body: a chunk of 1,000 bytes standing at three places adds 3,000 here.
            m_produced += ended->size;
            if (!host.isEmpty())
                m_served.append({ host, m_index.chunkOffset(i), ended->size });
        }
    }
    // This chunk's own reservation is still held at this point. If take() refuses because of it,
    // the queued freed() calls requestChunks() again after the return.
    requestChunks();
    finishIfWhole();
}

void ChunkedFetch::onCopyDone()
{
    // stopWork() clears `m_copying` after waiting for the copy, so a signal that arrives late ends
    // here.
    if (!m_copying)
        return;
    m_copying = false;
    const QString error = m_copyWatcher.result();
    if (!m_running)
        return;
    // An older copy that shrank says nothing against the target, so the caller may still fall
    // back; other copy errors are treated as local write failures.
    if (!error.isEmpty() && m_olderCopyEnded) {
        fallBack(error);
        return;
    }
    if (!error.isEmpty()) {
        fail(HttpTransfer::Error::LocalWrite, error);
        return;
    }
    finishIfWhole();
}

void ChunkedFetch::finishIfWhole()
{
    // Called after the copy and after each good or requeued chunk; whichever comes last finds
    // nothing outstanding and starts the hash. The check on `m_nextToFetch` matters when the
    // budget refused a chunk and no request is running.
    if (!m_running || m_copying || !m_requests.empty() || m_nextToFetch < m_toFetch.size() || m_hashWatcher.isRunning())
        return;
    reportProgress();
    const int targetFd = m_target->handle();
    m_hashWatcher.setFuture(QtConcurrent::run([this, targetFd] { return sha256OfFile(targetFd, m_cancelled); }));
}

void ChunkedFetch::onHashDone()
{
    if (!m_running)
        return;
    const Built built = m_hashWatcher.result();
    if (built.size != m_file.size) {
        fallBack(QStringLiteral("the file built from chunks has %1 bytes, not %2").arg(built.size).arg(m_file.size));
        return;
    }
    // Each fetched chunk matched its id, but the ids and their order come from the index. Only
    // this comparison ties the result to the file that was asked for.
    if (built.sha256 != m_file.sha256) {
        fallBack(QStringLiteral("the file built from chunks has another SHA-256"));
        return;
    }
    m_sha256 = built.sha256;
    m_progressTimer.stop();
    m_running = false;
    finish(Result::Assembled);
}

void ChunkedFetch::reportProgress()
{
    // Read once, since the copy worker may add to it meanwhile: the value compared, remembered and
    // emitted must be the same.
    const qint64 produced = m_produced;
    if (produced == m_reportedProgress)
        return;
    m_reportedProgress = produced;
    emit progress(produced, m_file.size);
}

void ChunkedFetch::fallBack(const QString &why)
{
    // The workers are stopped before the end is announced, so that the caller finds a target
    // nobody writes to any more.
    stopWork();
    m_fallBackReason = why;
    finish(Result::FallBack);
}

void ChunkedFetch::fail(HttpTransfer::Error error, const QString &why)
{
    stopWork();
    m_error = error;
    m_errorString = why;
    finish(Result::Failed);
}

void ChunkedFetch::finish(Result result)
{
    m_running = false;
    // Always from the event loop: a caller is never called back from inside its own call.
    QMetaObject::invokeMethod(
        this, [this, result] { emit ended(result); }, Qt::QueuedConnection);
}

// Ends all that runs and returns only when no worker is left. It can be called again, as the
// destructor does after a failure: what was released is null, empty or -1 by then.
void ChunkedFetch::stopWork()
{
    m_running = false;
    // Set before the waits below, which would otherwise last until the whole search, copy or hash
    // was done.
    m_cancelled = true;
    m_progressTimer.stop();
    if (m_indexTransfer) {
        // Disconnected before the abort, so that its `done` does not lead back into onIndexDone().
        // Deletion is left to the event loop because this may run inside that very signal.
        m_indexTransfer->disconnect(this);
        if (!m_indexTransfer->isFinished())
            m_indexTransfer->abort();
        m_indexTransfer.release()->deleteLater();
    }
    // Before the reservations go back: this fetch must not be woken by its own freed(), while
    // others sharing the budget still are.
    if (m_budget)
        disconnect(m_budget, nullptr, this, nullptr);
    for (auto &request : m_requests) {
        if (m_budget)
            m_budget->giveBack(request->reserved);
        request->transfer->disconnect(this);
        if (!request->transfer->isFinished())
            request->transfer->abort();
        request->transfer.release()->deleteLater();
    }
    m_requests.clear();
    // The workers read and write the target: nothing may outlive this call.
    m_findWatcher.waitForFinished();
    // May block for a while: the copy looks at `m_cancelled` only between joined runs, which can
    // reach about 64 MiB.
    m_copyWatcher.waitForFinished();
    m_hashWatcher.waitForFinished();
    m_copying = false;
    // Closed only after the waits, since a worker could otherwise read from a closed descriptor,
    // or from another file that was given the same number.
    if (m_olderCopyFd >= 0) {
        ::close(m_olderCopyFd);
        m_olderCopyFd = -1;
    }
}
