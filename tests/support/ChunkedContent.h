// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChunkId.h"
#include "ChunkIndex.h"
#include "ChunkLayout.h"
#include "Chunker.h"
#include "TestContent.h"

#include <QByteArray>

// A file's chunks as the publishing tool would cut and name them, and where a server offers them.

// The folder holding index/ and blocs/, below a host's base.
inline const QByteArray storeRoute = "/Fichiers_jeu/";

// The chunks of `content` cut with casync's defaults.
inline ChunkIndex indexOf(const QByteArray &content)
{
    ChunkIndex index;
    qint64 start = 0;
    for (const qint64 end : Chunker::chunkEnds(content)) {
        index.chunks.append({ end, chunkIdOf(content.constData() + start, end - start) });
        start = end;
    }
    return index;
}

inline QByteArray chunkRoute(const ChunkId &id)
{
    return storeRoute + ChunkLayout::chunkPath(id).toLatin1();
}

inline QByteArray indexRoute(const QByteArray &content)
{
    return storeRoute + ChunkLayout::indexPath(sha256Of(content)).toLatin1();
}
