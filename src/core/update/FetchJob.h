// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChunkedFetch.h"
#include "HttpTransfer.h"
#include "Transfer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QFile;
class QIODevice;
class TransferSession;

// The fetch of one game file into its temporary file, whatever does it: one whole body, chunks
// over the bytes already held, or the one and then the other. start() once; abort() at any time,
// any number of times; dataReadProgress() while bytes are produced; exactly one done(failed),
// always from the event loop. A job never puts its file in place: the engine does, once the
// commit gate (CommitGate) has checked the file against its signed size and SHA-256, whatever
// the job itself checked.
class FetchJob : public Transfer
{
    Q_OBJECT

public:
    using Served = HttpTransfer::Served;
    using Transfer::Transfer;

    void start();
    void abort() override;

    // The SHA-256 (32 raw bytes) of the target's bytes from the first to the last, as the job
    // wrote or read them, once it ended well; empty when it did not see them all in order.
    virtual QByteArray sha256() const = 0;
    // Which host sent which bytes of the target, by their offset in the file.
    virtual QList<Served> served() const = 0;
    // What the server named the bytes in the target by (its ETag or date), for a note that lets
    // a later run resume them; empty when none.
    virtual QByteArray validator() const { return {}; }

signals:
    // The file is fetched whole after all, not from chunks, for the reason told (English).
    void fetchedWhole(const QString &why);

protected:
    virtual void begin() = 0;
    // Stops all work at once, without a signal: nothing touches the target afterwards.
    virtual void halt() = 0;
    // Ends the job with the end of `transfer`, a job or a transfer it ran.
    void settleAs(const Transfer &transfer) { settle(transfer.error(), transfer.errorString()); }

private:
    bool m_started = false;
};

// One file as one HTTP body, resumed from the bytes an earlier run left when the server's
// validator or the signed hash vouches for them. Only a file whose signed size and hash are
// known may come from a mirror: anything else comes from the origin alone, since nothing could
// tell a mirror's bytes from the file's.
class WholeFileJob : public FetchJob
{
    Q_OBJECT

public:
    struct Request
    {
        QString url;
        QIODevice *target = nullptr; // open; a file when resumed
        qint64 size = -1; // with `sha256`, from an accepted checksum file
        QByteArray sha256; // 32 raw bytes, or empty
        int retries = 0;
        qint64 resumeOffset = 0;
        QByteArray resumeValidator;
    };

    // The session must outlive the job.
    WholeFileJob(TransferSession *session, const Request &request, QObject *parent = nullptr);

    QByteArray sha256() const override { return m_transfer.sha256(); }
    QList<Served> served() const override { return m_transfer.served(); }
    QByteArray validator() const override { return m_transfer.validator(); }

protected:
    void begin() override;
    void halt() override;

private:
    Request m_request;
    HttpTransfer m_transfer;
};

// One file built from the chunks of its index over the bytes an older copy or an earlier run
// holds (ChunkedFetch). It ends failed with Error::Content and fellBack() when chunks cannot do
// the job; FallbackJob then fetches the file whole.
class ChunkJob : public FetchJob
{
    Q_OBJECT

public:
    ChunkJob(TransferSession *session, const ChunkedFetch::File &file, QFile *target, qint64 keptBytes,
        QObject *parent = nullptr);

    bool fellBack() const { return m_fellBack; }
    // Whether the target was written: what an earlier run left there is no longer whole.
    bool wroteTarget() const { return m_fetch.wroteTarget(); }
    QByteArray sha256() const override { return m_fetch.sha256(); }
    QList<Served> served() const override { return m_fetch.served(); }

protected:
    void begin() override;
    void halt() override;

private:
    ChunkedFetch::File m_file;
    QFile *m_target;
    qint64 m_keptBytes;
    ChunkedFetch m_fetch;
    bool m_fellBack = false;
};

// Chunks first, then the whole file when chunks cannot do the job (no index or a refused one, a
// chunk that fails, too little to reuse, a wrong hash at the end): the engine sees one job. The
// whole-file job is made when it is needed, told whether the bytes an earlier run left are still
// as that run left them.
class FallbackJob : public FetchJob
{
    Q_OBJECT

public:
    using WholeFileMaker = std::function<std::unique_ptr<FetchJob>(bool keptBytesIntact)>;
    FallbackJob(std::unique_ptr<ChunkJob> first, QFile *target, WholeFileMaker second, QObject *parent = nullptr);
    ~FallbackJob() override;

    QByteArray sha256() const override { return current().sha256(); }
    QList<Served> served() const override { return current().served(); }
    QByteArray validator() const override { return current().validator(); }

protected:
    void begin() override;
    void halt() override;

private:
    const FetchJob &current() const;
    void follow(FetchJob *job);
    void onFirstDone();

    std::unique_ptr<ChunkJob> m_first;
    QFile *m_target;
    WholeFileMaker m_makeSecond;
    std::unique_ptr<FetchJob> m_second;
};
