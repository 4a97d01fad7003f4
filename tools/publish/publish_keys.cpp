// SPDX-License-Identifier: GPL-3.0-or-later
// publish-update cles: writes the next keys document Fichiers_jeu/cles/<N>.txt of a server tree,
// naming the release keys that may sign maj.sha256 from then on, and tells the operator how to
// sign it with the root key (and the new root's, for a rotation).

#include "publish_keys.h"

#include "KeysDocument.h"
#include "ServerFiles.h"
#include "SystemError.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <unistd.h>

namespace {

void printLine(FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

int fail(const QString &text)
{
    printLine(stderr, QStringLiteral("publish-update cles: ") + text);
    return 1;
}

// A public key file as `minisign -G` wrote it.
std::optional<Minisign::PublicKey> readPublicKey(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read \"%1\": %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QString why;
    std::optional<Minisign::PublicKey> key = Minisign::PublicKey::parse(file.read(4096), &why);
    if (!key)
        *error = QStringLiteral("\"%1\" is not a minisign public key: %2").arg(path, why);
    return key;
}

// Where the secret key of `publicKeyPath` lies when the pair was made as the README makes it
// (maj.pub beside maj.key); a placeholder otherwise.
QString secretKeyOf(const QString &publicKeyPath, const Minisign::PublicKey &key)
{
    if (publicKeyPath.endsWith(QLatin1String(".pub")))
        return publicKeyPath.chopped(4) + QStringLiteral(".key");
    return QStringLiteral("<secret key of %1>").arg(key.keyIdText());
}

// Writes a new document, readable by the web server, whole or not at all; a document already
// there is never replaced, not even one that another run wrote meanwhile.
QString writeDocument(const QByteArray &path, const QByteArray &text)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(path)).path());
    if (const QString error = ServerFiles::makeDirectories(folder); !error.isEmpty())
        return error;
    const QByteArray staging = ServerFiles::stagingPathFor(path);
    if (const QString error = ServerFiles::writeNewFile(staging, text); !error.isEmpty())
        return error;
    const int linked = ::link(staging.constData(), path.constData());
    const int linkError = errno;
    ::unlink(staging.constData());
    if (linked != 0)
        return QStringLiteral("cannot write \"%1\": %2; nothing written")
            .arg(QFile::decodeName(path), SystemError::text(linkError));
    return ServerFiles::flushDirectory(folder);
}

} // namespace

int publishKeys(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes the next keys document <server-root>/Fichiers_jeu/cles/<N>.txt: the root key in force from it\n"
        "on and the release keys that may sign maj.sha256 while it is the latest. A release key it does not\n"
        "list is revoked. It never rewrites a document nor leaves a number out, and prints the minisign\n"
        "commands that sign it: with the root key in force, and for a new root with the new root's key too.\n"
        "Launchers refuse a document without its signatures: write and sign it in a staging copy of the\n"
        "tree, as for a release, then switch the copy in.\n"
        "Exit status: 0 when written; 1 on any failure, and then nothing is written."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("cles"), QStringLiteral("The subcommand."));
    parser.addPositionalArgument(
        QStringLiteral("server-root"), QStringLiteral("The directory that the web server serves."));
    const QCommandLineOption rootOption(QStringLiteral("racine"),
        QStringLiteral("The public key file of the root key in force: the game's maj.pub before the first\n"
                       "document, later the racine of the latest one. Required."),
        QStringLiteral("FILE"));
    const QCommandLineOption newRootOption(QStringLiteral("nouvelle-racine"),
        QStringLiteral("The public key file of a new root key that takes over from this document on."),
        QStringLiteral("FILE"));
    const QCommandLineOption releaseKeyOption(QStringLiteral("cle"),
        QStringLiteral("The public key file of a release key. Repeatable, 1 to %1.")
            .arg(KeysDocument::maximumReleaseKeys),
        QStringLiteral("FILE"));
    const QCommandLineOption validForOption(QStringLiteral("valid-for"),
        QStringLiteral("Days until launchers refuse updates under this document unless a newer one is\n"
                       "published (default 0: no expiry)."),
        QStringLiteral("DAYS"), QStringLiteral("0"));
    parser.addOption(rootOption);
    parser.addOption(newRootOption);
    parser.addOption(releaseKeyOption);
    parser.addOption(validForOption);
    parser.process(arguments);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2)
        return fail(QStringLiteral("expected one argument, the server root; see publish-update cles --help"));
    if (!parser.isSet(rootOption))
        return fail(QStringLiteral("--racine names the root key in force; see --help"));
    const QStringList releasePaths = parser.values(releaseKeyOption);
    if (releasePaths.isEmpty() || releasePaths.size() > KeysDocument::maximumReleaseKeys)
        return fail(QStringLiteral("give 1 to %1 release keys with --cle").arg(KeysDocument::maximumReleaseKeys));
    bool number = false;
    const int validFor = parser.value(validForOption).toInt(&number);
    if (!number || validFor < 0 || validFor > 36500)
        return fail(QStringLiteral("--valid-for takes a number of days from 0 to 36500"));

    QString error;
    const QString rootPath = parser.value(rootOption);
    const std::optional<Minisign::PublicKey> root = readPublicKey(rootPath, &error);
    if (!root)
        return fail(error);
    std::optional<Minisign::PublicKey> newRoot;
    const QString newRootPath = parser.value(newRootOption);
    if (parser.isSet(newRootOption)) {
        newRoot = readPublicKey(newRootPath, &error);
        if (!newRoot)
            return fail(error);
        if (*newRoot == *root)
            return fail(QStringLiteral("the new root is the root in force"));
    }
    QList<Minisign::PublicKey> releaseKeys;
    for (const QString &path : releasePaths) {
        const std::optional<Minisign::PublicKey> key = readPublicKey(path, &error);
        if (!key)
            return fail(error);
        for (const Minisign::PublicKey &listed : std::as_const(releaseKeys)) {
            if (listed.keyId == key->keyId)
                return fail(QStringLiteral("key id %1 is given twice").arg(key->keyIdText()));
        }
        releaseKeys.append(*key);
    }

    // The documents already published: 1 to N, none left out, the latest naming the root given.
    const QString folder = QDir::cleanPath(positional.at(1)) + QStringLiteral("/Fichiers_jeu/");
    if (!QFileInfo(folder).isDir())
        return fail(QStringLiteral("no directory \"%1\"").arg(folder));
    qint64 latest = 0;
    while (QFileInfo::exists(folder + KeysDocument::path(latest + 1)))
        ++latest;
    const QStringList present = QDir(folder + QStringLiteral("cles")).entryList({ QStringLiteral("*.txt") });
    for (const QString &name : present) {
        const qint64 version = name.chopped(4).toLongLong();
        if (version > latest)
            return fail(QStringLiteral("\"%1\" is there but %2 is missing: keys documents must be numbered from 1 "
                                       "without a gap; nothing written")
                            .arg(folder + KeysDocument::path(version), folder + KeysDocument::path(latest + 1)));
    }
    if (latest > 0) {
        QFile previous(folder + KeysDocument::path(latest));
        if (!previous.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read \"%1\": %2").arg(previous.fileName(), previous.errorString()));
        const std::optional<KeysDocument> document
            = KeysDocument::parse(previous.read(KeysDocument::maximumSize + 1), &error);
        if (!document)
            return fail(QStringLiteral("\"%1\" is not a keys document: %2").arg(previous.fileName(), error));
        if (document->root != *root)
            return fail(QStringLiteral("the root in force after \"%1\" is %2, not %3 (--racine); nothing written")
                            .arg(previous.fileName(), document->root.keyIdText(), root->keyIdText()));
    }

    const qint64 version = latest + 1;
    std::optional<QDateTime> expire;
    if (validFor > 0)
        expire = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC).addDays(validFor);
    const QByteArray text = KeysDocument::format(version, newRoot ? *newRoot : *root, releaseKeys, expire);
    const QString documentPath = folder + KeysDocument::path(version);
    if (const QString writeError = writeDocument(QFile::encodeName(documentPath), text); !writeError.isEmpty())
        return fail(writeError);

    const KeysDocument written = *KeysDocument::parse(text);
    printLine(stdout, QStringLiteral("wrote %1: %2").arg(documentPath, written.description()));
    printLine(stdout, QStringLiteral("sign it with the root key in force (%1):").arg(root->keyIdText()));
    printLine(stdout, QStringLiteral("  minisign -S -s %1 -m %2").arg(secretKeyOf(rootPath, *root), documentPath));
    if (newRoot) {
        printLine(stdout, QStringLiteral("and with the new root key (%1):").arg(newRoot->keyIdText()));
        printLine(stdout,
            QStringLiteral("  minisign -S -s %1 -m %2 -x %2%3")
                .arg(secretKeyOf(newRootPath, *newRoot), documentPath, KeysDocument::rootSignatureSuffix));
    }
    return 0;
}
