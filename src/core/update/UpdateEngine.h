// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChunkMemoryBudget.h"
#include "DiskFlush.h"
#include "FetchJob.h"
#include "PacedInstallRecord.h"
#include "TransferSession.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <memory>

// One game file of an update, as the plan and the checksum file describe it.
struct FileToInstall
{
    QByteArray name; // path relative to the game directory, raw bytes taken as Latin-1
    int version = 0;
    qint64 size = -1; // with `sha256`, when a checksum file vouches for the content
    QByteArray sha256; // 32 raw bytes, or empty
};

// Fetches the files of an update and puts them in place, in order.
//
// Several files are requested ahead of the current one, each by a fetch job (FetchJob) into its
// own temporary file beside its target; a file is put in place only through StagedFile's commit
// gate, exactly its signed size and SHA-256. File i replaces the installed copy and enters the install record only
// after every file before it did. The first failure (in order) ends the update: the transfers
// ahead are aborted and their temporary files removed, the records made so far are written,
// and nothing after the failed file is put in place. A write of the install record that fails,
// the flush of the files it names included, ends the update as failed too: the record never
// names a file that a power cut could still take away, and an update that cannot be recorded
// did not happen.
class UpdateEngine : public QObject
{
    Q_OBJECT

public:
    enum class Outcome { Finished, Failed, Interrupted };
    Q_ENUM(Outcome)

    // The session must outlive the engine.
    explicit UpdateEngine(TransferSession *session, QObject *parent = nullptr);
    ~UpdateEngine() override; // as abort(), without the signals

    // Where file `name` is fetched from: `filesUrl` followed by the name.
    void setFilesUrl(const QString &filesUrl) { m_filesUrl = filesUrl; }
    // Where indexes and chunks are fetched from (the folder holding index/ and blocs/). Set, a
    // file that a checksum file vouches for, large enough, and of which older bytes are on disk
    // is built from chunks, only those missing being fetched; whole when that cannot be done.
    void setChunkStoreUrl(const QString &storeUrl) { m_storeUrl = storeUrl; }
    // The install record (maj.conf) and what it holds before the update.
    void setInstallRecord(const QString &fileName, const QList<QByteArray> &names, const QList<int> &versions);
    // Files requested beyond the current one. Over plain HTTP (HTTP/1.1) two per connection keep
    // every connection busy while the engine handles an answer; over HTTPS the files share one
    // HTTP/2 connection as streams, and a round trip is hidden only by many at once.
    static constexpr int fetchAheadHttp = 2 * TransferSession::defaultMaxConnectionsPerHost;
    static constexpr int fetchAheadHttps = 100;
    void setFetchAhead(int files) { m_fetchAhead = qMax(0, files); }

    // The bytes that chunk bodies may hold in memory at once, over every file of the update
    // (ChunkMemoryBudget::defaultBytes unless set).
    void setChunkMemory(qint64 bytes) { m_chunkMemory.setTotal(bytes); }

    // A file's transient failures are retried this often in a row (waits of 1, 2, 4, 8 and 16 s
    // with the session's default first delay) before the file fails.
    static constexpr int fileRetries = 5;
    // The manifest and its checksum files are retried less: the window waits for them at start.
    static constexpr int manifestRetries = 2;
    // A file is noted as resumable by a later run once this much of it has arrived.
    static constexpr qint64 resumableBytes = 1 << 20;

    // Makes the directories that the given manifest paths ask for, outermost first, each once,
    // each made durable in its parent at once (before any record can name a file inside it).
    // A directory that cannot be made is passed over: the file meant for it fails to open.
    static void createDirectories(const QList<QByteArray> &paths);
    // Removes the temporary files and notes that earlier runs left beside the files the manifest
    // names, except those of `files` (still to be fetched, so perhaps continued).
    static void removeLeftovers(const QList<QByteArray> &manifestNames, const QList<FileToInstall> &files);

    void start(const QList<FileToInstall> &files);
    // Ends a running update as Interrupted at once, whatever has ended meanwhile: jobs stopped,
    // nothing more put in place, temporary files removed, the records made so far written.
    // fileEnded(current, true) and finished() follow from the event loop.
    void abort();
    // The window is going away: as abort(), but no signal follows.
    void shutDown();

    bool isRunning() const { return m_running; }
    int currentIndex() const { return m_current; } // the oldest file not yet in place
    // The job of the oldest file not yet in place; null when none is running.
    FetchJob *currentTransfer() const;
    Transfer::Error failure() const { return m_failure; }
    QString failureString() const { return m_failureString; }
    const PacedInstallRecord &record() const { return m_record; }
    // Writes the install record now (after the files it names are flushed to disk), once a
    // write made in the background has ended. When the files cannot be flushed, the record is
    // not written: the entries stay pending.
    bool writeRecord();
    // Why the last write of the install record failed (the flush before it included); empty
    // when it succeeded.
    QString recordError() const { return m_recordError; }

signals:
    // Bytes of the current file received so far and its announced size (0 when unknown).
    void progress(qint64 received, qint64 total);
    // File `index` is in place and on record (failed false), or it failed and the update
    // stopped (failed true). Emitted in order, once per file at most.
    void fileEnded(int index, bool failed);
    // File `index` is fetched whole after all, not built from chunks, for the reason told.
    void fetchedWhole(int index, const QString &why);
    void finished(UpdateEngine::Outcome outcome);

private:
    struct Slot;
    void fillPipeline();
    void startTransfer(int index);
    std::unique_ptr<FetchJob> makeJob(Slot *slot);
    void requestWaitingFiles();
    void onJobDone(Slot *slot);
    void followCurrentProgress();
    void onCurrentProgress(qint64 received, qint64 total);
    void noteIfResumable(Slot *slot, qint64 received);
    void commitReadyFiles();
    void stop(Outcome outcome, Transfer::Error failure, const QString &why);
    void endRunning(Transfer::Error failure, const QString &why);
    void dropAllSlots();
    void writeRecordIfDue();
    QString endBackgroundWrite();
    void onBackgroundWriteEnded();

    TransferSession *m_session;
    QString m_filesUrl;
    QString m_storeUrl;
    PacedInstallRecord m_record;
    DiskFlush m_flush;
    // Paced writes are made on another thread: a flush may take long, and the window must not wait.
    // A thread of the engine's own: it ends with the engine, and is started by the thread that
    // runs the engine, with its rights.
    QThreadPool m_recordThread;
    QFutureWatcher<QString> m_recordWriter; // an English error sentence, empty when written
    QSet<QString> m_writingDirectories; // flushed by the write under way, given back if it fails
    bool m_backgroundWrite = false;
    QList<FileToInstall> m_files;
    std::vector<std::unique_ptr<Slot>> m_slots; // files in flight, in order from m_current
    ChunkMemoryBudget m_chunkMemory; // shared by the files built from chunks
    QSet<QString> m_temporaries; // their temporary files' names
    int m_fetchAhead = -1; // by the scheme of the files' address when not set
    int m_ahead = 0; // in force for the running update
    // Over HTTP/1.1 a connection carries one request at a time: the files ahead beyond the
    // connections wait here for one to end rather than in libcurl, which would look for a free
    // connection for every waiting transfer each time one ends.
    int m_requestLimit = 0; // in force for the running update
    int m_requested = 0; // transfers handed to the session and not ended
    int m_current = 0;
    int m_nextToStart = 0;
    bool m_running = false;
    bool m_failedAhead = false;
    Transfer::Error m_failure = Transfer::Error::None;
    QString m_failureString;
    QString m_recordError;
};
