// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Minisign.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// A keys document, Fichiers_jeu/cles/<N>.txt: which root key is in force from it on and which
// release keys may sign maj.sha256 while it is the latest. Text, LF line ends:
//   version N       exactly once, N > 0, the N of the file's name
//   racine KEY      exactly once: a key line as `minisign -G` writes it in a .pub file
//   cle KEY         1 to 16 times: the release keys; a key not listed is revoked
//   expire T        at most once, YYYY-MM-DDTHH:MM:SSZ in UTC
// Comments, empty lines and unknown lower-case keywords as in maj.sha256. At most 64 KiB.
// Document N is valid when N.txt.minisig verifies with the root in force after N-1 (the update
// key maj.pub for N = 1) and, when its racine is another key, N.txt.racine.minisig verifies
// with that new root.
class KeysDocument
{
public:
    static constexpr qint64 maximumSize = 64 * 1024;
    static constexpr int maximumReleaseKeys = 16;

    qint64 version = 0;
    Minisign::PublicKey root;
    QList<Minisign::PublicKey> releaseKeys;
    std::optional<QDateTime> expire; // UTC

    // Strict reading, in the manner of maj.sha256; on failure `error` (when given) names the line
    // and the fault. Choices where the format leaves room: one space between a keyword and its
    // value; a carriage return anywhere is refused; a release key id listed twice is refused
    // (the signature's key id must choose one key); the root may also be a release key.
    static std::optional<KeysDocument> parse(const QByteArray &text, QString *error = nullptr);

    // The exact bytes of a document: version, racine, each cle, then expire when set.
    static QByteArray format(qint64 version, const Minisign::PublicKey &root,
        const QList<Minisign::PublicKey> &releaseKeys, const std::optional<QDateTime> &expire);

    bool hasExpired(const QDateTime &now) const { return expire && now.toUTC() > *expire; }

    // One line for people: "version N, root ID, release keys ID, ID, expires T".
    QString description() const;

    // Below Fichiers_jeu/: "cles/N.txt", and its two signatures' suffixes.
    static QString path(qint64 version);
    static inline const QString signatureSuffix = QStringLiteral(".minisig");
    static inline const QString rootSignatureSuffix = QStringLiteral(".racine.minisig");
};

// Whether `text`, served as document `version` with `signature` and (when it names a new root)
// `rootSignature`, may follow the documents that left `rootInForce` in force. Checks, in order:
// the size, the signature by the root in force, the format, the version line against the name,
// the new root's signature. On failure `error` says why in one English phrase.
std::optional<KeysDocument> acceptKeysDocument(const Minisign::PublicKey &rootInForce, qint64 version,
    const QByteArray &text, const QByteArray &signature, const std::optional<QByteArray> &rootSignature,
    QString *error);

// The game directory's maj.cles: the last document accepted. It was verified when it was
// stored, so it is only read again.
struct StoredKeys
{
    bool present = false; // the file exists
    std::optional<KeysDocument> document; // set when present and readable
    QString englishError; // why a present file is unusable
};
StoredKeys readStoredKeys(const QString &path);
