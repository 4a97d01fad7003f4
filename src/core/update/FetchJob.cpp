// SPDX-License-Identifier: GPL-3.0-or-later
#include "FetchJob.h"

#include <QFile>
#include <QPointer>

// Only the first call on an unfinished job reaches begin(): a job aborted before it was started
// stays ended, and a repeated call changes nothing.
void FetchJob::start()
{
    if (m_started || isFinished())
        return;
    m_started = true;
    begin();
}

void FetchJob::abort()
{
    if (isFinished())
        return;
    // Work stops before the end is told. The halt() overrides here also cut the inner job's
    // signals, so the only end this job can take is the Aborted one settled next.
    halt();
    settle(Error::Aborted, QStringLiteral("transfer aborted"));
}

WholeFileJob::WholeFileJob(TransferSession *session, const Request &request, QObject *parent)
    : FetchJob(parent)
    , m_request(request)
    , m_transfer(session)
{
    m_transfer.setFailOnHttpError(true);
    m_transfer.setRetries(request.retries);
    const bool checkable = !request.sha256.isEmpty();
    m_transfer.setMirrorable(checkable);
    if (checkable)
        m_transfer.setExpectedContent(request.size, request.sha256);
    if (request.resumeOffset > 0)
        m_transfer.resumeFrom(request.resumeOffset, request.resumeValidator);
    connect(&m_transfer, &HttpTransfer::dataReadProgress, this, &FetchJob::dataReadProgress);
    connect(&m_transfer, &HttpTransfer::done, this, [this] { settleAs(m_transfer); });
}

void WholeFileJob::begin()
{
    m_transfer.get(m_request.url, m_request.target);
}

void WholeFileJob::halt()
{
    // Disconnected first, so that nothing abort() emits can come back through settleAs() and
    // settle this job with the inner transfer's end.
    m_transfer.disconnect(this);
    m_transfer.abort();
}

ChunkJob::ChunkJob(
    TransferSession *session, const ChunkedFetch::File &file, QFile *target, qint64 keptBytes, QObject *parent)
    : FetchJob(parent)
    , m_file(file)
    , m_target(target)
    , m_keptBytes(keptBytes)
    , m_fetch(session)
{
    connect(&m_fetch, &ChunkedFetch::progress, this, &FetchJob::dataReadProgress);
    connect(&m_fetch, &ChunkedFetch::ended, this, [this](ChunkedFetch::Result result) {
        switch (result) {
        case ChunkedFetch::Result::Assembled:
            settle(Error::None, {});
            return;
        case ChunkedFetch::Result::Failed:
            settle(m_fetch.error(), m_fetch.errorString());
            return;
        case ChunkedFetch::Result::FallBack:
            // Set before settle(), because FallbackJob reads this flag, not the error code, to
            // choose between fetching the file whole and passing the failure on.
            m_fellBack = true;
            settle(Error::Content, m_fetch.fallBackReason());
            return;
        }
    });
}

void ChunkJob::begin()
{
    m_fetch.start(m_file, m_target, m_keptBytes);
}

void ChunkJob::halt()
{
    m_fetch.disconnect(this);
    m_fetch.abort();
}

// Takes ownership of the chunk job but not of the target, which must stay valid while the job
// runs. Nothing is fetched yet, and `second` is only kept until onFirstDone() needs it.
FallbackJob::FallbackJob(std::unique_ptr<ChunkJob> first, QFile *target, WholeFileMaker second, QObject *parent)
    : FetchJob(parent)
    , m_first(std::move(first))
    , m_target(target)
    , m_makeSecond(std::move(second))
{
    follow(m_first.get());
    connect(m_first.get(), &FetchJob::done, this, &FallbackJob::onFirstDone);
}

FallbackJob::~FallbackJob() = default;

const FetchJob &FallbackJob::current() const
{
    // Once the second job exists, the hash, the hosts and the validator are its own; what the
    // chunk job saw is no longer reported.
    return m_second ? *m_second : *m_first;
}

void FallbackJob::follow(FetchJob *job)
{
    connect(job, &FetchJob::dataReadProgress, this, &FetchJob::dataReadProgress);
}

void FallbackJob::begin()
{
    m_first->start();
}

void FallbackJob::halt()
{
    // m_second is null until the fallback. The cast gives both list elements one type, as a braced
    // list needs. A first job that has already ended ignores the abort().
    for (FetchJob *job : { static_cast<FetchJob *>(m_first.get()), m_second.get() }) {
        if (job) {
            job->disconnect(this);
            job->abort();
        }
    }
}

void FallbackJob::onFirstDone()
{
    // Success and plain failure both end here with the chunk job's own result; only a fallback
    // goes on to the second job.
    if (!m_first->fellBack()) {
        settleAs(*m_first);
        return;
    }
    // A receiver may abort the job, or the engine that holds it.
    const QPointer<FallbackJob> alive(this);
    emit fetchedWhole(m_first->errorString());
    // The pointer is tested first, since isFinished() on a deleted job would read freed memory. A
    // job aborted by the receiver is already settled and must not start another fetch.
    if (!alive || isFinished())
        return;
    // An untouched target keeps its bytes and the maker is told so. A written one is emptied
    // first: had chunks left 300 bytes and the whole body only 200, the last 100 would otherwise
    // stay behind it.
    const bool keptBytesIntact = !m_first->wroteTarget();
    if (!keptBytesIntact && (!m_target->resize(0) || !m_target->seek(0))) {
        settle(
            Error::LocalWrite, QStringLiteral("cannot start the temporary file over: %1").arg(m_target->errorString()));
        return;
    }
    m_second = m_makeSecond(keptBytesIntact);
    follow(m_second.get());
    connect(m_second.get(), &FetchJob::done, this, [this] { settleAs(*m_second); });
    m_second->start();
}
