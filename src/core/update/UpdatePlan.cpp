// SPDX-License-Identifier: GPL-3.0-or-later
#include "UpdatePlan.h"

#include "HttpTransfer.h"
#include "ManifestLimits.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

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

const QByteArray gameFilesPath = QByteArrayLiteral("/Fichiers_jeu/Vellamoria/");

// Calls `visit` with each component of `path` between slashes, empty ones included, until it
// returns false; returns whether every component was visited.
template <typename Visit> bool forEachComponent(const QByteArray &path, Visit visit)
{
    qsizetype start = 0;
    while (start <= path.size()) {
        qsizetype end = path.indexOf('/', start);
        if (end < 0)
            end = path.size();
        if (!visit(QByteArrayView(path).sliced(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

bool holdsParentComponent(const QByteArray &path)
{
    return !forEachComponent(path, [](QByteArrayView component) { return component != ".."; });
}

// Bytes that may change how a request's path decodes or where it ends: escapes, query and
// fragment, and those the toolkit's URL parser might treat in ways of its own.
bool mayReshapeRequest(char c)
{
    return c == '%' || c == '?' || c == '#' || c == '\\' || (c >= 0 && c < 0x20) || c == 0x7f;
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
        if (!isFetchable(name, path))
            continue;
        if (installed.contains({ name, serverVersions.at(i) }))
            continue;
        plan.names.append(name);
        plan.paths.append(path);
        plan.versions.append(serverVersions.at(i));
    }
    return plan;
}

bool isFetchable(const QByteArray &name, const QByteArray &path)
{
    return fitsFileSystem(name, ManifestLimits::temporaryComponentBytes) && fitsFileSystem(path)
        && isSafeRelativePath(name) && isSafeRelativePath(path) && !isBookkeepingName(name)
        && requestStaysInGameFiles(name);
}

bool isSafeRelativePath(const QByteArray &path)
{
    // A NUL byte would cut the file name short, naming another file than the one requested.
    return !path.startsWith('/') && !path.contains('\0') && !holdsParentComponent(path);
}

bool fitsFileSystem(const QByteArray &path, qsizetype lastComponentAtLeast)
{
    // No byte is looked at twice, and nothing is allocated.
    if (path.size() > ManifestLimits::maximumPathBytes)
        return false;
    qsizetype pathBytes = 0;
    qsizetype componentBytes = 0;
    for (const char c : path) {
        const qsizetype bytes = static_cast<unsigned char>(c) < 0x80 ? 1 : 2;
        pathBytes += bytes;
        componentBytes = c == '/' ? 0 : componentBytes + bytes;
        if (componentBytes > ManifestLimits::maximumComponentBytes)
            return false;
    }
    pathBytes += qMax<qsizetype>(0, lastComponentAtLeast - componentBytes);
    return pathBytes <= ManifestLimits::maximumPathBytes;
}

bool isBookkeepingName(const QByteArray &name)
{
    static const QList<QByteArrayView> rootFiles { "maj.txt", "maj.conf", "maj.sha256", "maj.sha256.minisig" };
    static const QRegularExpression temporaryName(QStringLiteral("^\\.maj-[0-9a-f]{16}(-[0-9]+)?\\.(part|resume)$"));

    if (!name.contains("maj"))
        return false;
    // "." and empty components name no directory: "./maj.conf" is the install record.
    qsizetype components = 0;
    QByteArrayView last;
    forEachComponent(name, [&](QByteArrayView component) {
        if (!component.isEmpty() && component != ".") {
            ++components;
            last = component;
        }
        return true;
    });
    if (last.startsWith(".maj-") && temporaryName.match(QString::fromLatin1(last)).hasMatch())
        return true;
    return components == 1 && rootFiles.contains(last);
}

bool requestStaysInGameFiles(const QByteArray &name)
{
    // Most names: nothing to decode and no step up, so the request stays below. Bytes from 0x80
    // on are sent escaped and never decode to a dot or a slash.
    if (std::none_of(name.cbegin(), name.cend(), mayReshapeRequest) && !holdsParentComponent(name))
        return true;
    const QUrl request = HttpTransfer::requestUrl(
        QStringLiteral("http://localhost") + QLatin1String(gameFilesPath) + QString::fromLatin1(name));
    return request.path(QUrl::FullyEncoded).startsWith(QLatin1String(gameFilesPath));
}

QList<QByteArray> directoryPrefixes(const QByteArray &path)
{
    QList<QByteArray> prefixes;
    for (qsizetype slash = path.indexOf('/'); slash >= 0; slash = path.indexOf('/', slash + 1))
        prefixes.append(path.left(slash + 1));
    return prefixes;
}

} // namespace UpdatePlan
