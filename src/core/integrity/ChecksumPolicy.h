// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChecksumFile.h"
#include "Minisign.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// Whether the checksum file fetched beside a manifest may be used, from bytes already fetched.
// Signed mode (a public key is given): the file and its signature must both be there, the
// signature valid for the key, the serie not lower than the accepted one, the expiry not past
// and the manifeste line matching the manifest's bytes; anything else fails the update check.
// Unsigned mode: the file is used when it is there, valid and matches the manifest; otherwise
// the update goes on without it (NotUsed) and the caller warns. The unsigned file guards
// against corruption only, so its serie and expiry are not looked at.
struct ChecksumAcceptance
{
    enum Verdict {
        Accepted,
        NotUsed,
        MissingChecksum,
        MissingSignature,
        BadSignature,
        Unparsable,
        Rollback,
        Expired,
        ManifestMismatch,
    };

    Verdict verdict = NotUsed;
    std::optional<ChecksumFile> file; // set when Accepted
    QString englishReason; // one line for standard error; empty when Accepted
    // The checksum file was made for another manifest: perhaps a publication caught half-way.
    bool describesOtherManifest = false;

    // True when the update check must stop (signed mode's refusals).
    bool failsCheck() const { return verdict != Accepted && verdict != NotUsed; }
};

// `checksumBytes` and `signatureBytes` are unset when the file was missing or not answered with
// 2xx. `acceptedSerie` is the floor from the stored maj.sha256, 0 when there is none. The
// expiry is past when `now` is later than it.
ChecksumAcceptance acceptChecksumFile(const std::optional<Minisign::PublicKey> &key,
    const std::optional<QByteArray> &checksumBytes, const std::optional<QByteArray> &signatureBytes,
    const QByteArray &manifestBytes, qint64 acceptedSerie, const QDateTime &now);
// The same with the keys that may sign it: the release keys of the keys document in force, or
// the update key alone when there is none (the signature's key id chooses one). Empty: unsigned.
ChecksumAcceptance acceptChecksumFile(const QList<Minisign::PublicKey> &signers,
    const std::optional<QByteArray> &checksumBytes, const std::optional<QByteArray> &signatureBytes,
    const QByteArray &manifestBytes, qint64 acceptedSerie, const QDateTime &now);

// The serie of the checksum file stored at `path` (the game directory's maj.sha256): 0 when
// there is none; nothing when one is there but cannot be read or does not parse, and `problem`
// (when given) says why in English. It was verified when it was stored, so it is not verified
// again.
std::optional<qint64> acceptedSerieOf(const QString &path, QString *problem = nullptr);

// The game directory's maj.pub. A key file that is there but unreadable must fail the update
// check rather than fall back to unsigned mode.
struct UpdateKey
{
    bool present = false; // the file exists
    std::optional<Minisign::PublicKey> key; // set when present and readable
    QString englishError; // why a present file is unusable
};
UpdateKey readUpdateKey(const QString &path);
