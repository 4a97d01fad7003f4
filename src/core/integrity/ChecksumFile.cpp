// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChecksumFile.h"

#include "FileHash.h"
#include "TextFields.h"

#include <QSet>
#include <QUrl>

#include <algorithm>

namespace {

constexpr qsizetype hashDigits = 64;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// 64 lower-case hex digits to 32 bytes. Upper case is refused so that one hash has one spelling.
std::optional<QByteArray> parseHash(QByteArrayView text)
{
    if (text.size() != hashDigits)
        return std::nullopt;
    QByteArray bytes(hashDigits / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[i] = char(high << 4 | low);
    }
    return bytes;
}

// "HASH SIZE" at the start of `text`; the rest after a following space goes to `rest` when given,
// otherwise nothing may follow.
bool parseHashAndSize(QByteArrayView text, QByteArray &hash, qint64 &size, QByteArrayView *rest)
{
    if (text.size() < hashDigits + 2 || text[hashDigits] != ' ')
        return false;
    const std::optional<QByteArray> parsedHash = parseHash(text.first(hashDigits));
    if (!parsedHash)
        return false;
    QByteArrayView sizeText = text.sliced(hashDigits + 1);
    if (rest) {
        const qsizetype space = sizeText.indexOf(' ');
        if (space < 0)
            return false;
        *rest = sizeText.sliced(space + 1);
        sizeText = sizeText.first(space);
    }
    const std::optional<qint64> parsedSize = TextFields::parseDecimal(sizeText);
    if (!parsedSize)
        return false;
    hash = *parsedHash;
    size = *parsedSize;
    return true;
}

// A first word of lower-case letters alone that is neither a keyword read here nor a hash: a
// keyword of a later format.
bool isUnknownKeyword(QByteArrayView line)
{
    static constexpr QByteArrayView known[] = { "serie", "expire", "manifeste", "miroir", "paquet" };
    const QByteArrayView word = TextFields::firstWord(line);
    return TextFields::isLowerCaseWord(word) && std::find(std::begin(known), std::end(known), word) == std::end(known)
        && !(word.size() == hashDigits && parseHash(word));
}

} // namespace

bool ChecksumFile::isMirrorUrl(QByteArrayView url)
{
    if (url.size() > maximumMirrorUrlBytes
        || !std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c < 0x7f; }))
        return false;
    QByteArrayView rest;
    if (url.startsWith("https://"))
        rest = url.sliced(8);
    else if (url.startsWith("http://"))
        rest = url.sliced(7);
    else
        return false;
    const qsizetype pathStart = rest.indexOf('/');
    const QByteArrayView authority = pathStart < 0 ? rest : rest.first(pathStart);
    const QByteArrayView path = pathStart < 0 ? QByteArrayView() : rest.sliced(pathStart);
    if (authority.isEmpty() || authority.endsWith(':') || path.endsWith('/'))
        return false;
    for (const char c : { '@', '?', '#' }) {
        if (url.contains(c))
            return false;
    }
    const QUrl parsed(QString::fromLatin1(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty() || parsed.port() == 0)
        return false;
    // Only the form that is asked for: the host, port and escapes as a request writes them (no
    // "0x7f.1", ":0080", capitals or needless escapes), and a path that no server reads as
    // another (no empty, "." or ".." segment, no escaped '/', '\' or NUL).
    if (parsed.authority(QUrl::FullyEncoded).toLatin1() != authority
        || parsed.path(QUrl::FullyEncoded).toLatin1() != path)
        return false;
    if (path.isEmpty())
        return true;
    for (const QByteArray &segment : path.sliced(1).toByteArray().split('/')) {
        const QByteArray decoded = QByteArray::fromPercentEncoding(segment);
        if (decoded.isEmpty() || decoded == "." || decoded == ".." || decoded.contains('/') || decoded.contains('\\')
            || decoded.contains('\0'))
            return false;
    }
    return true;
}

std::optional<ChecksumFile> ChecksumFile::parse(const QByteArray &text, QString *error)
{
    ChecksumFile file;
    bool haveSerie = false;
    bool haveManifest = false;
    int mirrorLines = 0;
    TextFields::LineReader lines(text);
    const auto fail = [&](const QString &reason) -> std::optional<ChecksumFile> {
        if (error)
            *error = lines.error(reason);
        return std::nullopt;
    };

    const qsizetype lineCount = text.count('\n') + 1;
    file.files.reserve(lineCount);
    file.names.reserve(lineCount);
    QByteArrayView line;
    while (lines.next(line)) {
        if (line.startsWith("serie ")) {
            if (haveSerie)
                return fail(QStringLiteral("a second serie line"));
            const std::optional<qint64> serie = TextFields::parseDecimal(line.sliced(6));
            if (!serie || *serie <= 0)
                return fail(QStringLiteral("the serie is not a positive integer"));
            file.serie = *serie;
            haveSerie = true;
        } else if (line.startsWith("expire ")) {
            if (file.expire)
                return fail(QStringLiteral("a second expire line"));
            file.expire = TextFields::parseUtcTime(line.sliced(7));
            if (!file.expire)
                return fail(QStringLiteral("the expiry is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ"));
        } else if (line.startsWith("manifeste ")) {
            if (haveManifest)
                return fail(QStringLiteral("a second manifeste line"));
            if (!parseHashAndSize(line.sliced(10), file.manifestSha256, file.manifestSize, nullptr))
                return fail(QStringLiteral("the manifeste line is not \"manifeste HASH SIZE\""));
            haveManifest = true;
        } else if (line.startsWith("miroir ")) {
            if (++mirrorLines > maximumMirrors)
                return fail(QStringLiteral("more than %1 miroir lines").arg(maximumMirrors));
            const QByteArrayView url = line.sliced(7);
            if (!isMirrorUrl(url))
                return fail(QStringLiteral("the miroir line is not \"miroir URL\" with an http or https URL of a "
                                           "host, an optional port and an optional path without a trailing slash"));
            const QString mirror = QString::fromLatin1(url);
            if (!file.mirrors.contains(mirror))
                file.mirrors.append(mirror);
        } else if (line.startsWith("paquet ")) {
            if (file.pack)
                return fail(QStringLiteral("a second paquet line"));
            Pack pack;
            QByteArrayView threshold;
            const std::optional<qint64> parsedThreshold
                = parseHashAndSize(line.sliced(7), pack.sha256, pack.size, &threshold)
                ? TextFields::parseDecimal(threshold)
                : std::nullopt;
            if (!parsedThreshold || *parsedThreshold <= 0)
                return fail(QStringLiteral("the paquet line is not \"paquet HASH SIZE THRESHOLD\" with a positive "
                                           "threshold"));
            pack.threshold = *parsedThreshold;
            file.pack = pack;
        } else if (isUnknownKeyword(line)) {
            continue;
        } else {
            Entry entry;
            QByteArrayView name;
            if (!parseHashAndSize(line, entry.sha256, entry.size, &name))
                return fail(QStringLiteral("neither a known keyword nor \"HASH SIZE NAME\""));
            if (name.isEmpty())
                return fail(QStringLiteral("a file line without a name"));
            const qsizetype filesBefore = file.files.size();
            const QByteArray key = name.toByteArray();
            file.files.insert(key, entry);
            if (file.files.size() == filesBefore)
                return fail(QStringLiteral("a second line for the same name"));
            file.names.append(key);
        }
    }

    if (lines.hasCarriageReturn())
        return fail(TextFields::LineReader::carriageReturnError);
    if (!haveSerie)
        return fail(QStringLiteral("no serie line"));
    if (!haveManifest)
        return fail(QStringLiteral("no manifeste line"));
    return file;
}

QByteArray ChecksumFile::format(qint64 serie, const std::optional<QDateTime> &expire, const QByteArray &manifestSha256,
    qint64 manifestSize, const QList<QByteArray> &names, const QList<Entry> &entries, const QStringList &mirrors,
    const std::optional<Pack> &pack)
{
    QByteArray text;
    // A line is about 64 + 1 + 20 + 1 + name + 1 bytes.
    text.reserve(200 + names.size() * 100);
    text += "serie " + QByteArray::number(serie) + '\n';
    if (expire)
        text += "expire " + formatTime(*expire) + '\n';
    text += "manifeste " + manifestSha256.toHex() + ' ' + QByteArray::number(manifestSize) + '\n';
    QStringList mirrorsWritten;
    for (const QString &mirror : mirrors) {
        if (mirrorsWritten.contains(mirror))
            continue;
        mirrorsWritten.append(mirror);
        text += "miroir " + mirror.toLatin1() + '\n';
    }
    if (pack)
        text += "paquet " + pack->sha256.toHex() + ' ' + QByteArray::number(pack->size) + ' '
            + QByteArray::number(pack->threshold) + '\n';
    QSet<QByteArray> written;
    written.reserve(names.size());
    for (qsizetype i = 0; i < names.size() && i < entries.size(); ++i) {
        if (written.contains(names.at(i)))
            continue;
        written.insert(names.at(i));
        const Entry &entry = entries.at(i);
        text += entry.sha256.toHex();
        text += ' ';
        text += QByteArray::number(entry.size);
        text += ' ';
        text += names.at(i);
        text += '\n';
    }
    return text;
}

qint64 ChecksumFile::maximumSize(qsizetype names, qint64 nameBytes)
{
    // "serie N", "expire T", "manifeste H S" and "paquet H S T", generously, and the miroir lines.
    constexpr qint64 header = 512 + maximumMirrors * qint64(sizeof "miroir \n" + maximumMirrorUrlBytes);
    // What operators may add as comments and blank lines.
    constexpr qint64 comments = 64 * 1024;
    // "H S NAME\n" without the name: 64 hex digits, a size of up to 19 digits, two spaces, a line feed.
    constexpr qint64 lineWithoutName = 64 + 1 + 19 + 1 + 1;
    return header + comments + qint64(names) * lineWithoutName + nameBytes;
}

QString ChecksumFile::manifestMismatch(const QByteArray &manifestBytes) const
{
    if (manifestSize != manifestBytes.size())
        return QStringLiteral("maj.sha256 gives maj.txt a size of %1 bytes, but %2 arrived")
            .arg(manifestSize)
            .arg(manifestBytes.size());
    Sha256 hash;
    hash.add(manifestBytes);
    if (manifestSha256 != hash.result())
        return QStringLiteral("maj.sha256 gives maj.txt another SHA-256 than the one that arrived");
    return {};
}

const ChecksumFile::Entry *ChecksumFile::find(const QByteArray &name) const
{
    const auto found = files.constFind(name);
    return found == files.constEnd() ? nullptr : &found.value();
}

std::optional<QList<ChecksumFile::Slice>> ChecksumFile::packSlices() const
{
    if (!pack)
        return std::nullopt;
    QList<Slice> slices;
    qint64 offset = 0;
    for (const QByteArray &name : names) {
        const Entry &entry = *files.constFind(name);
        if (entry.size >= pack->threshold)
            continue;
        // Against what is left of the stream, so that hostile sizes cannot overflow the sum.
        if (entry.size > pack->size - offset)
            return std::nullopt;
        slices.append({ name, offset, entry.size });
        offset += entry.size;
    }
    if (offset != pack->size)
        return std::nullopt;
    return slices;
}

QByteArray ChecksumFile::formatTime(const QDateTime &time)
{
    return TextFields::formatUtcTime(time);
}
