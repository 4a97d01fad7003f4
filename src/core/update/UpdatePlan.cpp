// SPDX-License-Identifier: GPL-3.0-or-later
#include "UpdatePlan.h"

#include <QHash>
#include <QSet>

namespace UpdatePlan {

namespace {

struct NameVersion
{
    QByteArray name;
    int version;
    bool operator==(const NameVersion &other) const { return version == other.version && name == other.name; }
};

size_t qHash(const NameVersion &key, size_t seed = 0)
{
    return ::qHash(key.name, seed) ^ ::qHash(key.version, seed);
}

} // namespace

Files filesToFetch(const QList<QByteArray> &installedNames, const QList<int> &installedVersions,
    const QList<QByteArray> &serverNames, const QList<QByteArray> &serverPaths, const QList<int> &serverVersions)
{
    QSet<NameVersion> installed;
    installed.reserve(installedNames.size());
    for (qsizetype i = 0; i < installedNames.size(); ++i)
        installed.insert({ installedNames.at(i), installedVersions.at(i) });

    Files plan;
    for (qsizetype i = 0; i < serverNames.size(); ++i) {
        const QByteArray &name = serverNames.at(i);
        const QByteArray &path = serverPaths.at(i);
        if (!isSafeRelativePath(name) || !isSafeRelativePath(path))
            continue;
        if (installed.contains({ name, serverVersions.at(i) }))
            continue;
        plan.names.append(name);
        plan.paths.append(path);
        plan.versions.append(serverVersions.at(i));
    }
    return plan;
}

bool isSafeRelativePath(const QByteArray &path)
{
    // A NUL byte would cut the file name short, naming another file than the one requested.
    if (path.startsWith('/') || path.contains('\0'))
        return false;
    qsizetype start = 0;
    while (start <= path.size()) {
        qsizetype end = path.indexOf('/', start);
        if (end < 0)
            end = path.size();
        if (end - start == 2 && path.at(start) == '.' && path.at(start + 1) == '.')
            return false;
        start = end + 1;
    }
    return true;
}

QList<QByteArray> directoryPrefixes(const QByteArray &path)
{
    QList<QByteArray> prefixes;
    for (qsizetype slash = path.indexOf('/'); slash >= 0; slash = path.indexOf('/', slash + 1))
        prefixes.append(path.left(slash + 1));
    return prefixes;
}

} // namespace UpdatePlan
