// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSigner.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

// Makes a random key id and an Ed25519 key pair, and from them writes minisign key and signature
// files. The library is started first, as the random bytes and the keys depend on it; a negative
// result throws, so no signer exists without keys. The keys never change afterwards, so everything
// one object writes fits together.
TestSigner::TestSigner()
    : m_keyId(8, Qt::Uninitialized)
    , m_publicKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized)
    , m_secretKey(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized)
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
    randombytes_buf(m_keyId.data(), size_t(m_keyId.size()));
    crypto_sign_keypair(
        reinterpret_cast<unsigned char *>(m_publicKey.data()), reinterpret_cast<unsigned char *>(m_secretKey.data()));
}

QByteArray TestSigner::publicKeyFile() const
{
    // The comment shows the id with its bytes reversed: 01 02 up to 08 reads 0807060504030201. The
    // encoded line keeps the stored order.
    QByteArray reversedId = m_keyId;
    std::reverse(reversedId.begin(), reversedId.end());
    return "untrusted comment: minisign public key " + reversedId.toHex().toUpper() + '\n'
        + (QByteArray("Ed") + m_keyId + m_publicKey).toBase64() + '\n';
}

QByteArray TestSigner::detachedSignature(const QByteArray &message) const
{
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    // No length is asked for, since the signature size is fixed and the array already has it.
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
        reinterpret_cast<const unsigned char *>(message.constData()), static_cast<unsigned long long>(message.size()),
        reinterpret_cast<const unsigned char *>(m_secretKey.constData()));
    return signature;
}

QByteArray TestSigner::sign(const QByteArray &message, Algorithm algorithm, const QByteArray &trustedComment) const
{
    QByteArray signature;
    if (algorithm == Algorithm::Prehashed) {
        QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
        crypto_generichash(reinterpret_cast<unsigned char *>(hash.data()), size_t(hash.size()),
            reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()), nullptr, 0);
        signature = detachedSignature(hash);
    } else {
        signature = detachedSignature(message);
    }
    const QByteArray algorithmName = algorithm == Algorithm::Prehashed ? "ED" : "Ed";
    // Covers the raw signature followed by the comment, so altering either one breaks it.
    const QByteArray globalSignature = detachedSignature(signature + trustedComment);
    return "untrusted comment: signature from the test signer\n" + (algorithmName + m_keyId + signature).toBase64()
        + "\ntrusted comment: " + trustedComment + '\n' + globalSignature.toBase64() + '\n';
}
