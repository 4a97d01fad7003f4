// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

// Where the launcher's own files lie: in the game directory (its working directory), and below
// the update server's address.
namespace GameLayout {

// In the game directory's root.
inline const QString manifestFileName = QStringLiteral("maj.txt"); // the last manifest fetched
inline const QString recordFileName = QStringLiteral("maj.conf"); // the install record
inline const QString checksumFileName = QStringLiteral("maj.sha256"); // the last accepted checksum file
inline const QString signatureFileName = QStringLiteral("maj.sha256.minisig");
inline const QString keyFileName = QStringLiteral("maj.pub"); // the update key; a game file like any other
// The launcher's own files at the root, never game files: passed over in a manifest and refused
// by publish-update, whatever their case (a case-insensitive file system maps MAJ.CONF to maj.conf).
inline const QStringList bookkeepingFileNames { manifestFileName, recordFileName, checksumFileName, signatureFileName };
// The launcher's own programs, replaced by an update only with programs for this machine.
inline const QStringList executableFileNames { QStringLiteral("launcher"), QStringLiteral("update-game") };

// Where the game file of manifest name `name` lies, relative to the game directory. A name's
// bytes are Latin-1 characters; on disk they are written as the toolkit writes every file name
// (QFile::encodeName: UTF-8), so "\xe9t\xe9" is the file "été". Every conversion goes through here.
inline QString localPath(const QByteArray &name)
{
    return QString::fromLatin1(name);
}

// Below the server's address.
inline const QString serverFolder = QStringLiteral("/Fichiers_jeu/");
inline const QString gameFilesFolder = QStringLiteral("/Fichiers_jeu/Vellamoria/");

inline QString manifestUrl(const QString &server)
{
    return server + serverFolder + manifestFileName;
}
inline QString checksumUrl(const QString &server)
{
    return server + serverFolder + checksumFileName;
}
inline QString signatureUrl(const QString &server)
{
    return server + serverFolder + signatureFileName;
}
inline QString gameFilesUrl(const QString &server)
{
    return server + gameFilesFolder;
}
// Where the chunk store and the files' indexes lie: blocs/ and index/ below it.
inline QString chunkStoreUrl(const QString &server)
{
    return server + serverFolder;
}

} // namespace GameLayout
