// SPDX-License-Identifier: GPL-3.0-or-later
// publish-update: writes the manifest Fichiers_jeu/maj.txt of a server tree from the game files
// below Fichiers_jeu/Vellamoria/, so that launchers fetch exactly what changed, and beside it the
// checksum file maj.sha256 that the operator signs.

#include "ChecksumFile.h"
#include "ChunkLayout.h"
#include "ChunkStoreWriter.h"
#include "FileHash.h"
#include "GameTree.h"
#include "PackStream.h"
#include "RecordFormat.h"
#include "ServerFiles.h"
#include "SystemError.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QScopeGuard>
#include <QSet>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The exit status when names were refused, so that a script can tell it from the other failures,
// which exit with 1 (--help tells both).
constexpr int refusedNamesStatus = 2;

void printLine(FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

// A version that depends on the content alone, so an unchanged file keeps it from one run to the
// next without any state: the first four bytes of the file's SHA-1, big-endian. SHA-1 is the
// fastest digest the toolkit offers; where 32 bits collide with the served version of a changed
// file, versionOf() moves on. The same pass hashes the content with SHA-256 for the checksum
// file, and gives it to `chunks` when there is one, or to the small files' stream `pack`, so each
// file is read once.
QString hashContent(const QByteArray &localPath, QByteArray &buffer, int &version, ChecksumFile::Entry &entry,
    ChunkStoreWriter *chunks, qint64 chunkThreshold, PackStream *pack)
{
    const QString shownPath = QFile::decodeName(localPath);
    // Never through a link, and nothing but a regular file: the tree may have changed since it
    // was listed.
    const int descriptor = ::open(localPath.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return QStringLiteral("cannot read \"%1\": %2").arg(shownPath, SystemError::text(errno));
    const auto closeFile = qScopeGuard([descriptor] { ::close(descriptor); });
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return QStringLiteral("cannot read \"%1\": it is no longer a regular file").arg(shownPath);
    const bool small = status.st_size < chunkThreshold;
    if (small)
        chunks = nullptr;
    if (chunks)
        chunks->begin();
    QCryptographicHash versionHash(QCryptographicHash::Sha1);
    Sha256 checksum;
    entry.size = 0;
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer.data(), std::size_t(buffer.size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return QStringLiteral("cannot read \"%1\": %2").arg(shownPath, SystemError::text(errno));
        if (count == 0)
            break;
        const QByteArrayView piece(buffer.constData(), count);
        versionHash.addData(piece);
        checksum.add(piece);
        if (chunks)
            chunks->add(piece);
        if (pack && small)
            pack->add(piece);
        entry.size += count;
    }
    // The stream's offsets come from the sizes in maj.sha256: a file that crossed the threshold
    // while it was read would shift them.
    if (pack && small != (entry.size < chunkThreshold))
        return QStringLiteral("\"%1\" changed while it was read; run publish-update again").arg(shownPath);
    version = qFromBigEndian<qint32>(versionHash.result().constData());
    entry.sha256 = checksum.result();
    return {};
}

// What launchers are served now, as far as a new version must differ from it: each name's
// SHA-256 and version, from a maj.txt and a maj.sha256 that describe each other.
struct Served
{
    QHash<QByteArray, QPair<QByteArray, int>> files;

    // The version of `name` for content `sha256`, whose version from the content alone is
    // `derived`. The same content keeps the version it is served with, so that players fetch
    // nothing; a changed content whose derived version is the served one takes the next integer
    // (wrapping from the largest to the smallest), so that every launcher sees the change.
    int versionOf(const QByteArray &name, const QByteArray &sha256, int derived) const
    {
        const auto served = files.constFind(name);
        if (served == files.cend())
            return derived;
        if (served->first == sha256)
            return served->second;
        return derived != served->second ? derived : int(quint32(derived) + 1u);
    }
};

// Flushes and puts in place the files staged under temporary names, in order; on failure the
// temporary files left are removed.
struct Staged
{
    QList<QPair<QByteArray, QByteArray>> files; // temporary path, final path

    ~Staged()
    {
        for (const auto &[temporary, final] : std::as_const(files))
            ::unlink(temporary.constData());
    }
};

// Removes what killed runs left in the served tree: temporary files beside maj.txt, in index/
// and in each folder of blocs/. Runs under the tree's lock, so no running publication owns them.
qint64 removeLeftovers(const QByteArray &serverFolder)
{
    qint64 removed = 0;
    const auto sweep = [&removed](const QByteArray &folder) {
        DIR *const stream = ::opendir(folder.constData());
        if (!stream)
            return;
        while (const dirent *entry = ::readdir(stream)) {
            const QByteArrayView name(entry->d_name);
            if (ServerFiles::isStagingName(name))
                removed += ::unlink((folder + '/' + name.toByteArray()).constData()) == 0 ? 1 : 0;
        }
        ::closedir(stream);
    };
    sweep(serverFolder);
    sweep(serverFolder + QFile::encodeName(ChunkLayout::indexFolder));
    const QByteArray store = serverFolder + QFile::encodeName(ChunkLayout::chunkFolder);
    if (DIR *const stream = ::opendir(store.constData())) {
        QList<QByteArray> folders;
        while (const dirent *entry = ::readdir(stream)) {
            if (entry->d_name[0] != '.')
                folders << store + '/' + entry->d_name;
        }
        ::closedir(stream);
        for (const QByteArray &folder : std::as_const(folders))
            sweep(folder);
        sweep(store);
    }
    return removed;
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

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes <server-root>/Fichiers_jeu/maj.txt, the manifest that the launcher downloads, with\n"
                       "one record per regular file below <server-root>/Fichiers_jeu/Vellamoria/, sorted by name.\n"
                       "A file's version is taken from its content, so an unchanged file keeps its version and\n"
                       "launchers fetch only what changed; a changed file whose version would equal the one it is\n"
                       "served with takes the next integer instead. A symbolic link is published as the file it\n"
                       "leads to when that file lies below Fichiers_jeu/Vellamoria/; a link that leads outside it,\n"
                       "to a directory or nowhere is refused, and so are special files and entries that cannot be\n"
                       "read. A name with white space, with '#', '?', '%' or '*', with a character outside\n"
                       "Latin-1, or that is not UTF-8 on disk is refused, and so is a name that the launcher\n"
                       "would pass over: its own files (maj.txt, maj.conf, maj.sha256 and maj.sha256.minisig at\n"
                       "the top, .maj-<16 hex digits>[-N].part or .resume anywhere) and a name too long for its\n"
                       "file system with a temporary file beside it. A tree of more records, or whose manifest\n"
                       "could be longer, than launchers accept is refused. The update key maj.pub is published\n"
                       "like any game file. Each refusal is told on standard error, and then nothing is written.\n"
                       "Beside the manifest it writes <server-root>/Fichiers_jeu/maj.sha256: the SHA-256 and size\n"
                       "of the manifest and of every game file, a serial number and an expiry. Sign it for the\n"
                       "launchers that hold the public key:\n"
                       "  minisign -S -s <secret key> -m <server-root>/Fichiers_jeu/maj.sha256\n"
                       "For every game file of at least --seuil-blocs bytes it writes the file's chunk index\n"
                       "<server-root>/Fichiers_jeu/index/<SHA-256>.caibx and adds the chunks that\n"
                       "<server-root>/Fichiers_jeu/blocs/ lacks, in casync's formats, so that launchers holding an\n"
                       "older copy fetch only the parts that changed. The smaller files, one after the other in the\n"
                       "order of their lines in maj.sha256, are cut the same way as one stream with larger chunks,\n"
                       "which the paquet line of maj.sha256 names, so that a first install fetches a few chunks.\n"
                       "Chunks and indexes are never removed; one that is not what its name says (cut short, or\n"
                       "with --verifier any other bytes) is written again. Prune them with casync gc.\n"
                       "Everything is written under temporary names with modes 0644 (directories 0755), whatever\n"
                       "the umask, and flushed once; then maj.txt and maj.sha256 are switched in together. One run\n"
                       "at a time: a second one on the same tree is refused. Temporary files that an interrupted\n"
                       "run left are removed.\n"
                       "Each --miroir names a copy of the server's tree that launchers may fetch game files from;\n"
                       "every byte is checked against maj.sha256, so a mirror needs no trust, only the same files.\n"
                       "Exit status: 0 when published; 2 when entries of the tree were refused, and nothing was\n"
                       "written; 1 on any other failure."));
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
    const QCommandLineOption verifyOption(QStringLiteral("verifier"),
        QStringLiteral("Reads back every chunk already in the store and writes again one whose bytes are not\n"
                       "those its name says (without it, only a chunk cut short is written again)."));
    parser.addOption(noChunksOption);
    parser.addOption(verifyOption);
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
    const QByteArray serverFolderBytes = QFile::encodeName(serverFolder);
    const QByteArray manifestBytes = QFile::encodeName(manifestFile);
    const QByteArray checksumBytes = QFile::encodeName(checksumFile);

    // One publication at a time on a tree: a second run would mix its maj.txt with the first's
    // maj.sha256. The lock is on the folder itself, so it leaves no file behind to be served, and
    // the system drops it with the process, however that ends.
    const int lockDescriptor = ::open(serverFolderBytes.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockDescriptor < 0 || ::flock(lockDescriptor, LOCK_EX | LOCK_NB) != 0) {
        printLine(stderr,
            errno == EWOULDBLOCK
                ? QStringLiteral("publish-update: another publish-update is publishing \"%1\"; nothing written")
                      .arg(serverFolder)
                : QStringLiteral("publish-update: cannot lock \"%1\": %2; nothing written")
                      .arg(serverFolder, SystemError::text(errno)));
        return 1;
    }
    const qint64 leftovers = removeLeftovers(serverFolderBytes);

    // Launchers refuse a serie lower than one they accepted, so a new publication must go above
    // the existing one.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    qint64 previousSerie = 0;
    std::optional<ChecksumFile> previousChecksums;
    if (QFileInfo::exists(checksumFile)) {
        QFile previous(checksumFile);
        QString error;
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
                               "an optional path, in ASCII and in the one form a request carries (a lower-case "
                               "host, no needless escapes, no empty, \".\" or \"..\" segment), without user, "
                               "query or fragment: \"%1\" is not one; nothing written")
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
    // The files are read in the order of their lines in maj.sha256, so the small files' stream is
    // cut as they are read, without holding any of them.
    std::optional<PackStream> pack;
    if (!parser.isSet(noChunksOption)) {
        chunks.emplace(serverFolder + ChunkLayout::chunkFolder, ChunkerParameters(), parser.isSet(verifyOption));
        pack.emplace(serverFolder + ChunkLayout::chunkFolder, *chunkThreshold, parser.isSet(verifyOption));
    }

    // Gather and check every entry before reading any content, so a refusal costs nothing and
    // leaves the tree as it was.
    const GameTree::Listing listing = GameTree::list(gameDirectory);
    if (!listing.problems.isEmpty()) {
        for (const QString &problem : std::as_const(listing.problems))
            printLine(stderr, QStringLiteral("publish-update: ") + problem);
        printLine(stderr, QStringLiteral("publish-update: nothing written; mend these and run again"));
        return refusedNamesStatus;
    }
    const QList<GameTree::GameFile> &files = listing.files;

    // The versions served now, when the served maj.txt and maj.sha256 belong together.
    Served served;
    if (previousChecksums) {
        QFile previousManifest(manifestFile);
        const QByteArray previousBytes
            = previousManifest.open(QIODevice::ReadOnly) ? previousManifest.readAll() : QByteArray();
        const QString mismatch = previousChecksums->manifestMismatch(previousBytes);
        if (mismatch.isEmpty()) {
            const ManifestRecords records = ManifestRecords::parse(previousBytes);
            for (qsizetype i = 0; i < records.names.size(); ++i) {
                const auto entry = previousChecksums->files.constFind(records.names.at(i));
                if (entry != previousChecksums->files.cend())
                    served.files.insert(records.names.at(i), { entry->sha256, records.versions.at(i) });
            }
        } else {
            printLine(stderr,
                QStringLiteral("publish-update: warning: the existing maj.sha256 does not describe the existing "
                               "maj.txt (%1); versions come from the contents alone")
                    .arg(mismatch));
        }
    }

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
    qint64 chunksRewritten = 0;
    qint64 indexesWritten = 0;
    qint64 indexesRewritten = 0;
    Staged indexes;
    Staged pair;
    const auto fail = [&](const QString &error) {
        const bool serving = QFileInfo::exists(manifestFile);
        printLine(stderr, QStringLiteral("publish-update: ") + error);
        printLine(stderr,
            serving ? QStringLiteral("publish-update: nothing switched: launchers are still served the previous "
                                     "maj.txt and maj.sha256")
                    : QStringLiteral("publish-update: nothing switched: no maj.txt is served yet"));
        return 1;
    };
    // Stages the index of the content whose SHA-256 is `sha256`. An index is small: the one in
    // place is kept only when it is byte for byte this one. A content gets the first index staged
    // for it: files come before the stream, so a file that holds the very bytes of the stream
    // keeps its own index, which serves the stream as well, and republishing rewrites neither.
    QSet<QByteArray> indexedContents;
    const auto stageIndex = [&](const QByteArray &sha256, const ChunkIndex &index) {
        if (indexedContents.contains(sha256))
            return QString();
        indexedContents.insert(sha256);
        const QByteArray indexBytes = index.serialize();
        const QByteArray indexFile = QFile::encodeName(serverFolder + ChunkLayout::indexPath(sha256));
        QFile existing(QFile::decodeName(indexFile));
        const bool exists = existing.exists();
        if (existing.open(QIODevice::ReadOnly) && existing.readAll() == indexBytes)
            return QString();
        QString error = ServerFiles::makeDirectories(QFile::encodeName(serverFolder + ChunkLayout::indexFolder));
        const QByteArray temporary = ServerFiles::stagingPathFor(indexFile);
        if (error.isEmpty())
            error = ServerFiles::writeNewFile(temporary, indexBytes);
        if (error.isEmpty())
            indexes.files.append({ temporary, indexFile });
        ++indexesWritten;
        indexesRewritten += exists ? 1 : 0;
        return error;
    };
    for (const GameTree::GameFile &file : files) {
        int version = 0;
        ChecksumFile::Entry checksum;
        QString error = hashContent(file.localPath, buffer, version, checksum, chunks ? &*chunks : nullptr,
            *chunkThreshold, pack ? &*pack : nullptr);
        if (error.isEmpty() && chunks && checksum.size >= *chunkThreshold) {
            // Chunks and indexes are named by their content: written before the manifest, they
            // are harmless when publishing stops here.
            const std::optional<ChunkStoreWriter::Result> result = chunks->finish(&error);
            if (result) {
                error = stageIndex(checksum.sha256, result->index);
                ++chunkedFiles;
                chunksAdded += result->chunksAdded;
                chunkBytesAdded += result->bytesAdded;
                chunksRewritten += result->chunksRewritten;
            }
        }
        if (!error.isEmpty())
            return fail(error);
        names.append(file.name);
        paths.append(GameTree::pathOf(file.name));
        versions.append(served.versionOf(file.name, checksum.sha256, version));
        checksums.append(checksum);
        totalBytes += checksum.size;
    }

    std::optional<PackStream::Result> packed;
    if (pack) {
        QString error;
        packed = pack->finish(&error);
        if (packed)
            error = stageIndex(packed->pack.sha256, packed->chunks.index);
        if (!error.isEmpty())
            return fail(error);
    }

    // The chunks first, then the indexes that name them, each set with one flush.
    if (chunks) {
        QString error = chunks->commit();
        if (error.isEmpty())
            error = pack->commit();
        if (!error.isEmpty())
            return fail(error);
    }
    if (!indexes.files.isEmpty()) {
        QString error = ServerFiles::flushFileSystem(QFile::encodeName(serverFolder + ChunkLayout::indexFolder));
        for (auto it = indexes.files.begin(); error.isEmpty() && it != indexes.files.end();
             it = indexes.files.erase(it)) {
            if (::rename(it->first.constData(), it->second.constData()) != 0)
                error = QStringLiteral("cannot rename %1 to %2: %3")
                            .arg(QFile::decodeName(it->first), QFile::decodeName(it->second), SystemError::text(errno));
        }
        if (!error.isEmpty())
            return fail(error);
    }

    // The checksum file describes the manifest's exact bytes, so both come from the same buffer.
    // Both are written and flushed under temporary names before either is switched, so that a
    // full disk or a failure leaves the served pair as it was. Then maj.txt is renamed first:
    // a launcher asks for maj.txt and then for maj.sha256, so with this order it sees a mixed
    // pair only when both of its requests fall between the two renames (with maj.sha256 first,
    // also when its first request comes before them and its second between them).
    const QByteArray manifest = RecordFormat::formatManifest(names, paths, versions);
    Sha256 manifestHash;
    manifestHash.add(manifest);
    const QByteArray checksumText = ChecksumFile::format(serie, expire, manifestHash.result(), manifest.size(), names,
        checksums, mirrors, packed ? std::optional<ChecksumFile::Pack>(packed->pack) : std::nullopt);
    for (const auto &[fileName, bytes] :
        { std::pair { manifestBytes, manifest }, std::pair { checksumBytes, checksumText } }) {
        const QByteArray temporary = ServerFiles::stagingPathFor(fileName);
        const QString error = ServerFiles::writeNewFile(temporary, bytes);
        if (!error.isEmpty())
            return fail(error);
        pair.files.append({ temporary, fileName });
    }
    if (const QString error = ServerFiles::flushFileSystem(serverFolderBytes); !error.isEmpty())
        return fail(error);
    // Kept under a temporary name until the switch is whole, to be served again if it is not.
    const QByteArray previousManifest = ServerFiles::stagingPathFor(manifestBytes);
    const bool keptPrevious = ::link(manifestBytes.constData(), previousManifest.constData()) == 0;
    if (keptPrevious)
        pair.files.append({ previousManifest, QByteArray() });
    if (::rename(pair.files.at(0).first.constData(), manifestBytes.constData()) != 0)
        return fail(QStringLiteral("cannot rename %1 to %2: %3")
                        .arg(QFile::decodeName(pair.files.at(0).first), manifestFile, SystemError::text(errno)));
    if (::rename(pair.files.at(1).first.constData(), checksumBytes.constData()) != 0) {
        const QString error
            = QStringLiteral("publish-update: cannot rename %1 to %2: %3")
                  .arg(QFile::decodeName(pair.files.at(1).first), checksumFile, SystemError::text(errno));
        printLine(stderr, error);
        if (keptPrevious && ::rename(previousManifest.constData(), manifestBytes.constData()) == 0)
            printLine(stderr,
                QStringLiteral("publish-update: nothing switched: launchers are still served the previous maj.txt "
                               "and maj.sha256"));
        else
            printLine(stderr,
                QStringLiteral("publish-update: launchers are now served the new maj.txt with the previous "
                               "maj.sha256, which signed launchers refuse; run publish-update again"));
        return 1;
    }
    if (const QString error = ServerFiles::flushDirectory(serverFolderBytes); !error.isEmpty())
        printLine(stderr, QStringLiteral("publish-update: warning: ") + error);

    if (files.isEmpty())
        printLine(stderr,
            QStringLiteral("publish-update: warning: no game file found; launchers will show the "
                           "maintenance message until files are published"));
    if (leftovers > 0)
        printLine(stdout,
            QStringLiteral("Removed %1 temporary %2 left by an interrupted run")
                .arg(leftovers)
                .arg(leftovers == 1 ? QStringLiteral("file") : QStringLiteral("files")));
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
    if (packed)
        printLine(stdout,
            QStringLiteral(
                "Pack: the files below %1 bytes, %2 %3 in one stream cut into %4 %5; %6 %7 added, %8 %9: %10")
                .arg(*chunkThreshold)
                .arg(packed->pack.size)
                .arg(packed->pack.size == 1 ? QStringLiteral("byte") : QStringLiteral("bytes"))
                .arg(packed->chunks.index.chunks.size())
                .arg(packed->chunks.index.chunks.size() == 1 ? QStringLiteral("chunk") : QStringLiteral("chunks"))
                .arg(packed->chunks.chunksAdded)
                .arg(packed->chunks.chunksAdded == 1 ? QStringLiteral("chunk") : QStringLiteral("chunks"))
                .arg(packed->chunks.bytesAdded)
                .arg(packed->chunks.bytesAdded == 1 ? QStringLiteral("byte") : QStringLiteral("bytes"))
                .arg(QFileInfo(serverFolder + ChunkLayout::indexPath(packed->pack.sha256)).absoluteFilePath()));
    if (chunksRewritten + indexesRewritten > 0)
        printLine(stdout,
            QStringLiteral("Rewritten: %1 chunk %2 and %3 %4 that were not what their names say")
                .arg(chunksRewritten)
                .arg(chunksRewritten == 1 ? QStringLiteral("file") : QStringLiteral("files"))
                .arg(indexesRewritten)
                .arg(indexesRewritten == 1 ? QStringLiteral("index") : QStringLiteral("indexes")));
    return 0;
}
