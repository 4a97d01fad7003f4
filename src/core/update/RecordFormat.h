// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <iosfwd>

// The two update files share one framing: records introduced by '*', fields separated by
// white space, the whole ended by '$' or the end of the file.
//   maj.txt  (server manifest): * name path version
//   maj.conf (install record):  * name version
// Names and paths are raw bytes; they are taken as Latin-1 wherever they meet the toolkit.
namespace RecordFormat {

// Reads records from `in` and appends each field to its list. `paths` is null for the install
// record, whose records carry no path. Reading stops at '$', at the end of the stream, or at
// a version that does not parse; the record holding an unreadable version is dropped, while
// one cut short by the end of the stream is kept with what was read (version 0 when missing).
void read(std::istream &in, QList<QByteArray> &names, QList<QByteArray> *paths, QList<int> &versions);

// Reads records from `bytes` as above, in place.
void readBytes(const QByteArray &bytes, QList<QByteArray> &names, QList<QByteArray> *paths, QList<int> &versions);

// Opens `fileName` and reads it as above. Returns false, reading nothing, when it cannot be opened.
bool readFile(const QString &fileName, QList<QByteArray> &names, QList<QByteArray> *paths, QList<int> &versions);

// The exact bytes of an install record: "* name version\n" per entry, then "$".
QByteArray formatInstallRecord(const QList<QByteArray> &names, const QList<int> &versions);

// The exact bytes of a manifest: "* name path version\n" per entry, then "$".
QByteArray formatManifest(const QList<QByteArray> &names, const QList<QByteArray> &paths, const QList<int> &versions);

} // namespace RecordFormat

// The server's manifest (maj.txt) as it arrived, and its records.
struct ManifestRecords
{
    QByteArray bytes;
    QList<QByteArray> names;
    QList<QByteArray> paths;
    QList<int> versions;

    static ManifestRecords parse(const QByteArray &bytes);
};
