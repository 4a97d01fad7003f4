// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Verification of detached signatures in minisign's file formats (Ed25519, libsodium).
//   public key file:  "untrusted comment: ..." line, then base64("Ed" + key id (8) + key (32))
//   signature file:   "untrusted comment: ..." line,
//                     base64(algorithm (2) + key id (8) + signature (64)),
//                     "trusted comment: TEXT" line,
//                     base64(global signature (64) over signature + TEXT)
// Algorithm "ED" signs the BLAKE2b-512 hash of the message (minisign's default); legacy "Ed"
// signs the message itself. A line may end in CRLF; lines after the last field must be empty.
namespace Minisign {

// A signature file is four short lines; minisign bounds its comments (1 KiB untrusted, 8 KiB
// trusted), so anything beyond this is not a signature.
constexpr qint64 maximumSignatureSize = 16 * 1024;

struct PublicKey
{
    QByteArray keyId; // 8 bytes, as stored
    QByteArray key; // 32 bytes, Ed25519

    // Reads the file that `minisign -G` writes. On failure `error` (when given) says why.
    static std::optional<PublicKey> parse(const QByteArray &fileBytes, QString *error = nullptr);

    // The key id as minisign prints it: 16 upper-case hex digits.
    QString keyIdText() const;
};

// True when `signatureFileBytes` is a valid signature of `message` by `key`: the key ids match
// and both the signature and the global signature (which covers the trusted comment) verify.
// On failure `error` (when given) says why in one English sentence.
bool verify(
    const PublicKey &key, const QByteArray &message, const QByteArray &signatureFileBytes, QString *error = nullptr);

} // namespace Minisign
