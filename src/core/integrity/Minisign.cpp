// SPDX-License-Identifier: GPL-3.0-or-later
#include "Minisign.h"

#include <QList>
#include <QStringList>

#include <algorithm>

#include <sodium.h>

namespace Minisign {
namespace {

// Reads minisign public keys and signature files and verifies messages against them with
// libsodium. Both kinds of file are split into lines, their base64 is decoded to exact lengths,
// and the bytes are cut into algorithm, key id and key or signature. Verification first matches
// the key id, then checks the signature of the message, then the global signature that binds the
// trusted comment. The verify functions start libsodium before they read the signature file.
// Failures come back as false or an empty optional, with the reason in `error` when the caller
// gave one.
const QByteArray untrustedPrefix = QByteArrayLiteral("untrusted comment: ");
const QByteArray trustedPrefix = QByteArrayLiteral("trusted comment: ");
// Algorithm and key id come first in both decoded lines. A key line holds 2 + 8 + 32 = 42 bytes,
// or 56 base64 characters; a signature line holds 2 + 8 + 64 = 74 bytes, or 100 characters with
// padding.
constexpr qsizetype algorithmBytes = 2;
constexpr qsizetype keyIdBytes = 8;

bool initialised()
{
    // sodium_init gives 0 the first time, 1 when the library was already started and a negative
    // number on failure. The outcome is kept, so a failed start is not tried again.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The lines of a small text file without their ends; a CR before the LF goes too. Lines after
// the `wanted` ones must be empty, so that two files glued together are not taken for one.
std::optional<QList<QByteArray>> lines(const QByteArray &text, qsizetype wanted)
{
    // A final line end leaves one empty item: "a\nb\n" splits into "a", "b" and "", which passes
    // for two wanted lines, while "a\nb\nc" is refused.
    QList<QByteArray> result = text.split('\n');
    for (QByteArray &line : result) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    if (result.size() < wanted)
        return std::nullopt;
    for (qsizetype i = wanted; i < result.size(); ++i) {
        if (!result.at(i).isEmpty())
            return std::nullopt;
    }
    result.resize(wanted);
    return result;
}

// Strict base64 (standard alphabet, padded) of exactly `size` bytes.
std::optional<QByteArray> decodeBase64(const QByteArray &text, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    size_t length = 0;
    // With no characters to ignore and no end pointer, libsodium refuses trailing characters, and
    // it fails when the data would overflow the buffer. Shorter data decodes without an error,
    // hence the comparison of lengths.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(bytes.data()), size_t(bytes.size()), text.constData(),
            size_t(text.size()), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || length != size_t(size))
        return std::nullopt;
    return bytes;
}

// Gives back false so that a verifying function can record the reason and refuse in one return
// statement.
bool setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// libsodium reads 64 bytes of signature and 32 of key whatever the arrays hold, so the lengths
// must be right beforehand: decodeBase64 fixes them for signatures and verifySignatureFile tests
// the key.
bool verifyDetached(const QByteArray &signature, const unsigned char *message, qsizetype size, const QByteArray &key)
{
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()), message,
               static_cast<unsigned long long>(size), reinterpret_cast<const unsigned char *>(key.constData()))
        == 0;
}

QString keyIdText(const QByteArray &keyId)
{
    // minisign prints the id as a little-endian 64-bit number.
    QByteArray reversed(keyId);
    // The id bytes 01 02 03 04 05 06 07 08 are shown as 0807060504030201.
    std::reverse(reversed.begin(), reversed.end());
    return QString::fromLatin1(reversed.toHex().toUpper());
}

} // namespace

std::optional<PublicKey> PublicKey::parse(const QByteArray &fileBytes, QString *error)
{
    const std::optional<QList<QByteArray>> fileLines = lines(fileBytes, 2);
    if (!fileLines) {
        setError(error, QStringLiteral("the public key file is not two lines"));
        return std::nullopt;
    }
    // Only the prefix is required. The rest of the comment is covered by no signature and is
    // dropped.
    if (!fileLines->at(0).startsWith(untrustedPrefix)) {
        setError(error, QStringLiteral("the public key file does not begin with \"untrusted comment: \""));
        return std::nullopt;
    }
    return parseKeyLine(fileLines->at(1), error);
}

std::optional<PublicKey> PublicKey::parseKeyLine(QByteArrayView line, QString *error)
{
    const auto fail = [error](const QString &reason) -> std::optional<PublicKey> {
        setError(error, reason);
        return std::nullopt;
    };
    const std::optional<QByteArray> decoded
        = decodeBase64(line.toByteArray(), algorithmBytes + keyIdBytes + crypto_sign_PUBLICKEYBYTES);
    if (!decoded)
        return fail(QStringLiteral("the public key is not base64 of the right length"));
    // Key lines carry "Ed" whichever way the key signs; the "ED" form occurs only in signature
    // files.
    if (!decoded->startsWith("Ed"))
        return fail(QStringLiteral("the public key is not an Ed25519 minisign key"));
    PublicKey key;
    key.keyId = decoded->mid(algorithmBytes, keyIdBytes);
    key.key = decoded->mid(algorithmBytes + keyIdBytes);
    return key;
}

// The reverse of parseKeyLine: a parsed key gives back the same 56 characters. It assumes a filled
// key, as the lengths are not tested here.
QByteArray PublicKey::keyLine() const
{
    return (QByteArrayLiteral("Ed") + keyId + key).toBase64();
}

QString PublicKey::keyIdText() const
{
    // The qualified name is needed: inside the class, the member function of the same name hides
    // the free one.
    return Minisign::keyIdText(keyId);
}

namespace {

struct SignatureFile
{
    // Kept as read; a value that is not known is refused later, when the signature is verified.
    QByteArray algorithm;
    QByteArray keyId;
    QByteArray signature;
    // The text after the prefix, without its line end: exactly the bytes that the global signature
    // covers.
    QByteArray trustedComment;
    QByteArray globalSignature;
};

std::optional<SignatureFile> readSignatureFile(const QByteArray &bytes, QString *error)
{
    const auto fail = [error](const QString &reason) -> std::optional<SignatureFile> {
        setError(error, reason);
        return std::nullopt;
    };
    const std::optional<QList<QByteArray>> fileLines = lines(bytes, 4);
    if (!fileLines)
        return fail(QStringLiteral("the signature file is not four lines"));
    if (!fileLines->at(0).startsWith(untrustedPrefix))
        return fail(QStringLiteral("the signature file does not begin with \"untrusted comment: \""));
    const std::optional<QByteArray> signatureLine
        = decodeBase64(fileLines->at(1), algorithmBytes + keyIdBytes + crypto_sign_BYTES);
    if (!signatureLine)
        return fail(QStringLiteral("the signature line is not base64 of the right length"));
    if (!fileLines->at(2).startsWith(trustedPrefix))
        return fail(QStringLiteral("the third line of the signature file is not a trusted comment"));
    const std::optional<QByteArray> globalSignature = decodeBase64(fileLines->at(3), crypto_sign_BYTES);
    if (!globalSignature)
        return fail(QStringLiteral("the global signature is not base64 of the right length"));
    SignatureFile file;
    file.algorithm = signatureLine->first(algorithmBytes);
    file.keyId = signatureLine->mid(algorithmBytes, keyIdBytes);
    file.signature = signatureLine->mid(algorithmBytes + keyIdBytes);
    // The prefix has to go, because minisign signs the comment without it; leaving it in would
    // make the global signature fail.
    file.trustedComment = fileLines->at(2).mid(trustedPrefix.size());
    file.globalSignature = *globalSignature;
    return file;
}

bool verifySignatureFile(const PublicKey &key, const QByteArray &message, const SignatureFile &file, QString *error)
{
    // A default-constructed PublicKey is empty, and libsodium would read past the end of its
    // bytes.
    if (key.keyId.size() != keyIdBytes || key.key.size() != crypto_sign_PUBLICKEYBYTES)
        return setError(error, QStringLiteral("the public key is not a minisign key"));
    // The id only tells which key to try and proves nothing by itself. Comparing it first gives a
    // clearer reason than a failed signature would.
    if (file.keyId != key.keyId)
        return setError(error,
            QStringLiteral("signed with key %1, not with the trusted key %2")
                .arg(keyIdText(file.keyId), key.keyIdText()));

    bool signatureValid = false;
    // "ED" signs the 64-byte BLAKE2b hash of the message and "Ed" the message itself. The two are
    // not interchangeable, so the algorithm named in the file decides what is verified.
    if (file.algorithm == "ED") {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, sizeof hash);
        // `sizeof hash` must be the same here and in the final call, since BLAKE2b mixes the
        // output length into its result.
        crypto_generichash_update(
            &state, reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()));
        crypto_generichash_final(&state, hash, sizeof hash);
        signatureValid = verifyDetached(file.signature, hash, sizeof hash, key.key);
    } else if (file.algorithm == "Ed") {
        signatureValid = verifyDetached(
            file.signature, reinterpret_cast<const unsigned char *>(message.constData()), message.size(), key.key);
    } else {
        return setError(error, QStringLiteral("unknown signature algorithm"));
    }
    if (!signatureValid)
        return setError(error, QStringLiteral("the signature does not match the file"));

    // Joining the signature and the comment ties them together: a comment taken from another
    // signature file, or edited, fails here even though the message's own signature is valid.
    const QByteArray globalMessage = file.signature + file.trustedComment;
    if (!verifyDetached(file.globalSignature, reinterpret_cast<const unsigned char *>(globalMessage.constData()),
            globalMessage.size(), key.key))
        return setError(error, QStringLiteral("the global signature does not match the trusted comment"));
    return true;
}

} // namespace

bool verify(const PublicKey &key, const QByteArray &message, const QByteArray &signatureFileBytes, QString *error)
{
    if (!initialised())
        return setError(error, QStringLiteral("the cryptographic library cannot start"));
    const std::optional<SignatureFile> file = readSignatureFile(signatureFileBytes, error);
    // When reading fails, the second half is not run, so `error` keeps the reader's reason.
    return file && verifySignatureFile(key, message, *file, error);
}

// Tries one key at most, the first whose id is the one in the signature file; the others are not
// tried when it fails. An empty list refuses every signature.
bool verifyWithAnyOf(
    const QList<PublicKey> &keys, const QByteArray &message, const QByteArray &signatureFileBytes, QString *error)
{
    if (!initialised())
        return setError(error, QStringLiteral("the cryptographic library cannot start"));
    const std::optional<SignatureFile> file = readSignatureFile(signatureFileBytes, error);
    if (!file)
        return false;
    const auto signer
        = std::find_if(keys.cbegin(), keys.cend(), [&file](const PublicKey &key) { return key.keyId == file->keyId; });
    // A lone key whose id does not match is still passed on: verifySignatureFile refuses it at the
    // id comparison, with the wording for a single trusted key.
    if (signer == keys.cend() && keys.size() == 1)
        return verifySignatureFile(keys.first(), message, *file, error);
    if (signer == keys.cend()) {
        QStringList trusted;
        for (const PublicKey &key : keys)
            trusted.append(key.keyIdText());
        return setError(error,
            QStringLiteral("signed with key %1, which is none of the trusted keys %2")
                .arg(keyIdText(file->keyId), trusted.join(QStringLiteral(", "))));
    }
    return verifySignatureFile(*signer, message, *file, error);
}

} // namespace Minisign
