// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChecksumCheck.h"

#include "AtomicFile.h"
#include "GameLayout.h"
#include "HttpTransfer.h"
#include "UpdateEngine.h"

#include <QDateTime>
#include <QFile>

namespace {

// Downloads the checksum file, and its signature when an update key is present, then judges them
// together against the manifest. start launches the transfers, onTransferDone counts them down,
// and decide records either an accepted file, a warning or a refusal before finished() goes out.
// applyTo and storeAccepted work from that recorded state, so they belong after finished().
// Nothing here resets a refusal, so it holds for the rest of the object's life.
QString frenchTextOf(ChecksumAcceptance::Verdict verdict)
{
    switch (verdict) {
    case ChecksumAcceptance::MissingChecksum:
    case ChecksumAcceptance::MissingSignature:
        return QStringLiteral("Mise à jour refusée : signature absente.");
    case ChecksumAcceptance::BadSignature:
        return QStringLiteral("Mise à jour refusée : signature invalide.");
    case ChecksumAcceptance::Unparsable:
        return QStringLiteral("Mise à jour refusée : liste de contrôle illisible.");
    case ChecksumAcceptance::Rollback:
        return QStringLiteral("Mise à jour refusée : version plus ancienne.");
    case ChecksumAcceptance::Expired:
        return QStringLiteral("Mise à jour refusée : signature expirée.");
    case ChecksumAcceptance::ManifestMismatch:
        return QStringLiteral("Mise à jour refusée : liste des fichiers altérée.");
    case ChecksumAcceptance::Accepted:
    // decide asks for a text only when failsCheck() holds. Without a default label, compilers that
    // check enum switches can point out a verdict added later.
    case ChecksumAcceptance::NotUsed:
        break;
    }
    return {};
}

} // namespace

ChecksumCheck::ChecksumCheck(TransferSession *session, QObject *parent)
    : QObject(parent)
    , m_session(session)
{
}

// Defaulted here because the header only forward-declares HttpTransfer, and unique_ptr needs the
// complete type to delete it.
ChecksumCheck::~ChecksumCheck() = default;

void ChecksumCheck::start(const QString &serverUrl, const ManifestRecords &manifest)
{
    m_manifestBytes = manifest.bytes;
    m_key = readUpdateKey(GameLayout::keyFileName);
    // Follows the key's presence, not its usability: a damaged key still means signed mode, and
    // decide then refuses instead of falling back to unsigned rules.
    m_signedMode = m_key.present;

    const auto fetch = [this](const QString &url, qint64 limit, std::unique_ptr<QBuffer> &body,
                           std::unique_ptr<HttpTransfer> &transfer) {
        body = std::make_unique<QBuffer>();
        body->open(QIODevice::WriteOnly);
        transfer = std::make_unique<HttpTransfer>(m_session);
        // bodyOf looks only at error(), so an HTTP error status has to count as a failure;
        // otherwise an error page would be judged as a checksum file.
        transfer->setFailOnHttpError(true);
        transfer->setRetries(UpdateEngine::manifestRetries);
        transfer->setMaximumBodySize(limit);
        connect(transfer.get(), &HttpTransfer::done, this, &ChecksumCheck::onTransferDone);
        transfer->get(url, body.get());
        // Counted after get, so done has to arrive later from the event loop, not from within the
        // call. Both transfers are thus counted before either can end.
        ++m_pending;
    };
    // No larger than a line for each name of the manifest allows: a server cannot make the
    // launcher hold more than the manifest it already holds.
    qint64 nameBytes = 0;
    // For the names "a.dat" and "bc.dat" this gives 5 + 6 = 11 bytes, passed on with the count 2.
    for (const QByteArray &name : manifest.names)
        nameBytes += name.size();
    fetch(GameLayout::checksumUrl(serverUrl), ChecksumFile::maximumSize(manifest.names.size(), nameBytes),
        m_checksumBody, m_checksumTransfer);
    if (m_signedMode)
        fetch(
            GameLayout::signatureUrl(serverUrl), Minisign::maximumSignatureSize, m_signatureBody, m_signatureTransfer);
}

void ChecksumCheck::onTransferDone()
{
    // In signed mode the count goes 2, 1, 0, so whichever transfer ends last triggers the
    // decision; failed transfers count too.
    if (--m_pending == 0)
        decide();
}

void ChecksumCheck::decide()
{
    // Keeps a failed or unrequested download (nullopt) distinct from one that succeeded with an
    // empty body.
    const auto bodyOf = [](const std::unique_ptr<HttpTransfer> &transfer,
                            const std::unique_ptr<QBuffer> &body) -> std::optional<QByteArray> {
        if (!transfer || transfer->error() != HttpTransfer::Error::None)
            return std::nullopt;
        return body->data();
    };
    const std::optional<QByteArray> checksum = bodyOf(m_checksumTransfer, m_checksumBody);
    const std::optional<QByteArray> signature = bodyOf(m_signatureTransfer, m_signatureBody);

    QString problem;
    if (m_signedMode && !m_key.key) {
        refuse(QStringLiteral("Mise à jour refusée : clé illisible."),
            QStringLiteral("update refused: the update key %1 is unusable: %2")
                .arg(GameLayout::keyFileName, m_key.englishError));
    } else if (const std::optional<qint64> floor = acceptedSerieOf(GameLayout::checksumFileName, &problem);
               m_signedMode && !floor) {
        // The stored file sets the oldest update this game accepts: unread, it is not a floor of 0.
        refuse(QStringLiteral("Mise à jour refusée : liste locale illisible."),
            QStringLiteral("update refused: the accepted checksum file cannot be used (%1); restore it, or remove "
                           "it to accept the server's current update and then run update-game repair")
                .arg(problem));
    } else {
        // The fallback of 0 is reached only in unsigned mode: a signed check without a floor was
        // refused above.
        m_acceptance = acceptChecksumFile(
            m_key.key, checksum, signature, m_manifestBytes, floor.value_or(0), QDateTime::currentDateTimeUtc());
        if (m_acceptance.failsCheck())
            refuse(frenchTextOf(m_acceptance.verdict), QStringLiteral("update refused: ") + m_acceptance.englishReason);
        else if (m_acceptance.verdict == ChecksumAcceptance::NotUsed)
            m_englishReason = m_acceptance.englishReason; // already a whole warning line
    }
    // Kept as received, so that storeAccepted writes the very bytes that were judged. A refusal
    // sets them too, but storeAccepted returns before using them.
    if (checksum)
        m_checksumBytes = *checksum;
    // This runs inside a transfer's done signal, so deleting the sender outright would destroy it
    // while it is still emitting.
    m_checksumTransfer.release()->deleteLater();
    if (m_signatureTransfer)
        m_signatureTransfer.release()->deleteLater();
    // Emitted last, so receivers find the outcome complete and may call applyTo at once.
    emit finished();
}

// Also called from applyTo, so a check that passed decide can still become refused; each call
// replaces both texts.
void ChecksumCheck::refuse(const QString &french, const QString &english)
{
    m_refused = true;
    m_frenchReason = french;
    m_englishReason = english;
}

bool ChecksumCheck::applyTo(QList<FileToInstall> &files)
{
    if (m_refused)
        return false;
    const ChecksumFile *sums = checksumFile();
    if (!sums)
        return true;
    // In unsigned mode a file without an entry keeps the size and hash it came with.
    for (FileToInstall &file : files) {
        if (const ChecksumFile::Entry *entry = sums->find(file.name)) {
            file.size = entry->size;
            file.sha256 = entry->sha256;
        } else if (m_signedMode) {
            refuse(QStringLiteral("Mise à jour refusée : fichier non signé."),
                QStringLiteral("update refused: %1 has no line in the signed checksum file")
                    .arg(QString::fromLatin1(file.name)));
            // Entries before this one have already been changed, so the list is only partly
            // updated when false is returned.
            return false;
        }
    }
    return true;
}

// True means that nothing is left to do, not that a file was written. Without an accepted file,
// signed mode keeps the stored one as its floor, while unsigned mode removes it; existence is
// tested first because QFile::remove fails on a missing file.
bool ChecksumCheck::storeAccepted()
{
    // Unsigned games keep theirs too, for offline verification: its serie is a floor only where
    // the game holds the key (see ChecksumCheck::decide).
    if (m_refused)
        return true;
    // An unsigned update that goes on without checksums leaves nothing to verify against.
    if (!checksumFile())
        return m_signedMode || !QFile::exists(GameLayout::checksumFileName)
            || QFile::remove(GameLayout::checksumFileName);
    return writeFileAtomically(GameLayout::checksumFileName, m_checksumBytes).isEmpty();
}
