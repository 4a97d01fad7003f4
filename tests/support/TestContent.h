// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>

// Bodies whose bytes depend on their place, so that a part written twice, at the wrong offset or
// left out shows: within 251 bytes the letters repeat every 26, and the whole every 6,526 bytes.
// Another `seed` gives other bytes of the same size.
inline QByteArray numbered(qsizetype size, int seed = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + i / 251 + seed) % 26);
    return bytes;
}

// The raw SHA-256 digest, from the toolkit: not the code under test.
inline QByteArray sha256Of(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Bytes with no repeats to match by chance, as compressed game data looks; the same for the same
// `seed`.
inline QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(generator.generate() >> 24);
    return bytes;
}
