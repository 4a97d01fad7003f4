// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ChecksumFile.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// Offline verification of installed game files against a checksum file that was accepted
// earlier. A file is checked when the install record holds it at the manifest's version: only
// then does the checksum file describe what should be on disk. Files not yet installed or
// recorded at another version (an update pending) are left to the update.
namespace InstallVerifier {

struct Finding
{
    enum Kind {
        Missing, // recorded as installed, not on disk
        Differs, // size or SHA-256 differs from the checksum file
        Unreadable, // there, but cannot be read
        NoLine, // the checksum file has no line for it: it cannot be verified
    };
    QByteArray name;
    Kind kind = Missing;
    QString detail; // English, for Differs and Unreadable
};

struct Result
{
    int checked = 0; // files hashed
    qint64 bytesChecked = 0;
    QList<Finding> findings; // in manifest order
    bool isClean() const { return findings.isEmpty(); }
};

// The names the install record holds at the manifest's version, in manifest order, each once.
// Unsafe names are passed over as the update passes them over. `notCurrent` (when given)
// receives the number of other manifest names.
QList<QByteArray> recordedCurrentFiles(const QList<QByteArray> &recordNames, const QList<int> &recordVersions,
    const QList<QByteArray> &manifestNames, const QList<int> &manifestVersions, int *notCurrent = nullptr);

// Called before each file is hashed: files done so far, files in all, the file's name.
using Progress = std::function<void(int done, int total, const QByteArray &name)>;

// Hashes each of `names` (paths relative to the current directory) and compares it with its
// line in `reference`.
Result verifyFiles(const ChecksumFile &reference, const QList<QByteArray> &names, const Progress &progress = {});

// What an offline verification goes by: an accepted checksum file and the installed files to
// check against it.
struct Reference
{
    ChecksumFile checksums;
    QList<QByteArray> names; // the files to check, in order
    int notChecked = 0; // other files: not installed, an update pending, or not listed
    bool withoutManifest = false; // told by the install record alone (see localReference)
};

// `checksums` with the files that the install record holds at the manifest's version.
Reference referenceFor(ChecksumFile checksums, const QList<QByteArray> &recordNames, const QList<int> &recordVersions,
    const QList<QByteArray> &manifestNames, const QList<int> &manifestVersions);

// The game directory's own reference: the stored checksum file, with the files the install
// record holds at the version of the local maj.txt when that is the manifest the checksum file
// describes. Without it (the window empties maj.txt at each start, and an offline start leaves it
// so), every file the record holds that the checksum file lists: a file of an update left
// unfinished then shows as different. Nothing when no usable checksum file is stored, and
// `problem` (when given) says why in one English line.
std::optional<Reference> localReference(QString *problem = nullptr);

} // namespace InstallVerifier
