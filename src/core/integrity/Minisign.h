// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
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
    // Reads the key line alone: the second line of that file, base64 without its line end.
    static std::optional<PublicKey> parseKeyLine(QByteArrayView line, QString *error = nullptr);

    // The key line as `minisign -G` writes it.
    QByteArray keyLine() const;

    // The key id as minisign prints it: 16 upper-case hex digits.
    QString keyIdText() const;

    bool operator==(const PublicKey &other) const { return keyId == other.keyId && key == other.key; }
    bool operator!=(const PublicKey &other) const { return !(*this == other); }
};

// True when `signatureFileBytes` is a valid signature of `message` by `key`: the key ids match
// and both the signature and the global signature (which covers the trusted comment) verify.
// On failure `error` (when given) says why in one English sentence.
bool verify(
    const PublicKey &key, const QByteArray &message, const QByteArray &signatureFileBytes, QString *error = nullptr);

// The same with the one of `keys` whose key id the signature names; false when none does.
bool verifyWithAnyOf(const QList<PublicKey> &keys, const QByteArray &message, const QByteArray &signatureFileBytes,
    QString *error = nullptr);

} // namespace Minisign
