// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChecksumPolicy.h"
#include "RecordFormat.h"
#include "UpdateEngine.h"

#include <QBuffer>
#include <QObject>
#include <QString>

#include <memory>

class HttpTransfer;
class TransferSession;

// The second half of an update check, once the manifest has arrived: fetches the checksum file
// beside it (and its signature when the game directory holds the update key), and tells whether
// the update may go on and what each game file must be.
//
// Signed mode (maj.pub present): anything but a valid, signed, current checksum file matching
// the manifest refuses the update. Unsigned mode: a valid checksum file is used to check the
// files; without one the update goes on as before, with a warning.
class ChecksumCheck : public QObject
{
    Q_OBJECT

public:
    // The session must outlive the check.
    explicit ChecksumCheck(TransferSession *session, QObject *parent = nullptr);
    ~ChecksumCheck() override;

    // `serverUrl`: scheme, host and port of the update server. Reads maj.pub and maj.sha256 of
    // the current directory. finished() follows from the event loop.
    void start(const QString &serverUrl, const ManifestRecords &manifest);

    // The update must not go on.
    bool isRefused() const { return m_refused; }
    // The checksum file was made for another manifest than the one fetched.
    bool describesOtherManifest() const { return m_acceptance.describesOtherManifest; }
    // The accepted checksum file, when one is in use.
    const ChecksumFile *checksumFile() const { return m_acceptance.file ? &*m_acceptance.file : nullptr; }

    // Gives each file its expected size and SHA-256. In signed mode a file that the checksum file
    // does not name refuses the update (false; isRefused() then holds).
    bool applyTo(QList<FileToInstall> &files);
    // Keeps the accepted checksum file in the game directory (atomically), in signed and unsigned
    // mode: the reference of offline verification, and with the key the floor of later checks.
    // No-op without one.
    bool storeAccepted();

    // Why the update was refused, or the warning of unsigned mode: one English line.
    QString englishReason() const { return m_englishReason; }
    // The update button's text for a refusal.
    QString frenchReason() const { return m_frenchReason; }

signals:
    void finished();

private:
    void onTransferDone();
    void decide();
    void refuse(const QString &french, const QString &english);

    TransferSession *m_session;
    QByteArray m_manifestBytes;
    QByteArray m_checksumBytes;
    std::unique_ptr<QBuffer> m_checksumBody;
    std::unique_ptr<QBuffer> m_signatureBody;
    std::unique_ptr<HttpTransfer> m_checksumTransfer;
    std::unique_ptr<HttpTransfer> m_signatureTransfer;
    UpdateKey m_key;
    bool m_signedMode = false;
    bool m_refused = false;
    int m_pending = 0;
    ChecksumAcceptance m_acceptance;
    QString m_englishReason;
    QString m_frenchReason;
};
