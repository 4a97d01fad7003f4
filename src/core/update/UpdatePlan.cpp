// SPDX-License-Identifier: GPL-3.0-or-later
#include "UpdatePlan.h"

#include "GameLayout.h"
#include "ManifestLimits.h"
#include "RequestPath.h"
#include "TemporaryName.h"

#include <QHash>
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

const QByteArray gameFilesPath = GameLayout::gameFilesFolder.toLatin1();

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

bool isControlCharacter(char c)
{
    return (c >= 0 && c < 0x20) || c == 0x7f;
}

// Bytes that may change how a request's path decodes or where it ends: escapes, query and
// fragment, and those the toolkit's URL parser might treat in ways of its own.
bool mayReshapeRequest(char c)
{
    return c == '%' || c == '?' || c == '#' || c == '\\' || isControlCharacter(c);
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

int unfetchableCount(const QList<QByteArray> &names, const QList<QByteArray> &paths)
{
    int count = 0;
    for (qsizetype i = 0; i < names.size(); ++i)
        count += isFetchable(names.at(i), paths.at(i)) ? 0 : 1;
    return count;
}

bool isFetchable(const QByteArray &name, const QByteArray &path)
{
    return refusalOf(name, path) == Refusal::None;
}

Refusal refusalOf(const QByteArray &name, const QByteArray &path)
{
    if (!fitsFileSystem(name, ManifestLimits::temporaryComponentBytes) || !fitsFileSystem(path))
        return Refusal::BeyondFileSystem;
    if (!isSafeRelativePath(name) || !isSafeRelativePath(path))
        return Refusal::UnsafePath;
    if (holdsControlCharacter(name) || holdsControlCharacter(path))
        return Refusal::ControlCharacter;
    if (isBookkeepingName(name))
        return Refusal::Bookkeeping;
    if (!requestStaysInGameFiles(name))
        return Refusal::RequestLeavesGameFiles;
    return Refusal::None;
}

bool isSafeRelativePath(const QByteArray &path)
{
    // A NUL byte would cut the file name short, naming another file than the one requested.
    return !path.startsWith('/') && !path.contains('\0') && !holdsParentComponent(path);
}

bool holdsControlCharacter(const QByteArray &path)
{
    return std::any_of(path.cbegin(), path.cend(), isControlCharacter);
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
    static const QList<QByteArray> rootFiles = [] {
        QList<QByteArray> names;
        for (const QString &file : GameLayout::bookkeepingFileNames)
            names.append(file.toLatin1().toLower());
        return names;
    }();

    // Most names hold no "maj" in any case: told without more work. Setting bit 5 lowers an ASCII
    // capital and changes no other byte into 'm', 'a' or 'j'.
    bool holdsMaj = false;
    for (qsizetype i = 0; i + 3 <= name.size() && !holdsMaj; ++i)
        holdsMaj = (name[i] | 0x20) == 'm' && (name[i + 1] | 0x20) == 'a' && (name[i + 2] | 0x20) == 'j';
    if (!holdsMaj)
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
    if (TemporaryName::isOne(last))
        return true;
    return components == 1 && rootFiles.contains(last.toByteArray().toLower());
}

bool requestStaysInGameFiles(const QByteArray &name)
{
    // Most names: nothing to decode and no step up, so the request stays below. Bytes from 0x80
    // on are sent escaped and never decode to a dot or a slash.
    if (std::none_of(name.cbegin(), name.cend(), mayReshapeRequest) && !holdsParentComponent(name))
        return true;
    return RequestPath::staysBelow(QLatin1String(gameFilesPath), QString::fromLatin1(name));
}

} // namespace UpdatePlan
