// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The game files below a server's Fichiers_jeu/Vellamoria/, as publish-update would publish them,
// and what keeps it from doing so. Nothing is passed over in silence: every entry of the tree is
// published or refused. A symbolic link is published as the regular file it leads to when that
// file lies in the tree (its bytes are served anyway); a link that leads outside the tree, to a
// directory, or nowhere, is refused, so no byte from outside the tree reaches the server. Special
// files (FIFOs, sockets, devices) and entries that cannot be read are refused too, and so is
// anything the launcher would pass over or refuse: names it cannot carry or would skip, more
// records or a longer manifest than it accepts (ManifestLimits).
namespace GameTree {

struct GameFile
{
    QByteArray name; // as the manifest carries it: Latin-1 bytes, '/' between directories
    QByteArray localPath; // the file to read: the entry itself, or the file its link leads to
};

struct Listing
{
    QList<GameFile> files; // sorted by name
    QStringList problems; // one English line for each refusal
};

Listing list(const QString &gameDirectory);

// The directories the launcher must create for `name`: everything up to its last '/'. A file at
// the top needs none; its path is then the name itself, since an empty field would break the
// record and a path without '/' asks for no directory.
QByteArray pathOf(const QByteArray &name);

} // namespace GameTree
