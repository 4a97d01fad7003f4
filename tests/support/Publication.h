// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "GameDirectory.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>

#include <optional>

class TestHttpServer;

// A game release as the update server publishes it: its files, the manifest that names them,
// the checksum file that vouches for them, and what installing them leaves in a game directory.

// One game file as a publication offers it.
struct ServedFile
{
    QByteArray name;
    QByteArray path;
    int version;
    QByteArray body;
};

inline const QByteArray manifestRoute = "/Fichiers_jeu/maj.txt";
inline const QByteArray checksumRoute = "/Fichiers_jeu/maj.sha256";
inline const QByteArray signatureRoute = "/Fichiers_jeu/maj.sha256.minisig";
inline const QByteArray filesRoute = "/Fichiers_jeu/Vellamoria/";

// Name and path in the manifest of each game file; one lies in a subdirectory.
inline const QList<QPair<QByteArray, QByteArray>> gameFiles {
    { "Vellamoria.exe", "Vellamoria.exe" },
    { "Data/Maps/carte.map", "Data/Maps/" },
    { "lisezmoi.txt", "lisezmoi.txt" },
};

// The route on which the server offers the game file `name`: its name percent-encoded as the
// launcher requests it.
QByteArray fileRoute(const QByteArray &name);

// The serie of the checksum file that a signed game accepted before each test.
constexpr qint64 storedSerie = 1000;

// About 40 kB: several network reads per file, so that a body that goes wrong has already
// written some.
QByteArray bytesOf(const QByteArray &name, int version);
// Every game file at `version`.
QList<ServedFile> release(int version);
QByteArray manifestOf(const QList<ServedFile> &files);
// maj.sha256 for `manifest`, listing `files` with their sizes and SHA-256.
QByteArray checksumOf(
    qint64 serie, const std::optional<QDateTime> &expire, const QByteArray &manifest, const QList<ServedFile> &files);
// maj.conf once `files` are installed.
QByteArray installRecord(const QList<ServedFile> &files);
std::optional<QDateTime> inDays(int days);
// Same size, other bytes: what an attacker who controls the server or the wire would send.
QByteArray tampered(QByteArray body);

// Puts the publication on `server`; a null checksum or signature is not served (404).
void serve(TestHttpServer &server, const QByteArray &manifest, const QList<ServedFile> &files,
    const QByteArray &checksum, const QByteArray &signature);

// Version 1 of every game file installed and on record, with the manifest of the run that
// installed it; given the update key, a signed game: the key, and the checksum file it accepted
// then at storedSerie.
void installFirstRelease(GameDirectory &game, const QByteArray &publicKeyFile = {});

// What a game directory that held `before` holds once `files` are installed from `manifest`:
// their bodies, their record, the manifest, and `acceptedChecksum` when one is kept (not null).
GameDirectory::Contents installedOver(GameDirectory::Contents before, const QByteArray &manifest,
    const QList<ServedFile> &files, const QByteArray &acceptedChecksum);
