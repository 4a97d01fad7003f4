// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChecksumPolicy.h"

#include "FileHash.h"

#include <QFile>

namespace {

// Both small files; anything larger is not one of ours.
constexpr qint64 keyFileLimit = 4096;
constexpr qint64 storedChecksumLimit = qint64(1) << 30;

ChecksumAcceptance refuse(ChecksumAcceptance::Verdict verdict, const QString &reason)
{
    ChecksumAcceptance result;
    result.verdict = verdict;
    result.englishReason = reason;
    return result;
}

// Why the file does not describe `manifestBytes`, or an empty string when it does.
QString manifestMismatch(const ChecksumFile &file, const QByteArray &manifestBytes)
{
    if (file.manifestSize != manifestBytes.size())
        return QStringLiteral("maj.sha256 gives maj.txt a size of %1 bytes, but %2 arrived")
            .arg(file.manifestSize)
            .arg(manifestBytes.size());
    Sha256 hash;
    hash.add(manifestBytes);
    if (file.manifestSha256 != hash.result())
        return QStringLiteral("maj.sha256 gives maj.txt another SHA-256 than the one that arrived");
    return {};
}

ChecksumAcceptance acceptUnsigned(const std::optional<QByteArray> &checksumBytes, const QByteArray &manifestBytes)
{
    const QString prefix = QStringLiteral("warning: going on without checksums: ");
    if (!checksumBytes)
        return refuse(ChecksumAcceptance::NotUsed, prefix + QStringLiteral("maj.sha256 could not be fetched"));
    QString error;
    std::optional<ChecksumFile> file = ChecksumFile::parse(*checksumBytes, &error);
    if (!file)
        return refuse(ChecksumAcceptance::NotUsed, prefix + QStringLiteral("maj.sha256 is invalid: ") + error);
    const QString mismatch = manifestMismatch(*file, manifestBytes);
    if (!mismatch.isEmpty())
        return refuse(ChecksumAcceptance::NotUsed, prefix + mismatch);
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
    if (!key)
        return acceptUnsigned(checksumBytes, manifestBytes);

    if (!checksumBytes)
        return refuse(ChecksumAcceptance::MissingChecksum, QStringLiteral("maj.sha256 could not be fetched"));
    if (!signatureBytes)
        return refuse(ChecksumAcceptance::MissingSignature, QStringLiteral("maj.sha256.minisig could not be fetched"));
    QString error;
    if (!Minisign::verify(*key, *checksumBytes, *signatureBytes, &error))
        return refuse(
            ChecksumAcceptance::BadSignature, QStringLiteral("the signature of maj.sha256 is not valid: ") + error);
    std::optional<ChecksumFile> file = ChecksumFile::parse(*checksumBytes, &error);
    if (!file)
        return refuse(ChecksumAcceptance::Unparsable, QStringLiteral("maj.sha256 is invalid: ") + error);
    if (file->serie < acceptedSerie)
        return refuse(ChecksumAcceptance::Rollback,
            QStringLiteral("maj.sha256 has serie %1, older than the accepted serie %2")
                .arg(file->serie)
                .arg(acceptedSerie));
    if (file->expire && now.toUTC() > *file->expire)
        return refuse(ChecksumAcceptance::Expired,
            QStringLiteral("maj.sha256 expired at %1")
                .arg(QString::fromLatin1(ChecksumFile::formatTime(*file->expire))));
    const QString mismatch = manifestMismatch(*file, manifestBytes);
    if (!mismatch.isEmpty())
        return refuse(ChecksumAcceptance::ManifestMismatch, mismatch);

    ChecksumAcceptance result;
    result.verdict = ChecksumAcceptance::Accepted;
    result.file = std::move(file);
    return result;
}

qint64 acceptedSerieOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > storedChecksumLimit)
        return 0;
    const std::optional<ChecksumFile> stored = ChecksumFile::parse(file.readAll());
    return stored ? stored->serie : 0;
}

UpdateKey readUpdateKey(const QString &path)
{
    UpdateKey result;
    QFile file(path);
    if (!file.exists())
        return result;
    result.present = true;
    if (!file.open(QIODevice::ReadOnly)) {
        result.englishError = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return result;
    }
    if (file.size() > keyFileLimit) {
        result.englishError = QStringLiteral("%1 is too large to be a minisign public key").arg(path);
        return result;
    }
    QString error;
    result.key = Minisign::PublicKey::parse(file.readAll(), &error);
    if (!result.key)
        result.englishError = QStringLiteral("%1 is not a minisign public key: %2").arg(path, error);
    return result;
}
