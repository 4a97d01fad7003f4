// SPDX-License-Identifier: GPL-3.0-or-later
#include "RepairPlan.h"

#include "UpdatePlan.h"

#include <QHash>

// Turns the verifier's findings into a fetch list by looking each name up in the manifest, sorting
// out those that cannot be repaired.
RepairPlan RepairPlan::from(const QList<InstallVerifier::Finding> &findings, const ManifestRecords &manifest)
{
    // A name given twice stands at its first place, as the plan takes it.
    QHash<QByteArray, qsizetype> manifestIndex;
    // Walks backwards because insert() overwrites: for a name at 1 and 4, index 1 is stored last
    // and stays.
    for (qsizetype i = manifest.names.size() - 1; i >= 0; --i)
        manifestIndex.insert(manifest.names.at(i), i);
    RepairPlan plan;
    for (const InstallVerifier::Finding &finding : findings) {
        if (finding.kind == InstallVerifier::Finding::NoLine) {
            ++plan.cannotBeVerified;
            continue;
        }
        const auto index = manifestIndex.constFind(finding.name);
        if (index == manifestIndex.cend() || !UpdatePlan::isFetchable(finding.name, manifest.paths.at(*index))) {
            plan.notOffered.append(finding.name);
            continue;
        }
        // Both lists grow together, so files and paths share their indexes.
        plan.files.append({ finding.name, manifest.versions.at(*index), -1, {} });
        plan.paths.append(manifest.paths.at(*index));
    }
    return plan;
}
