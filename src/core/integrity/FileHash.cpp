// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileHash.h"

#include <QFile>

#include <sodium.h>

struct Sha256::State
{
    crypto_hash_sha256_state sodium;
};

Sha256::Sha256()
    : state(std::make_unique<State>())
{
    // Picks the library's fastest implementations once; harmless when done already.
    static const bool sodiumReady = sodium_init() >= 0;
    Q_UNUSED(sodiumReady);
    crypto_hash_sha256_init(&state->sodium);
}

Sha256::~Sha256() = default;

void Sha256::add(QByteArrayView bytes)
{
    crypto_hash_sha256_update(&state->sodium, reinterpret_cast<const unsigned char *>(bytes.data()),
        static_cast<unsigned long long>(bytes.size()));
}

QByteArray Sha256::result()
{
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256_final(&state->sodium, reinterpret_cast<unsigned char *>(digest.data()));
    crypto_hash_sha256_init(&state->sodium);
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
