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

// The stored checksum file at `path`, when it describes exactly `manifestBytes` (the local
// maj.txt). Otherwise nothing, and `problem` (when given) says why in one English line.
std::optional<ChecksumFile> loadReference(
    const QString &path, const QByteArray &manifestBytes, QString *problem = nullptr);

} // namespace InstallVerifier
