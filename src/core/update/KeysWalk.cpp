// SPDX-License-Identifier: GPL-3.0-or-later
#include "KeysWalk.h"

#include "GameLayout.h"
#include "HttpTransfer.h"
#include "TextFields.h"
#include "UpdateEngine.h"

#include <QBuffer>
#include <QDateTime>

// Runs the walk as a chain of transfers: a document first, then its signature and, where it names
// another root, a second signature, then the next version. Filled Fetch slots tell which step is
// under way, and m_pending how many of its transfers are still out; the last one to finish calls
// the handler. A handler empties its slots before new ones are filled, and after start() m_root
// and m_latest change only once a document is accepted. The walk stops in fail() or end(), which
// emit finished().
struct KeysWalk::Fetch
{
    std::unique_ptr<HttpTransfer> transfer;
    QBuffer *body = nullptr; // the transfer's child
};

namespace {

// What a fetch brought: its body when it was served whole with a 200. `absent` tells a 404 or
// a 410, which say that the file does not exist; anything else is a failure, told by `why`.
std::optional<QByteArray> takeBody(std::unique_ptr<HttpTransfer> transfer, QBuffer *body, bool *absent, QString *why)
{
    std::optional<QByteArray> result;
    *absent = transfer->error() == HttpTransfer::Error::HttpStatus
        && (transfer->httpStatus() == 404 || transfer->httpStatus() == 410);
    if (transfer->error() == HttpTransfer::Error::None)
        result = body->data();
    else
        *why = transfer->errorString();
    // Not deleted inside its own signal.
    transfer.release()->deleteLater();
    return result;
}

} // namespace

KeysWalk::KeysWalk(TransferSession *session, QObject *parent)
    : QObject(parent)
    , m_session(session)
{
}

// Defined here, where Fetch is complete, as the unique_ptr members need that to delete it.
KeysWalk::~KeysWalk() = default;

void KeysWalk::start(
    const QString &server, const Minisign::PublicKey &anchor, const std::optional<KeysDocument> &stored)
{
    m_server = server;
    m_root = stored ? stored->root : anchor;
    m_latest = stored;
    // With version 4 stored, 5 is asked for and checked with the root of 4; with nothing stored, 1
    // is asked for and checked with the anchor.
    m_version = stored ? stored->version + 1 : 1;
    requestDocument();
}

QString KeysWalk::documentName() const
{
    return QStringLiteral("keys document ") + KeysDocument::path(m_version);
}

void KeysWalk::fetch(std::unique_ptr<Fetch> &slot, const QString &path, qint64 limit)
{
    slot = std::make_unique<Fetch>();
    slot->transfer = std::make_unique<HttpTransfer>(m_session);
    slot->body = new QBuffer(slot->transfer.get());
    slot->body->open(QIODevice::WriteOnly);
    HttpTransfer *transfer = slot->transfer.get();
    // takeBody() tells a missing file by the HttpStatus error, so a 404 must end as an error and
    // not as a body.
    transfer->setFailOnHttpError(true);
    transfer->setRetries(UpdateEngine::manifestRetries);
    // An endless body is cut here: the transfer fails as soon as it passes the limit.
    transfer->setMaximumBodySize(limit);
    // The two signature fetches bring this to 2: the first to finish leaves 1 and returns, the
    // second reaches 0 and goes on.
    ++m_pending;
    connect(transfer, &HttpTransfer::done, this, [this] {
        if (--m_pending > 0)
            return;
        if (m_document)
            onDocumentArrived();
        else
            onSignaturesArrived();
    });
    transfer->get(GameLayout::serverFileUrl(m_server, path), slot->body);
}

void KeysWalk::requestDocument()
{
    fetch(m_document, KeysDocument::path(m_version), KeysDocument::maximumSize);
}

void KeysWalk::onDocumentArrived()
{
    bool absent = false;
    QString why;
    // Leaves m_document empty, which sends the end of the signature fetches to
    // onSignaturesArrived() and not back here.
    const std::unique_ptr<Fetch> document = std::move(m_document);
    const std::optional<QByteArray> bytes = takeBody(std::move(document->transfer), document->body, &absent, &why);
    if (!bytes) {
        if (absent)
            end(); // nothing newer
        else
            fail(QStringLiteral("%1 could not be fetched: %2").arg(documentName(), why));
        return;
    }
    // Read before its signatures are asked for: only a new root needs its own.
    const std::optional<KeysDocument> parsed = KeysDocument::parse(*bytes, &why);
    if (!parsed) {
        fail(QStringLiteral("%1 is not valid: it is not a keys document: %2").arg(documentName(), why));
        return;
    }
    m_documentBytes = *bytes;
    const QString path = KeysDocument::path(m_version);
    fetch(m_signature, path + KeysDocument::signatureSuffix, Minisign::maximumSignatureSize);
    if (parsed->root != m_root)
        fetch(m_rootSignature, path + KeysDocument::rootSignatureSuffix, Minisign::maximumSignatureSize);
}

void KeysWalk::onSignaturesArrived()
{
    bool absent = false;
    QString why;
    const std::unique_ptr<Fetch> signatureFetch = std::move(m_signature);
    const std::optional<QByteArray> signature
        = takeBody(std::move(signatureFetch->transfer), signatureFetch->body, &absent, &why);
    // Stays empty when no root signature was asked for and also when its fetch failed;
    // acceptKeysDocument() gets it as it is.
    std::optional<QByteArray> rootSignature;
    QString rootWhy;
    if (const std::unique_ptr<Fetch> rootFetch = std::move(m_rootSignature))
        rootSignature = takeBody(std::move(rootFetch->transfer), rootFetch->body, &absent, &rootWhy);
    if (!signature) {
        fail(QStringLiteral("%1 is not valid: its signature %2 could not be fetched: %3")
                 .arg(documentName(), KeysDocument::path(m_version) + KeysDocument::signatureSuffix, why));
        return;
    }
    std::optional<KeysDocument> document
        = acceptKeysDocument(m_root, m_version, m_documentBytes, *signature, rootSignature, &why);
    if (!document) {
        fail(QStringLiteral("%1 is not valid: %2").arg(documentName(), why));
        return;
    }
    // Read before the move below takes the document away; the next version is checked with this
    // root.
    m_root = document->root;
    m_latest = std::move(document);
    m_walkedBytes = std::exchange(m_documentBytes, {});
    // With version 10 stored, a run accepts at most 11 to 74.
    if (++m_walked >= maximumDocumentsPerRun) {
        end();
        return;
    }
    ++m_version;
    requestDocument();
}

void KeysWalk::fail(const QString &reason)
{
    // m_latest keeps the last valid document, while toStore() gives nothing once the verdict is
    // Invalid.
    m_verdict = Verdict::Invalid;
    m_englishReason = reason;
    emit finished();
}

void KeysWalk::end()
{
    // Expiry is looked at here for the latest document alone; toStore() still gives the walked
    // bytes when it has expired.
    if (m_latest && m_latest->hasExpired(QDateTime::currentDateTimeUtc())) {
        m_verdict = Verdict::Expired;
        m_englishReason = QStringLiteral("keys document %1 expired at %2")
                              .arg(KeysDocument::path(m_latest->version),
                                  QString::fromLatin1(TextFields::formatUtcTime(*m_latest->expire)));
    }
    emit finished();
}
