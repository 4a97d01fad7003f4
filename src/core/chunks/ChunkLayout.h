// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChunkId.h"

#include <QByteArray>
#include <QString>

// Where chunks and indexes lie below the server's Fichiers_jeu/ folder (GameLayout::serverFolder),
// in casync's store layout. Usage:
//
//     server + GameLayout::serverFolder + ChunkLayout::chunkPath(id)        // a chunk's URL
//     server + GameLayout::serverFolder + ChunkLayout::indexPath(sha256)    // a file's index
namespace ChunkLayout {

inline const QString chunkFolder = QStringLiteral("blocs");
inline const QString indexFolder = QStringLiteral("index");
inline const QString chunkSuffix = QStringLiteral(".cacnk");
inline const QString indexSuffix = QStringLiteral(".caibx");

// "<first 4 hex digits>/<64 hex digits>.cacnk", relative to the chunk folder.
inline QString chunkPathInStore(const ChunkId &id)
{
    const QString hex = QString::fromLatin1(id.toHex());
    return hex.left(4) + QLatin1Char('/') + hex + chunkSuffix;
}

// "blocs/<first 4 hex digits>/<64 hex digits>.cacnk"
inline QString chunkPath(const ChunkId &id)
{
    return chunkFolder + QLatin1Char('/') + chunkPathInStore(id);
}

// "index/<64 hex digits>.caibx", for a file whose SHA-256 is the 32 raw bytes `sha256`.
inline QString indexPath(const QByteArray &sha256)
{
    return indexFolder + QLatin1Char('/') + QString::fromLatin1(sha256.toHex()) + indexSuffix;
}

} // namespace ChunkLayout
