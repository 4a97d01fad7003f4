// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

// A minisign signer for tests: a fresh Ed25519 key pair made with libsodium, its public key file
// and signature files written byte for byte as `minisign -G` and `minisign -S` write them.
class TestSigner
{
public:
    enum class Algorithm {
        Prehashed, // "ED": signs the BLAKE2b-512 hash of the message, minisign's default
        Legacy, // "Ed": signs the message itself
    };

    TestSigner();

    QByteArray keyId() const { return m_keyId; }
    // "untrusted comment: ..." then base64("Ed" + key id + public key), each line ended by LF.
    QByteArray publicKeyFile() const;
    // The four-line .minisig of `message`.
    QByteArray sign(const QByteArray &message, Algorithm algorithm = Algorithm::Prehashed,
        const QByteArray &trustedComment = "timestamp:1765843200\tfile:maj.sha256\thashed") const;

private:
    QByteArray detachedSignature(const QByteArray &message) const;

    QByteArray m_keyId;
    QByteArray m_publicKey;
    QByteArray m_secretKey;
};
