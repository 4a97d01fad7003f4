// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <optional>

// SHA-256 fed piece by piece, for content that streams (a download, a file read in chunks).
// OpenSSL's, which uses the processor's SHA instructions where it has them.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(QByteArrayView bytes);
    // The 32-byte digest of everything added; the hasher then starts again from nothing.
    QByteArray result();

private:
    struct State;
    std::unique_ptr<State> state;
};

// The SHA-256 (32 raw bytes) of the file at `path`, read once in chunks; its size goes to `size`
// when given. Nothing when the file cannot be read; `error` (when given) then says why.
std::optional<QByteArray> sha256OfFile(const QString &path, qint64 *size = nullptr, QString *error = nullptr);
