// SPDX-License-Identifier: GPL-3.0-or-later
#include "Publication.h"

#include "ChecksumFile.h"
#include "TestHttpServer.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QUrl>

namespace {

// Builds a release in memory, then either offers it on a test server or lays it out in a game
// directory. The ServedFile list from release() feeds the manifest, the checksum file and the
// install record, so the three agree as long as they get the same list. Tests can alter one piece
// before passing it to serve().
QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

} // namespace

QByteArray fileRoute(const QByteArray &name)
{
    // The slash is among the characters left alone, so "Data/Maps/carte.map" keeps its folders,
    // while a space would become %20.
    return filesRoute + QUrl::toPercentEncoding(QString::fromLatin1(name), QByteArrayLiteral("!$&'()*+,;=:@/"));
}

QByteArray bytesOf(const QByteArray &name, int version)
{
    constexpr int fileSize = 40000;
    QByteArray body;
    // Whole lines are added until 40000 bytes are reached, so a body may run over by part of a
    // line.
    for (int block = 0; body.size() < fileSize; ++block)
        body += "version " + QByteArray::number(version) + " de " + name + ", bloc " + QByteArray::number(block) + '\n';
    return body;
}

QList<ServedFile> release(int version)
{
    QList<ServedFile> files;
    for (const auto &[name, path] : gameFiles)
        files.append({ name, path, version, bytesOf(name, version) });
    return files;
}

QByteArray manifestOf(const QList<ServedFile> &files)
{
    QByteArray manifest;
    // The map at version 1 gives "* Data/Maps/carte.map Data/Maps/ 1"; a lone '$' closes the list.
    for (const ServedFile &file : files)
        manifest += "* " + file.name + ' ' + file.path + ' ' + QByteArray::number(file.version) + '\n';
    return manifest + '$';
}

QByteArray checksumOf(
    qint64 serie, const std::optional<QDateTime> &expire, const QByteArray &manifest, const QList<ServedFile> &files)
{
    QList<QByteArray> names;
    QList<ChecksumFile::Entry> entries;
    // Names and entries are matched by position, so both lists must grow together.
    for (const ServedFile &file : files) {
        names.append(file.name);
        entries.append({ file.body.size(), sha256(file.body) });
    }
    return ChecksumFile::format(serie, expire, sha256(manifest), manifest.size(), names, entries);
}

QByteArray installRecord(const QList<ServedFile> &files)
{
    QByteArray record;
    for (const ServedFile &file : files)
        record += "* " + file.name + ' ' + QByteArray::number(file.version) + '\n';
    return record + '$';
}

std::optional<QDateTime> inDays(int days)
{
    // A negative count gives a date already past.
    return QDateTime::currentDateTimeUtc().addDays(days);
}

QByteArray tampered(QByteArray body)
{
    // "abcde" becomes "abXde"; a middle byte that is already X turns into Y, so the result always
    // differs. The body must not be empty.
    body[body.size() / 2] = body.at(body.size() / 2) == 'X' ? 'Y' : 'X';
    return body;
}

void serve(TestHttpServer &server, const QByteArray &manifest, const QList<ServedFile> &files,
    const QByteArray &checksum, const QByteArray &signature)
{
    TestHttpServer::Route manifestAnswer;
    manifestAnswer.body = manifest;
    manifestAnswer.contentType = "text/plain";
    server.setRoute(manifestRoute, manifestAnswer);
    // Null and empty differ here: an empty checksum that is not null is still served.
    if (!checksum.isNull())
        server.setFile(checksumRoute, checksum);
    if (!signature.isNull())
        server.setFile(signatureRoute, signature);
    for (const ServedFile &file : files)
        server.setFile(fileRoute(file.name), file.body);
}

void installFirstRelease(GameDirectory &game, const QByteArray &publicKeyFile)
{
    const QList<ServedFile> installed = release(1);
    for (const ServedFile &file : installed) {
        const QString name = QString::fromLatin1(file.name);
        // QVERIFY returns from this function only, so a failure leaves the install incomplete
        // while the caller runs on.
        QVERIFY(QDir(game.path()).mkpath(QFileInfo(name).path()));
        game.write(name, file.body);
    }
    const QByteArray manifest = manifestOf(installed);
    game.write(QStringLiteral("maj.conf"), installRecord(installed));
    game.write(QStringLiteral("maj.txt"), manifest);
    if (!publicKeyFile.isEmpty()) {
        game.write(QStringLiteral("maj.pub"), publicKeyFile);
        game.write(QStringLiteral("maj.sha256"), checksumOf(storedSerie, inDays(30), manifest, installed));
    }
}

GameDirectory::Contents installedOver(GameDirectory::Contents before, const QByteArray &manifest,
    const QList<ServedFile> &files, const QByteArray &acceptedChecksum)
{
    for (const ServedFile &file : files)
        before.insert(QString::fromLatin1(file.name), file.body);
    before.insert(QStringLiteral("maj.conf"), installRecord(files));
    before.insert(QStringLiteral("maj.txt"), manifest);
    // With a null checksum, a maj.sha256 already in `before` stays as it was.
    if (!acceptedChecksum.isNull())
        before.insert(QStringLiteral("maj.sha256"), acceptedChecksum);
    return before;
}
