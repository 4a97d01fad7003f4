// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChecksumPolicy.h"

#include "AtomicFile.h"
#include "FileHash.h"

#include <QFile>

namespace {

// Both small files; anything larger is not one of ours.
constexpr qint64 keyFileLimit = 4096;
constexpr qint64 storedChecksumLimit = qint64(1) << 30;

// Builds a refusal: a verdict with its reason, and no file set.
ChecksumAcceptance acceptance(ChecksumAcceptance::Verdict verdict, const QString &reason)
{
    ChecksumAcceptance result;
    result.verdict = verdict;
    result.englishReason = reason;
    return result;
}

// The path without any key. Each failure gives NotUsed with a warning rather than the specific
// verdicts of the signed path, and neither the serie nor the expiry is examined.
ChecksumAcceptance acceptUnsigned(const std::optional<QByteArray> &checksumBytes, const QByteArray &manifestBytes)
{
    const QString prefix = QStringLiteral("warning: going on without checksums: ");
    if (!checksumBytes)
        return acceptance(ChecksumAcceptance::NotUsed, prefix + QStringLiteral("maj.sha256 could not be fetched"));
    QString error;
    std::optional<ChecksumFile> file = ChecksumFile::parse(*checksumBytes, &error);
    if (!file)
        return acceptance(ChecksumAcceptance::NotUsed, prefix + QStringLiteral("maj.sha256 is invalid: ") + error);
    const QString mismatch = file->manifestMismatch(manifestBytes);
    if (!mismatch.isEmpty()) {
        ChecksumAcceptance result = acceptance(ChecksumAcceptance::NotUsed, prefix + mismatch);
        // Set apart from the other failures because the checksum file itself parsed well and
        // merely belongs to another maj.txt.
        result.describesOtherManifest = true;
        return result;
    }
    ChecksumAcceptance result;
    result.verdict = ChecksumAcceptance::Accepted;
    result.file = std::move(file);
    return result;
}

} // namespace

ChecksumAcceptance acceptChecksumFile(const std::optional<Minisign::PublicKey> &key,
    const std::optional<QByteArray> &checksumBytes, const std::optional<QByteArray> &signatureBytes,
    const QByteArray &manifestBytes, qint64 acceptedSerie, const QDateTime &now)
{
    // No key becomes an empty list, which the other overload takes as the unsigned path.
    return acceptChecksumFile(key ? QList<Minisign::PublicKey> { *key } : QList<Minisign::PublicKey>(), checksumBytes,
        signatureBytes, manifestBytes, acceptedSerie, now);
}

// The order of the checks decides which verdict is given when several would apply. The signature
// covers the raw bytes and is verified before they are parsed, so serie, expiry and hashes are
// read only from text that one of `signers` signed.
ChecksumAcceptance acceptChecksumFile(const QList<Minisign::PublicKey> &signers,
    const std::optional<QByteArray> &checksumBytes, const std::optional<QByteArray> &signatureBytes,
    const QByteArray &manifestBytes, qint64 acceptedSerie, const QDateTime &now)
{
    if (signers.isEmpty())
        return acceptUnsigned(checksumBytes, manifestBytes);

    if (!checksumBytes)
        return acceptance(ChecksumAcceptance::MissingChecksum, QStringLiteral("maj.sha256 could not be fetched"));
    if (!signatureBytes)
        return acceptance(
            ChecksumAcceptance::MissingSignature, QStringLiteral("maj.sha256.minisig could not be fetched"));
    QString error;
    if (!Minisign::verifyWithAnyOf(signers, *checksumBytes, *signatureBytes, &error))
        return acceptance(
            ChecksumAcceptance::BadSignature, QStringLiteral("the signature of maj.sha256 is not valid: ") + error);
    std::optional<ChecksumFile> file = ChecksumFile::parse(*checksumBytes, &error);
    if (!file)
        return acceptance(ChecksumAcceptance::Unparsable, QStringLiteral("maj.sha256 is invalid: ") + error);
    // An equal serie passes, so the file accepted last time can be accepted again: with 12
    // accepted, 11 is refused while 12 and 13 go on.
    if (file->serie < acceptedSerie)
        return acceptance(ChecksumAcceptance::Rollback,
            QStringLiteral("maj.sha256 has serie %1, older than the accepted serie %2")
                .arg(file->serie)
                .arg(acceptedSerie));
    // The expiry second itself still counts as valid, and a file without an expire line does not
    // expire.
    if (file->expire && now.toUTC() > *file->expire)
        return acceptance(ChecksumAcceptance::Expired,
            QStringLiteral("maj.sha256 expired at %1")
                .arg(QString::fromLatin1(ChecksumFile::formatTime(*file->expire))));
    const QString mismatch = file->manifestMismatch(manifestBytes);
    // Comes last, so on this path describesOtherManifest also tells that the file is signed, not
    // older than the accepted serie and not expired.
    if (!mismatch.isEmpty()) {
        ChecksumAcceptance result = acceptance(ChecksumAcceptance::ManifestMismatch, mismatch);
        result.describesOtherManifest = true;
        return result;
    }

    ChecksumAcceptance result;
    result.verdict = ChecksumAcceptance::Accepted;
    result.file = std::move(file);
    return result;
}

std::optional<qint64> acceptedSerieOf(const QString &path, QString *problem)
{
    // Gives no value rather than 0: a 0 would make every serie acceptable and so drop the
    // protection against older files.
    const auto unusable = [&](const QString &why) -> std::optional<qint64> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    QFile file(path);
    // No stored file means that nothing was accepted yet. parse() requires a serie of at least 1,
    // so 0 refuses none.
    if (!file.exists())
        return 0;
    if (!file.open(QIODevice::ReadOnly))
        return unusable(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    // Tested before readAll(), which takes the whole file into memory.
    if (file.size() > storedChecksumLimit)
        return unusable(QStringLiteral("%1 is too large to be a checksum file").arg(path));
    QString error;
    const std::optional<ChecksumFile> stored = ChecksumFile::parse(file.readAll(), &error);
    if (!stored)
        return unusable(QStringLiteral("%1 is not a valid checksum file: %2").arg(path, error));
    return stored->serie;
}

// Gives three distinct outcomes: no file, a usable key, or a file that is present with an error
// and no key. A caller must look at `present` and the error, since an unset key alone does not
// mean that none was installed.
UpdateKey readUpdateKey(const QString &path)
{
    UpdateKey result;
    const SmallFile file = readSmallFile(path, keyFileLimit);
    result.present = file.present;
    // For a missing file the error passed on is not about reading, and `present` stays false.
    if (!file.bytes) {
        result.englishError = file.englishError;
        return result;
    }
    // readSmallFile() reads up to one byte past the limit, so 4097 bytes here mean a longer file
    // whose content may be cut.
    if (file.bytes->size() > keyFileLimit) {
        result.englishError = QStringLiteral("%1 is too large to be a minisign public key").arg(path);
        return result;
    }
    QString error;
    result.key = Minisign::PublicKey::parse(*file.bytes, &error);
    if (!result.key)
        result.englishError = QStringLiteral("%1 is not a minisign public key: %2").arg(path, error);
    return result;
}
