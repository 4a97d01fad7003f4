// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "RecordFormat.h"
#include "UpdateEngine.h"
#include "UpdatePlan.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class ChecksumCheck;
class ChecksumFile;
class HttpTransfer;
class KeysDocument;
class QFile;
class TransferSession;

// The install record (maj.conf) as the check found it.
struct RecordedInstall
{
    bool found = false; // false: no record, a first install
    QList<QByteArray> names;
    QList<int> versions;

    static RecordedInstall read(const QString &fileName);
};

// The update check, for every front end: the manifest, the install record, the plan, the
// checksum file (and its signature when the game holds the update key), and, when asked, what
// an install needs on disk (the accepted checksum file stored, earlier runs' leftovers swept,
// the directories made). It tells its result once; the caller shows it.
class UpdateCheck : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        ManifestUnavailable, // the manifest's transfer failed
        Maintenance, // the manifest lists no file
        Refused, // the integrity checks refused the update
        LocalFailure, // the game directory cannot be written
        NoSpace, // the files to fetch do not fit on the game directory's file system
        Ready, // `files` is what the update fetches (perhaps nothing)
    };
    Q_ENUM(Outcome)

    // What the check writes in the game directory besides reading it.
    struct Effects
    {
        // The manifest's bytes go to this file as they arrive (the window's local maj.txt).
        QFile *streamManifestInto = nullptr;
        // Once the checks accepted it, the manifest replaces the local maj.txt atomically.
        bool keepManifest = false;
        // The files that the manifest has for the install record, checked against the checksum file.
        bool planFiles = true;
        // The accepted checksum file replaces the stored one: the floor of later checks; so does
        // the latest keys document of a valid walk (maj.cles).
        bool storeChecksums = false;
        // Leftovers of earlier runs swept and the planned files' directories made.
        bool prepareFiles = false;
    };

    struct Result
    {
        Outcome outcome = Outcome::ManifestUnavailable;
        ManifestRecords manifest;
        RecordedInstall record;
        UpdatePlan::Files plan;
        // The planned files with the size and SHA-256 that the checksum file gives them.
        QList<FileToInstall> files;
        QString frenchReason; // the update button's text for a refusal or a local failure
        // For a failure: why, in one English line; for an update that goes on unchecked: the warning.
        QString englishReason;
        qint64 missingBytes = 0; // NoSpace: how many more bytes the update needs
    };

    // The session must outlive the check. `server`: scheme, host and port of the update server.
    UpdateCheck(TransferSession *session, const QString &server, const Effects &effects, QObject *parent = nullptr);
    ~UpdateCheck() override;

    // The check in one go: finished() follows. Once ready, the session's mirrors are those of
    // the accepted checksum file; otherwise it has none. The manifest, the checksum file and its
    // signature always come from the server.
    void start();

    // The check in two steps, for a caller that follows the manifest's transfer itself: starts
    // the manifest's transfer and gives it (owned by the check); once it has ended, the caller
    // calls continueAfterManifest(), and finished() follows.
    HttpTransfer *fetchManifest();
    void continueAfterManifest();

    // Complete once finished() has been emitted.
    const Result &result() const { return m_result; }
    // The checksum file in use, when there is one: the reference of a repair.
    const ChecksumFile *checksumFile() const;
    // The keys document in force after the check, when there is one (stored or walked).
    const KeysDocument *keysInForce() const;
    // Gives `files` their expected size and SHA-256; false when the integrity checks refuse
    // one (the result's reasons then say why).
    bool applyChecksumsTo(QList<FileToInstall> &files);

    void abort();

    // A checksum file made for another manifest is fetched again, with the manifest, once and
    // after this long: a publication caught half-way is not an attack.
    static constexpr int republishedWaitMs = 1000;

signals:
    void finished();

private:
    void onBackgroundStepEnded();
    void onManifestRead();
    void onChecksumsChecked();
    void prepareInstall(); // on a worker thread
    void fetchAgain();
    void finish(Outcome outcome, const QString &englishReason = {});

    TransferSession *m_session;
    QString m_server;
    Effects m_effects;
    class ManifestSink;
    std::unique_ptr<ManifestSink> m_manifestSink;
    std::unique_ptr<HttpTransfer> m_manifestTransfer;
    std::unique_ptr<HttpTransfer> m_firstManifestTransfer; // the caller may still point at it
    bool m_fetchedAgain = false;
    std::unique_ptr<ChecksumCheck> m_checksums;
    Result m_result;
    // Steps that take time in proportion to the manifest run on a worker thread, one at a time.
    QFutureWatcher<Result> m_background;
    std::function<void()> m_backgroundStep; // what follows the step in flight
    Outcome m_preparedOutcome = Outcome::Ready;
    QString m_preparedReason;
};
