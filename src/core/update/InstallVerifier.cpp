// SPDX-License-Identifier: GPL-3.0-or-later
#include "InstallVerifier.h"

#include "FileHash.h"
#include "GameLayout.h"
#include "ManifestLimits.h"
#include "RecordFormat.h"
#include "UpdatePlan.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace InstallVerifier {

namespace {

// The stored file was verified when it was stored; this only keeps a damaged one from taking
// the memory.
constexpr qint64 referenceSizeLimit = qint64(1) << 30;

} // namespace

// Gives, in manifest order, the names whose manifest version is among those recorded for them.
// Names and versions are paired by index, so each version list must be at least as long as its
// name list. With a recorded at 3 and 5 and b at 2, a manifest of a 5, b 3, c 1 gives a alone and
// counts 2 others.
QList<QByteArray> recordedCurrentFiles(const QList<QByteArray> &recordNames, const QList<int> &recordVersions,
    const QList<QByteArray> &manifestNames, const QList<int> &manifestVersions, int *notCurrent)
{
    // A name may stand in the record several times; all its versions are kept, and a match with
    // one is enough.
    QHash<QByteArray, QList<int>> recorded;
    recorded.reserve(recordNames.size());
    for (qsizetype i = 0; i < recordNames.size(); ++i)
        recorded[recordNames.at(i)].append(recordVersions.at(i));

    QList<QByteArray> current;
    QSet<QByteArray> seen;
    int others = 0;
    for (qsizetype i = 0; i < manifestNames.size(); ++i) {
        const QByteArray &name = manifestNames.at(i);
        // What the plan would never fetch is not a game file to verify (the path only places
        // directories).
        if (!UpdatePlan::isFetchable(name, {}) || seen.contains(name))
            continue;
        // The first manifest line of a name decides for it: a later line with another version is
        // neither compared nor counted.
        seen.insert(name);
        const auto found = recorded.constFind(name);
        if (found != recorded.cend() && found->contains(manifestVersions.at(i)))
            current.append(name);
        else
            ++others;
    }
    if (notCurrent)
        *notCurrent = others;
    return current;
}

// Adds at most one finding per name, in the order of `names`; a name without one matched in size
// and hash. Progress is called before each file with an index from 0, so it never reports i equal
// to total.
Result verifyFiles(const ChecksumFile &reference, const QList<QByteArray> &names, const Progress &progress)
{
    Result result;
    const int total = int(names.size());
    for (int i = 0; i < total; ++i) {
        const QByteArray &name = names.at(i);
        if (progress)
            progress(i, total, name);
        const ChecksumFile::Entry *expected = reference.find(name);
        if (!expected) {
            result.findings.append({ name, Finding::NoLine, {} });
            continue;
        }
        const QString path = GameLayout::localPath(name);
        // QFileInfo follows symbolic links: a link whose target is gone is told as Missing, and
        // the size compared is the target's.
        const QFileInfo info(path);
        if (!info.exists()) {
            result.findings.append({ name, Finding::Missing, {} });
            continue;
        }
        // A size that differs tells without reading the file.
        if (info.isFile() && info.size() != expected->size) {
            result.findings.append({ name, Finding::Differs,
                QStringLiteral("%1 bytes instead of %2").arg(info.size()).arg(expected->size) });
            continue;
        }
        qint64 size = 0;
        QString error;
        // What is not a regular file skips the size test above and is left to this read; when no
        // hash comes back, it is told as Unreadable.
        const std::optional<QByteArray> hash = sha256OfFile(path, &size, &error);
        if (!hash) {
            result.findings.append({ name, Finding::Unreadable, error });
            continue;
        }
        // Counts only files that were hashed, differing ones included. Those missing, without a
        // line, or already told by their size are left out.
        ++result.checked;
        result.bytesChecked += size;
        // Compared again with the size the read gave, as the file may have changed since the test
        // above.
        if (size != expected->size)
            result.findings.append(
                { name, Finding::Differs, QStringLiteral("%1 bytes instead of %2").arg(size).arg(expected->size) });
        else if (*hash != expected->sha256)
            result.findings.append({ name, Finding::Differs, QStringLiteral("SHA-256 differs") });
    }
    return result;
}

Reference referenceFor(ChecksumFile checksums, const QList<QByteArray> &recordNames, const QList<int> &recordVersions,
    const QList<QByteArray> &manifestNames, const QList<int> &manifestVersions)
{
    // The checksums are moved in first, then the names and the count are filled in place. The last
    // field is false here, and true when localReference() has to do without the manifest.
    Reference reference { std::move(checksums), {}, 0, false };
    reference.names
        = recordedCurrentFiles(recordNames, recordVersions, manifestNames, manifestVersions, &reference.notChecked);
    return reference;
}

// Only the checksum file can make this fail: absent, unreadable, too large or not parsed. Trouble
// with the manifest merely leads to the record-only list below. `problem` may be null, and is left
// as it was on success.
std::optional<Reference> localReference(QString *problem)
{
    const auto fail = [problem](const QString &why) -> std::optional<Reference> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    const QString &path = GameLayout::checksumFileName;
    QFile file(path);
    if (!file.exists())
        return fail(QStringLiteral("no accepted checksum file (%1) is stored in the game directory").arg(path));
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    // Tested before readAll() takes the whole file into memory; a file of exactly the limit still
    // passes.
    if (file.size() > referenceSizeLimit)
        return fail(QStringLiteral("%1 is too large to be a checksum file").arg(path));
    QString error;
    std::optional<ChecksumFile> checksums = ChecksumFile::parse(file.readAll(), &error);
    if (!checksums)
        return fail(QStringLiteral("%1 is not a valid checksum file: %2").arg(path, error));

    QList<QByteArray> recordNames;
    QList<int> recordVersions;
    RecordFormat::readFile(GameLayout::recordFileName, recordNames, nullptr, recordVersions);
    QFile manifestFile(GameLayout::manifestFileName);
    if (manifestFile.open(QIODevice::ReadOnly) && manifestFile.size() <= ManifestLimits::maximumManifestSize) {
        // The manifest is used only if the checksum file agrees with its bytes; otherwise its
        // versions could belong to other contents than the hashes describe. The checksums are
        // moved only on the path that returns, so they are still whole for the code below.
        const ManifestRecords manifest = ManifestRecords::parse(manifestFile.readAll());
        if (checksums->manifestMismatch(manifest.bytes).isEmpty())
            return referenceFor(std::move(*checksums), recordNames, recordVersions, manifest.names, manifest.versions);
    }

    // Without a matching manifest no version can be compared, so a file recorded at an older
    // version is listed too and may then be found to differ.
    Reference reference { std::move(*checksums), {}, 0, true };
    QSet<QByteArray> seen;
    for (const QByteArray &name : std::as_const(recordNames)) {
        if (!UpdatePlan::isFetchable(name, {}) || seen.contains(name))
            continue;
        seen.insert(name);
        // Here notChecked counts recorded names that have no checksum line, not outdated ones. A
        // record of a, a, b with a line for a alone gives the name a and a count of 1.
        if (reference.checksums.find(name))
            reference.names.append(name);
        else
            ++reference.notChecked;
    }
    return reference;
}

} // namespace InstallVerifier
