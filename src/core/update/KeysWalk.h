// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KeysDocument.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class HttpTransfer;
class QBuffer;
class TransferSession;

// The walk of the keys documents newer than the stored one: asks the server for cles/<N+1>.txt,
// checks it with the root left in force by the one before, then asks for N+2, and so on, until
// one answers 404 or 410, or 64 documents were walked (the next run goes on from there). One
// document at a time: each needs the root that the one before leaves. It tells its end once.
class KeysWalk : public QObject
{
    Q_OBJECT

public:
    static constexpr int maximumDocumentsPerRun = 64;

    enum class Verdict {
        Valid, // every document walked is valid, the latest has not expired (or there is none)
        Invalid, // a document failed its checks or was not served as asked
        Expired, // the walk is valid, but the latest document has expired
    };

    // The session must outlive the walk.
    explicit KeysWalk(TransferSession *session, QObject *parent = nullptr);
    ~KeysWalk() override;

    // `anchor`: the update key of maj.pub, the root before any document; `stored`: the document
    // accepted last time, when there is one. finished() follows from the event loop.
    void start(const QString &server, const Minisign::PublicKey &anchor, const std::optional<KeysDocument> &stored);

    Verdict verdict() const { return m_verdict; }
    // The latest valid document (stored or walked), when there is one.
    const std::optional<KeysDocument> &latest() const { return m_latest; }
    // The latest document's bytes when the walk found newer documents than the stored one and
    // every one was valid: what maj.cles becomes. Empty otherwise.
    QByteArray toStore() const { return m_verdict == Verdict::Invalid ? QByteArray() : m_walkedBytes; }
    // Why the walk failed, one English phrase naming the document; empty when Valid.
    QString englishReason() const { return m_englishReason; }

signals:
    void finished();

private:
    struct Fetch;
    void requestDocument();
    void onDocumentArrived();
    void onSignaturesArrived();
    void fail(const QString &reason);
    void end();
    void fetch(std::unique_ptr<Fetch> &slot, const QString &path, qint64 limit);
    QString documentName() const;

    TransferSession *m_session;
    QString m_server;
    Minisign::PublicKey m_root; // in force after the latest valid document
    std::optional<KeysDocument> m_latest;
    QByteArray m_walkedBytes;
    qint64 m_version = 0; // of the document asked for
    int m_walked = 0;
    QByteArray m_documentBytes;
    std::unique_ptr<Fetch> m_document;
    std::unique_ptr<Fetch> m_signature;
    std::unique_ptr<Fetch> m_rootSignature;
    int m_pending = 0;
    Verdict m_verdict = Verdict::Valid;
    QString m_englishReason;
};
