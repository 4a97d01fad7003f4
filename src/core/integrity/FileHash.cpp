// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileHash.h"

#include <QFile>

#include <openssl/evp.h>

namespace {

struct DigestFree
{
    void operator()(EVP_MD *digest) const { EVP_MD_free(digest); }
};

// Fetched once: an implicit fetch on every initialisation costs a provider lookup each time,
// which shows when thousands of small files are hashed.
const EVP_MD *sha256Digest()
{
    static const std::unique_ptr<EVP_MD, DigestFree> digest(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!digest)
        qFatal("OpenSSL offers no SHA-256");
    return digest.get();
}

} // namespace

struct Sha256::State
{
    struct ContextFree
    {
        void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, ContextFree> context { EVP_MD_CTX_new() };

    void restart()
    {
        if (!context || EVP_DigestInit_ex2(context.get(), sha256Digest(), nullptr) != 1)
            qFatal("SHA-256 cannot be initialised");
    }
};

Sha256::Sha256()
    : state(std::make_unique<State>())
{
    state->restart();
}

Sha256::~Sha256() = default;

void Sha256::add(QByteArrayView bytes)
{
    if (EVP_DigestUpdate(state->context.get(), bytes.data(), size_t(bytes.size())) != 1)
        qFatal("SHA-256 cannot take more bytes");
}

QByteArray Sha256::result()
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state->context.get(), reinterpret_cast<unsigned char *>(digest.data()), &length) != 1
        || length != unsigned(digest.size()))
        qFatal("SHA-256 cannot be completed");
    state->restart();
    return digest;
}

std::optional<QByteArray> sha256OfFile(const QString &path, qint64 *size, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (error)
            *error = QStringLiteral("cannot read \"%1\": %2").arg(path, file.errorString());
        return std::nullopt;
    }
    Sha256 hash;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 count = file.read(buffer.data(), buffer.size());
        if (count < 0) {
            if (error)
                *error = QStringLiteral("cannot read \"%1\": %2").arg(path, file.errorString());
            return std::nullopt;
        }
        if (count == 0)
            break;
        hash.add(QByteArrayView(buffer.constData(), count));
        total += count;
    }
    if (size)
        *size = total;
    return hash.result();
}
