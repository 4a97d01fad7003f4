// SPDX-License-Identifier: GPL-3.0-or-later
// publish-update: writes the manifest Fichiers_jeu/maj.txt of a server tree from the game files
// below Fichiers_jeu/Vellamoria/, so that launchers fetch exactly what changed, and beside it the
// checksum file maj.sha256 that the operator signs.

#include "AtomicFile.h"
#include "ChecksumFile.h"
#include "ChunkLayout.h"
#include "ChunkStoreWriter.h"
#include "FileHash.h"
#include "ManifestLimits.h"
#include "RecordFormat.h"
#include "UpdatePlan.h"
#include "publish_keys.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace {

// The exit status when names were refused, so that a script can tell it from the other failures,
// which exit with 1 (--help tells both).
constexpr int refusedNamesStatus = 2;

struct GameFile
{
    QByteArray name; // as the manifest carries it: Latin-1 bytes, '/' between directories
    QString localPath;
};

void printLine(FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

QString whiteSpaceName(char32_t character)
{
    switch (character) {
    case U' ':
        return QStringLiteral("a blank");
    case U'\t':
        return QStringLiteral("a tab");
    case U'\n':
        return QStringLiteral("a line feed");
    case U'\v':
        return QStringLiteral("a vertical tab");
    case U'\f':
        return QStringLiteral("a form feed");
    case U'\r':
        return QStringLiteral("a carriage return");
    default:
        return {};
    }
}

// Why `name` cannot stand in the manifest, or an empty string when it can. The launcher reads
// names as white-space separated tokens and takes their bytes as Latin-1; it requests a file at
// the server address followed by the name as URL text, where '#' and '?' end the path and '%'
// starts an escape. '*' and '$' inside a name are read back as part of it and are fine.
QString nameProblem(const QString &name)
{
    for (const char32_t character : name.toUcs4()) {
        const QString space = whiteSpaceName(character);
        if (!space.isEmpty())
            return QStringLiteral("the name holds %1, and the launcher reads names up to the first white space")
                .arg(space);
        if (character == U'#' || character == U'?' || character == U'%')
            return QStringLiteral("the name holds '%1', which would change the address the launcher requests it at")
                .arg(QChar(character));
        if (character > 0xFF) {
            const QString codePoint
                = QString::number(uint(character), 16).toUpper().rightJustified(4, QLatin1Char('0'));
            return QStringLiteral("the name holds U+%1, which Latin-1 cannot carry").arg(codePoint);
        }
    }
    return {};
}

// The directories the launcher must create for `name`: everything up to its last '/'. A file at
// the top needs none; its path is then the name itself, since an empty field would break the
// record and a path without '/' asks for no directory.
QByteArray pathOf(const QByteArray &name)
{
    const qsizetype lastSlash = name.lastIndexOf('/');
    return lastSlash < 0 ? name : name.left(lastSlash + 1);
}

// Why the launcher would pass over the record of `name` (as the manifest carries it) instead of
// fetching the file, or an empty string when it would fetch it. The launcher's own rule decides.
QString launcherRefusal(const QByteArray &name)
{
    switch (UpdatePlan::refusalOf(name, pathOf(name))) {
    case UpdatePlan::Refusal::None:
        return {};
    case UpdatePlan::Refusal::BeyondFileSystem:
        return QStringLiteral("the launcher would pass it over: with room for its temporary file beside it, the "
                              "name is longer than a file system allows (%1 bytes a component, %2 a path)")
            .arg(ManifestLimits::maximumComponentBytes)
            .arg(ManifestLimits::maximumPathBytes);
    case UpdatePlan::Refusal::UnsafePath:
        return QStringLiteral("the launcher would pass it over: the name could lead outside the game directory");
    case UpdatePlan::Refusal::ControlCharacter:
        return QStringLiteral("the launcher would pass it over: the name holds a control character (a byte below "
                              "0x20, or 0x7F)");
    case UpdatePlan::Refusal::Bookkeeping:
        return QStringLiteral("the launcher would pass it over: the name is one of its own files (maj.txt, maj.conf, "
                              "maj.sha256 or maj.sha256.minisig at the top, or the temporary name of a file on "
                              "its way)");
    case UpdatePlan::Refusal::RequestLeavesGameFiles:
        return QStringLiteral("the launcher would pass it over: its request for the name would leave the game "
                              "files' directory on the server");
    }
    return {};
}

// A version that depends on the content alone, so an unchanged file keeps it from one run to the
// next without any state: the first four bytes of the file's SHA-1, big-endian. It only detects
// change, which 32 bits do well enough; SHA-1 is the fastest digest the toolkit offers. The same
// pass hashes the content with SHA-256 for the checksum file, and gives it to `chunks` when
// there is one, so each file is read once.
QString hashContent(
    const QString &localPath, QByteArray &buffer, int &version, ChecksumFile::Entry &entry, ChunkStoreWriter *chunks)
{
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QStringLiteral("cannot read \"%1\": %2").arg(localPath, file.errorString());
    QCryptographicHash versionHash(QCryptographicHash::Sha1);
    Sha256 checksum;
    entry.size = 0;
    for (;;) {
        const qint64 count = file.read(buffer.data(), buffer.size());
        if (count < 0)
            return QStringLiteral("cannot read \"%1\": %2").arg(localPath, file.errorString());
        if (count == 0)
            break;
        const QByteArrayView chunk(buffer.constData(), count);
        versionHash.addData(chunk);
        checksum.add(chunk);
        if (chunks)
            chunks->add(chunk);
        entry.size += count;
    }
    version = qFromBigEndian<qint32>(versionHash.result().constData());
    entry.sha256 = checksum.result();
    return {};
}

// A positive decimal integer option; nothing when the text is not one.
std::optional<qint64> positiveNumber(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value <= 0 || text.startsWith(QLatin1Char('+')))
        return std::nullopt;
    return value;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("publish-update"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PUBLISH_UPDATE_VERSION));
    if (QCoreApplication::arguments().value(1) == QLatin1String("cles"))
        return publishKeys(QCoreApplication::arguments());

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes <server-root>/Fichiers_jeu/maj.txt, the manifest that the launcher downloads, with\n"
                       "one record per regular file below <server-root>/Fichiers_jeu/Vellamoria/, sorted by name.\n"
                       "A file's version is taken from its content, so an unchanged file keeps its version and\n"
                       "launchers fetch only what changed. Symbolic links to files are published like the files;\n"
                       "symbolic links to directories are not followed. A name with white space, with '#', '?'\n"
                       "or '%', with a character outside Latin-1, or that is not UTF-8 on disk is refused, and so\n"
                       "is a name that the launcher would pass over: its own files (maj.txt, maj.conf, maj.sha256\n"
                       "and maj.sha256.minisig at the top, .maj-<16 hex digits>[-N].part or .resume anywhere) and\n"
                       "a name too long for its file system with a temporary file beside it. The update key\n"
                       "maj.pub is published like any game file. Each refused name is told on standard error,\n"
                       "and then nothing is written.\n"
                       "Beside the manifest it writes <server-root>/Fichiers_jeu/maj.sha256: the SHA-256 and size\n"
                       "of the manifest and of every game file, a serial number and an expiry. Sign it for the\n"
                       "launchers that hold the public key:\n"
                       "  minisign -S -s <secret key> -m <server-root>/Fichiers_jeu/maj.sha256\n"
                       "For every game file of at least --seuil-blocs bytes it writes the file's chunk index\n"
                       "<server-root>/Fichiers_jeu/index/<SHA-256>.caibx and adds the chunks that\n"
                       "<server-root>/Fichiers_jeu/blocs/ lacks, in casync's formats, so that launchers holding an\n"
                       "older copy fetch only the parts that changed. Chunks and indexes are never removed nor\n"
                       "rewritten; prune them with casync gc.\n"
                       "Each --miroir names a copy of the server's tree that launchers may fetch game files from;\n"
                       "every byte is checked against maj.sha256, so a mirror needs no trust, only the same files.\n"
                       "Exit status: 0 when published; 2 when names were refused, and nothing was written; 1 on any\n"
                       "other failure."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("server-root"), QStringLiteral("The directory that the web server serves."));
    const QCommandLineOption serieOption(QStringLiteral("serie"),
        QStringLiteral("The serial number of this publication, greater than the one of the existing maj.sha256.\n"
                       "Default: the time in seconds since 1970, or one more than the existing serie."),
        QStringLiteral("N"));
    const QCommandLineOption validForOption(QStringLiteral("valid-for"),
        QStringLiteral("Days until launchers stop trusting maj.sha256 (default 30); 0 writes no expiry."),
        QStringLiteral("DAYS"), QStringLiteral("30"));
    const QCommandLineOption mirrorOption(QStringLiteral("miroir"),
        QStringLiteral("A mirror of the tree below Fichiers_jeu/, written as a miroir line of maj.sha256:\n"
                       "http(s)://host[:port][/path], a file being asked of it at the same path as of the\n"
                       "server. Repeatable, at most %1.")
            .arg(ChecksumFile::maximumMirrors),
        QStringLiteral("URL"));
    const QCommandLineOption chunkThresholdOption(QStringLiteral("seuil-blocs"),
        QStringLiteral("The size from which a game file gets a chunk index (default 1048576, 1 MiB)."),
        QStringLiteral("BYTES"), QStringLiteral("1048576"));
    const QCommandLineOption noChunksOption(QStringLiteral("sans-blocs"),
        QStringLiteral("Writes no chunk and no index: every changed file is fetched whole."));
    parser.addOption(serieOption);
    parser.addOption(validForOption);
    parser.addOption(mirrorOption);
    parser.addOption(chunkThresholdOption);
    parser.addOption(noChunksOption);
    parser.process(application);

    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 1) {
        printLine(stderr, QStringLiteral("publish-update: expected one argument, the server root; see --help"));
        return 1;
    }

    QElapsedTimer timer;
    timer.start();

    const QString serverRoot = QDir::cleanPath(arguments.first());
    const QString gameDirectory = serverRoot + QStringLiteral("/Fichiers_jeu/Vellamoria");
    const QString manifestFile = serverRoot + QStringLiteral("/Fichiers_jeu/maj.txt");
    const QString checksumFile = serverRoot + QStringLiteral("/Fichiers_jeu/maj.sha256");
    const QString serverFolder = serverRoot + QStringLiteral("/Fichiers_jeu/");
    if (!QFileInfo(gameDirectory).isDir()) {
        printLine(stderr, QStringLiteral("publish-update: no game-file directory \"%1\"").arg(gameDirectory));
        return 1;
    }

    // Launchers refuse a serie lower than one they accepted, so a new publication must go above
    // the existing one.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    qint64 previousSerie = 0;
    if (QFileInfo::exists(checksumFile)) {
        QFile previous(checksumFile);
        QString error;
        std::optional<ChecksumFile> previousChecksums;
        if (!previous.open(QIODevice::ReadOnly))
            error = previous.errorString();
        else
            previousChecksums = ChecksumFile::parse(previous.readAll(), &error);
        if (!previousChecksums) {
            printLine(stderr,
                QStringLiteral("publish-update: cannot read the serie of the existing \"%1\" (%2); nothing written. "
                               "Mend or remove it, knowing that launchers refuse a serie lower than one they "
                               "accepted")
                    .arg(checksumFile, error));
            return 1;
        }
        previousSerie = previousChecksums->serie;
        if (previousSerie == std::numeric_limits<qint64>::max()) {
            printLine(stderr,
                QStringLiteral("publish-update: the existing \"%1\" has the largest serie there is; nothing written")
                    .arg(checksumFile));
            return 1;
        }
    }
    qint64 serie = std::max(now.toSecsSinceEpoch(), previousSerie + 1);
    if (parser.isSet(serieOption)) {
        const std::optional<qint64> givenSerie = positiveNumber(parser.value(serieOption));
        if (!givenSerie) {
            printLine(stderr, QStringLiteral("publish-update: --serie takes a positive integer"));
            return 1;
        }
        if (*givenSerie <= previousSerie) {
            printLine(stderr,
                QStringLiteral("publish-update: the serie %1 is not greater than the serie %2 of the existing \"%3\"; "
                               "nothing written. Launchers refuse a serie lower than one they accepted")
                    .arg(*givenSerie)
                    .arg(previousSerie)
                    .arg(checksumFile));
            return 1;
        }
        serie = *givenSerie;
    }
    const QString validFor = parser.value(validForOption);
    bool validForIsNumber = false;
    const qint64 validDays = validFor.toLongLong(&validForIsNumber);
    const QDateTime expiryEnd = now.addDays(validDays);
    // Past year 9999 the expiry cannot be written in its four-digit form.
    if (!validForIsNumber || validDays < 0 || validFor.startsWith(QLatin1Char('+')) || !expiryEnd.isValid()
        || expiryEnd.date().year() > 9999) {
        printLine(stderr,
            QStringLiteral("publish-update: --valid-for takes a number of days, 0 for no expiry, that ends before "
                           "the year 10000"));
        return 1;
    }
    const std::optional<QDateTime> expire = validDays > 0 ? std::optional<QDateTime>(expiryEnd) : std::nullopt;
    QStringList mirrors;
    for (QString mirror : parser.values(mirrorOption)) {
        while (mirror.endsWith(QLatin1Char('/')))
            mirror.chop(1);
        if (!ChecksumFile::isMirrorUrl(mirror.toLatin1())) {
            printLine(stderr,
                QStringLiteral("publish-update: --miroir takes an http or https URL of a host, an optional port and "
                               "an optional path, in ASCII, without user, query or fragment: \"%1\" is not one; "
                               "nothing written")
                    .arg(mirror));
            return 1;
        }
        if (!mirrors.contains(mirror))
            mirrors.append(mirror);
    }
    if (mirrors.size() > ChecksumFile::maximumMirrors) {
        printLine(stderr,
            QStringLiteral("publish-update: more than %1 mirrors given with --miroir; nothing written")
                .arg(ChecksumFile::maximumMirrors));
        return 1;
    }

    const std::optional<qint64> chunkThreshold = positiveNumber(parser.value(chunkThresholdOption));
    if (!chunkThreshold) {
        printLine(stderr, QStringLiteral("publish-update: --seuil-blocs takes a positive number of bytes"));
        return 1;
    }
    std::optional<ChunkStoreWriter> chunks;
    if (!parser.isSet(noChunksOption))
        chunks.emplace(serverFolder + ChunkLayout::chunkFolder);

    // Gather and check every name before reading any content, so a refused name costs nothing.
    // The walk goes through std::filesystem because it hands over the names' bytes: the toolkit
    // quietly passes over a name that is not valid UTF-8, and such a file must be refused instead.
    namespace fs = std::filesystem;
    QList<GameFile> files;
    QStringList problems;
    const std::string rootBytes = QFile::encodeName(gameDirectory).toStdString();
    const std::size_t prefixLength = rootBytes.size() + 1;
    std::error_code walkError;
    fs::recursive_directory_iterator walk(rootBytes, walkError);
    for (const fs::recursive_directory_iterator end; !walkError && walk != end; walk.increment(walkError)) {
        std::error_code statusError;
        // Links to files count as the files they lead to; links to directories are not entered,
        // so a loop cannot make the walk endless; dangling links have nothing to serve.
        if (!walk->is_regular_file(statusError))
            continue;
        const std::string nameBytes = walk->path().native().substr(prefixLength);
        const QString name = QString::fromStdString(nameBytes);
        QString problem = name.toStdString() == nameBytes ? nameProblem(name)
                                                          : QStringLiteral("the name is not valid UTF-8 on disk");
        if (problem.isEmpty())
            problem = launcherRefusal(name.toLatin1());
        if (!problem.isEmpty())
            problems << QStringLiteral("refused \"%1\": %2").arg(name, problem);
        else
            files.append({ name.toLatin1(), QFile::decodeName(walk->path().native().c_str()) });
    }
    if (walkError)
        problems << QStringLiteral("cannot list the files below \"%1\": %2")
                        .arg(gameDirectory, QString::fromStdString(walkError.message()));
    if (!problems.isEmpty()) {
        for (const QString &problem : std::as_const(problems))
            printLine(stderr, QStringLiteral("publish-update: ") + problem);
        printLine(stderr, QStringLiteral("publish-update: nothing written; rename these files and run again"));
        // A walk that failed may have missed names: that failure is the one to tell.
        return walkError ? 1 : refusedNamesStatus;
    }

    std::sort(files.begin(), files.end(), [](const GameFile &a, const GameFile &b) { return a.name < b.name; });

    QList<QByteArray> names;
    QList<QByteArray> paths;
    QList<int> versions;
    QList<ChecksumFile::Entry> checksums;
    names.reserve(files.size());
    paths.reserve(files.size());
    versions.reserve(files.size());
    checksums.reserve(files.size());
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 totalBytes = 0;
    qint64 chunkedFiles = 0;
    qint64 chunksAdded = 0;
    qint64 chunkBytesAdded = 0;
    qint64 indexesWritten = 0;
    for (const GameFile &file : std::as_const(files)) {
        int version = 0;
        ChecksumFile::Entry checksum;
        ChunkStoreWriter *const fileChunks
            = chunks && QFileInfo(file.localPath).size() >= *chunkThreshold ? &*chunks : nullptr;
        if (fileChunks)
            fileChunks->begin();
        QString error = hashContent(file.localPath, buffer, version, checksum, fileChunks);
        if (error.isEmpty() && fileChunks) {
            // Chunks and indexes are named by their content: written before the manifest, they
            // are in place when a launcher reads it, and harmless when publishing stops here.
            const std::optional<ChunkStoreWriter::Result> result = fileChunks->finish(&error);
            const QString indexFile = serverFolder + ChunkLayout::indexPath(checksum.sha256);
            if (result && !QFileInfo::exists(indexFile)) {
                if (!QDir().mkpath(QFileInfo(indexFile).path()))
                    error = QStringLiteral("cannot make the directory \"%1\"").arg(QFileInfo(indexFile).path());
                else
                    error = writeFileAtomically(indexFile, result->index.serialize());
                indexesWritten += error.isEmpty() ? 1 : 0;
            }
            if (result && error.isEmpty()) {
                ++chunkedFiles;
                chunksAdded += result->chunksAdded;
                chunkBytesAdded += result->bytesAdded;
            }
        }
        if (!error.isEmpty()) {
            printLine(stderr, QStringLiteral("publish-update: ") + error);
            printLine(stderr, QStringLiteral("publish-update: nothing written"));
            return 1;
        }
        names.append(file.name);
        paths.append(pathOf(file.name));
        versions.append(version);
        checksums.append(checksum);
        totalBytes += checksum.size;
    }

    // The checksum file describes the manifest's exact bytes, so both come from the same buffer.
    const QByteArray manifest = RecordFormat::formatManifest(names, paths, versions);
    Sha256 manifestHash;
    manifestHash.add(manifest);
    const QByteArray checksumText
        = ChecksumFile::format(serie, expire, manifestHash.result(), manifest.size(), names, checksums, mirrors);
    for (const auto &[fileName, bytes] :
        { std::pair { manifestFile, manifest }, std::pair { checksumFile, checksumText } }) {
        const QString writeError = writeFileAtomically(fileName, bytes);
        if (!writeError.isEmpty()) {
            printLine(stderr, QStringLiteral("publish-update: ") + writeError);
            return 1;
        }
    }

    if (files.isEmpty())
        printLine(stderr,
            QStringLiteral("publish-update: warning: no game file found; launchers will show the "
                           "maintenance message until files are published"));
    printLine(stdout,
        QStringLiteral("Published %1 %2, %3 %4, in %5 s: %6")
            .arg(files.size())
            .arg(files.size() == 1 ? QStringLiteral("file") : QStringLiteral("files"))
            .arg(totalBytes)
            .arg(totalBytes == 1 ? QStringLiteral("byte") : QStringLiteral("bytes"))
            .arg(double(timer.elapsed()) / 1000.0, 0, 'f', 2)
            .arg(QFileInfo(manifestFile).absoluteFilePath()));
    printLine(stdout,
        QStringLiteral("Checksums: serie %1, %2: %3")
            .arg(serie)
            .arg(expire ? QStringLiteral("expires %1").arg(QString::fromLatin1(ChecksumFile::formatTime(*expire)))
                        : QStringLiteral("no expiry"))
            .arg(QFileInfo(checksumFile).absoluteFilePath()));
    if (chunks)
        printLine(stdout,
            QStringLiteral("Chunks: %1 %2 of at least %3 bytes indexed, %4 %5 written; %6 %7 added, %8 %9: %10")
                .arg(chunkedFiles)
                .arg(chunkedFiles == 1 ? QStringLiteral("file") : QStringLiteral("files"))
                .arg(*chunkThreshold)
                .arg(indexesWritten)
                .arg(indexesWritten == 1 ? QStringLiteral("index") : QStringLiteral("indexes"))
                .arg(chunksAdded)
                .arg(chunksAdded == 1 ? QStringLiteral("chunk") : QStringLiteral("chunks"))
                .arg(chunkBytesAdded)
                .arg(chunkBytesAdded == 1 ? QStringLiteral("byte") : QStringLiteral("bytes"))
                .arg(QFileInfo(serverFolder + ChunkLayout::chunkFolder).absoluteFilePath()));
    return 0;
}
