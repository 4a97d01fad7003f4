// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChunkIndex.h"
#include "ChunkMemoryBudget.h"
#include "ChunkSeed.h"
#include "HttpTransfer.h"

#include <QBuffer>
#include <QByteArray>
#include <QFutureWatcher>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>
#include <vector>

class QFile;
class TransferSession;

// Builds the new version of a game file in its temporary file from its chunks: those the player
// already holds (an older copy, what an earlier run left) are copied, only the others are fetched
// from the chunk store. Every chunk is checked against its id and the whole file against its
// SHA-256 before it counts as assembled. Whenever chunks cannot do the job (no index or a bad
// one, a chunk that fails, too little to reuse, a wrong hash at the end) the fetch ends as
// FallBack and the caller fetches the whole file: a player never sees the difference.
//
// Reading and copying the old bytes and hashing the result run on other threads.
class ChunkedFetch : public QObject
{
    Q_OBJECT

public:
    enum class Result { Assembled, FallBack, Failed };
    Q_ENUM(Result)

    struct File
    {
        QString storeUrl; // the server's folder holding index/ and blocs/, with its trailing slash
        QByteArray sha256; // 32 raw bytes, from an accepted checksum file
        qint64 size = 0;
        QString olderCopy; // the installed file (through links), or empty
        int retries = 0; // for the index and each chunk, as HttpTransfer::setRetries()
        QString name; // the game file's, for error sentences
        // Shared by the fetches of one update; a fetch of its own when none is given.
        ChunkMemoryBudget *budget = nullptr;
    };

    // Worth it only for files at least this large; smaller ones are fetched whole.
    static constexpr qint64 minimumFileSize = 1 << 20;
    // Past this share of the file still to fetch, a whole download is cheaper.
    static constexpr double largestMissingShare = 0.7;
    // Bad answers for one chunk (decompressing to other bytes) before the file falls back.
    static constexpr int chunkAttempts = 2;

    // The session must outlive the fetch.
    explicit ChunkedFetch(TransferSession *session, QObject *parent = nullptr);
    // Stops everything; work on other threads is waited for, so the target is free afterwards.
    ~ChunkedFetch() override;

    // `target` is the temporary file, open for reading and writing, whose first `keptBytes` an
    // earlier run left. ended() follows once, from the event loop.
    void start(const File &file, QFile *target, qint64 keptBytes);
    // Ends as Failed with HttpTransfer::Error::Aborted.
    void abort();

    // Whether the target was written: a fallback must then start the file over.
    bool wroteTarget() const { return m_wroteTarget; }
    HttpTransfer::Error error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    // Why chunks were given up for a fallback, in English.
    QString fallBackReason() const { return m_fallBackReason; }
    // Chunk file bytes received from the network, the index's included.
    qint64 bytesFetched() const { return m_bytesFetched; }
    // The SHA-256 (32 raw bytes) of the whole target, read back from the first byte to the last,
    // once assembled.
    QByteArray sha256() const { return m_sha256; }
    // The host of each fetched chunk and where its bytes stand in the target.
    QList<HttpTransfer::Served> served() const { return m_served; }

signals:
    // Bytes of the new file produced so far (copied or fetched), of its size.
    void progress(qint64 produced, qint64 total);
    void ended(ChunkedFetch::Result result);

private:
    struct ChunkRequest;
    void onIndexDone(bool failed);
    void onReuseFound();
    void requestChunks();
    void onChunkDone(ChunkRequest *request, bool failed);
    void endRequest(ChunkRequest *request);
    void onCopyDone();
    void finishIfWhole();
    void onHashDone();
    void fallBack(const QString &why);
    void fail(HttpTransfer::Error error, const QString &why);
    void finish(Result result);
    void stopWork();
    void reportProgress();

    TransferSession *m_session;
    File m_file;
    QFile *m_target = nullptr;
    qint64 m_keptBytes = 0;
    std::unique_ptr<HttpTransfer> m_indexTransfer;
    QBuffer m_indexBody;
    ChunkIndex m_index;
    ChunkSeed::Reuse m_reuse;
    // Chunks to fetch, each once, with every index position it fills.
    QList<ChunkId> m_toFetch;
    QHash<ChunkId, QList<qsizetype>> m_positions;
    qsizetype m_nextToFetch = 0;
    std::vector<std::unique_ptr<ChunkRequest>> m_requests; // in flight
    QHash<ChunkId, int> m_badAnswers;
    int m_fetchLimit = 1;
    bool m_copying = false;
    QFutureWatcher<ChunkSeed::Reuse> m_findWatcher;
    QFutureWatcher<QString> m_copyWatcher;

public:
    // What the target holds once built: its SHA-256 and its size.
    struct Built
    {
        QByteArray sha256;
        qint64 size = -1;
    };

private:
    QFutureWatcher<Built> m_hashWatcher;
    bool m_olderCopyEnded = false; // written by the copy's worker
    QByteArray m_sha256;
    QList<HttpTransfer::Served> m_served;
    ChunkMemoryBudget m_ownBudget;
    QPointer<ChunkMemoryBudget> m_budget = &m_ownBudget;
    std::atomic<bool> m_cancelled { false };
    std::atomic<qint64> m_produced { 0 };
    QTimer m_progressTimer;
    qint64 m_reportedProgress = -1;
    qint64 m_bytesFetched = 0;
    int m_olderCopyFd = -1;
    bool m_wroteTarget = false;
    bool m_running = false;
    HttpTransfer::Error m_error = HttpTransfer::Error::None;
    QString m_errorString;
    QString m_fallBackReason;
};
