// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "InstallVerifier.h"
#include "RecordFormat.h"
#include "UpdateEngine.h"

#include <QByteArray>
#include <QList>

// What a repair fetches: each missing or different file that the server's manifest still offers,
// at the manifest's version, once. The rest is left as it is.
struct RepairPlan
{
    QList<FileToInstall> files; // without size and SHA-256: the checksum file gives them
    QList<QByteArray> paths; // the manifest's path of each file, for its directories
    QList<QByteArray> notOffered; // no longer in the manifest, or not a name the update fetches
    int cannotBeVerified = 0; // no line in the checksum file: nothing to repair them against

    static RepairPlan from(const QList<InstallVerifier::Finding> &findings, const ManifestRecords &manifest);
};
