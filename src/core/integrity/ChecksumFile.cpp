// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChecksumFile.h"

#include "FileHash.h"

#include <QDate>
#include <QSet>
#include <QTime>
#include <QUrl>

#include <algorithm>

#include <limits>

namespace {

// Reads, writes and checks the text of maj.sha256. parse() goes line by line through the helpers
// here and gives either a complete ChecksumFile or an error, never a partial result. It fills
// `files` for lookup by name and `names` for the order of the lines, which a QHash does not keep;
// packSlices() needs both in step to compute offsets. format() writes the same syntax, so a change
// to one of them must be matched in the other.
constexpr qsizetype hashDigits = 64;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Plain decimal digits that fit in qint64; no sign, no space.
std::optional<qint64> parseDecimal(QByteArrayView text)
{
    // Two spaces in a row give an empty field here; without this test it would read as 0.
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (!isDigit(c))
            return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. The largest value is
        // 9223372036854775807: after 922337203685477580 a digit 7 passes, as (max - 7) / 10 is
        // that same number, while an 8 gives a limit one lower and is refused.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Capitals end here too, which is how parseHash() refuses them.
    return -1;
}

// 64 lower-case hex digits to 32 bytes. Upper case is refused so that one hash has one spelling.
std::optional<QByteArray> parseHash(QByteArrayView text)
{
    if (text.size() != hashDigits)
        return std::nullopt;
    // Left uninitialized because the loop sets every byte before the array is returned.
    QByteArray bytes(hashDigits / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // Two digits make one byte: "a7" gives 10 << 4 | 7 = 167.
        bytes[i] = char(high << 4 | low);
    }
    return bytes;
}

std::optional<QDateTime> parseTime(QByteArrayView text)
{
    // YYYY-MM-DDTHH:MM:SSZ, position by position.
    static const char pattern[] = "dddd-dd-ddTdd:dd:ddZ";
    // sizeof counts the closing NUL, hence the - 1: the text must have exactly 20 characters. This
    // also keeps the indexes below in range.
    if (text.size() != qsizetype(sizeof pattern - 1))
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (pattern[i] == 'd' ? !isDigit(text[i]) : text[i] != pattern[i])
            return std::nullopt;
    }
    // The optional is read unchecked because the loop has proved that these positions hold digits,
    // and at most four digits fit in an int.
    const auto number
        = [&text](qsizetype from, qsizetype length) { return int(*parseDecimal(text.sliced(from, length))); };
    const QDate date(number(0, 4), number(5, 2), number(8, 2));
    const QTime time(number(11, 2), number(14, 2), number(17, 2));
    // The pattern lets through digits that are no date or time, such as 2023-02-30 or 24:00:00.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

// "HASH SIZE" at the start of `text`; the rest after a following space goes to `rest` when given,
// otherwise nothing may follow.
bool parseHashAndSize(QByteArrayView text, QByteArray &hash, qint64 &size, QByteArrayView *rest)
{
    // The shortest valid text is 66 bytes: 64 digits, a space and one digit of size. The length is
    // tested first so that text[hashDigits] exists.
    if (text.size() < hashDigits + 2 || text[hashDigits] != ' ')
        return false;
    const std::optional<QByteArray> parsedHash = parseHash(text.first(hashDigits));
    if (!parsedHash)
        return false;
    QByteArrayView sizeText = text.sliced(hashDigits + 1);
    // Only the first space after the size splits, so a name may hold spaces: "HASH 12 my file.txt"
    // gives the size 12 and the rest "my file.txt". The rest may be empty; the caller decides
    // whether that is allowed.
    if (rest) {
        const qsizetype space = sizeText.indexOf(' ');
        if (space < 0)
            return false;
        *rest = sizeText.sliced(space + 1);
        sizeText = sizeText.first(space);
    }
    const std::optional<qint64> parsedSize = parseDecimal(sizeText);
    if (!parsedSize)
        return false;
    // `hash` and `size` are set only once both are valid; `rest` may already have been set when
    // the size is refused.
    hash = *parsedHash;
    size = *parsedSize;
    return true;
}

bool isLowerCaseLetter(char c)
{
    return c >= 'a' && c <= 'z';
}

// A first word of lower-case letters alone that is neither a keyword read here nor a hash: a
// keyword of a later format.
bool isUnknownKeyword(QByteArrayView line)
{
    // The known words are listed so that a damaged line such as "serie" without its value is
    // refused instead of skipped. A keyword newly read by parse() must be added here too.
    static constexpr QByteArrayView known[] = { "serie", "expire", "manifeste", "miroir", "paquet" };
    const qsizetype space = line.indexOf(' ');
    const QByteArrayView word = space < 0 ? line : line.first(space);
    // A hash may consist of letters alone, for example 64 times 'a'; such a line is a file line
    // and must not be skipped.
    return !word.isEmpty() && std::all_of(word.begin(), word.end(), isLowerCaseLetter)
        && std::find(std::begin(known), std::end(known), word) == std::end(known)
        && !(word.size() == hashDigits && parseHash(word));
}

} // namespace

bool ChecksumFile::isMirrorUrl(QByteArrayView url)
{
    // Bytes from 0x80 up fail whether char is signed (negative, so below ' ') or unsigned (above
    // 0x7f). The Latin-1 conversions further on therefore lose nothing.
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
    // The whole URL is searched, so an '@' in the path is refused too.
    for (const char c : { '@', '?', '#' }) {
        if (url.contains(c))
            return false;
    }
    const QUrl parsed(QString::fromLatin1(url), QUrl::StrictMode);
    // port() gives -1 when the URL names none, so only an explicit 0 is refused here.
    if (!parsed.isValid() || parsed.host().isEmpty() || parsed.port() == 0)
        return false;
    // Only the form that is asked for: the host, port and escapes as a request writes them (no
    // "0x7f.1", ":0080", capitals or needless escapes), and a path that no server reads as
    // another (no empty, "." or ".." segment, no escaped '/', '\' or NUL).
    if (parsed.authority(QUrl::FullyEncoded).toLatin1() != authority
        || parsed.path(QUrl::FullyEncoded).toLatin1() != path)
        return false;
    // A URL without a path is complete here, and sliced(1) below needs at least one byte.
    if (path.isEmpty())
        return true;
    // The leading slash is dropped first, as it would give an empty first segment; after that an
    // empty segment means a doubled slash, as in "/a//b".
    for (const QByteArray &segment : path.sliced(1).toByteArray().split('/')) {
        // Segments are tested decoded, so that "%2F" shows as the '/' it stands for.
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
    int lineNumber = 0;
    // Captures by reference, so the message carries the line being read at the time of the call;
    // at 0 the reason stands without a line number.
    const auto fail = [&](const QString &reason) -> std::optional<ChecksumFile> {
        if (error)
            *error = lineNumber > 0 ? QStringLiteral("line %1: %2").arg(lineNumber).arg(reason) : reason;
        return std::nullopt;
    };

    // One more than the line feeds, for a last line without one: an upper bound that spares the
    // containers from growing.
    const qsizetype lines = text.count('\n') + 1;
    file.files.reserve(lines);
    file.names.reserve(lines);
    qsizetype start = 0;
    while (start < text.size()) {
        // Without a final line feed the line ends with the text; `start` then passes the end and
        // the loop stops.
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        const QByteArrayView line(text.constData() + start, end - start);
        start = end + 1;
        ++lineNumber;

        // Tested before comments are skipped, so a carriage return in a comment also makes the
        // file invalid.
        if (line.contains('\r'))
            return fail(QStringLiteral("carriage return; lines must end with a line feed alone"));
        if (line.isEmpty() || line.startsWith('#'))
            continue;

        // A keyword line cannot be a file line, whose first space comes after 64 digits.
        if (line.startsWith("serie ")) {
            if (haveSerie)
                return fail(QStringLiteral("a second serie line"));
            const std::optional<qint64> serie = parseDecimal(line.sliced(6));
            if (!serie || *serie <= 0)
                return fail(QStringLiteral("the serie is not a positive integer"));
            file.serie = *serie;
            haveSerie = true;
        } else if (line.startsWith("expire ")) {
            // The optional itself records that the line was seen, as a bad time ends the reading
            // at once.
            if (file.expire)
                return fail(QStringLiteral("a second expire line"));
            file.expire = parseTime(line.sliced(7));
            if (!file.expire)
                return fail(QStringLiteral("the expiry is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ"));
        } else if (line.startsWith("manifeste ")) {
            if (haveManifest)
                return fail(QStringLiteral("a second manifeste line"));
            if (!parseHashAndSize(line.sliced(10), file.manifestSha256, file.manifestSize, nullptr))
                return fail(QStringLiteral("the manifeste line is not \"manifeste HASH SIZE\""));
            haveManifest = true;
        } else if (line.startsWith("miroir ")) {
            // Counts lines, not distinct mirrors: a repeated mirror is stored once but still uses
            // up one of the allowed lines.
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
            // The threshold is read only when hash and size were valid. It is the whole rest of
            // the line, so a further field leaves a space in it and parseDecimal() refuses it.
            const std::optional<qint64> parsedThreshold
                = parseHashAndSize(line.sliced(7), pack.sha256, pack.size, &threshold) ? parseDecimal(threshold)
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
            // insert() replaces the value of a key already there and leaves the size as it was,
            // which reveals a duplicate without a second lookup. The replaced entry does no harm,
            // as the result is dropped.
            const qsizetype filesBefore = file.files.size();
            const QByteArray key = name.toByteArray();
            file.files.insert(key, entry);
            if (file.files.size() == filesBefore)
                return fail(QStringLiteral("a second line for the same name"));
            // Appended only after a successful insert, so `names` holds each key of `files`
            // exactly once.
            file.names.append(key);
        }
    }

    // What is missing belongs to no line, so the messages below carry no line number.
    lineNumber = 0;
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
    // Nothing is validated here: the values must already satisfy parse(), for instance a serie
    // above 0 and names without line breaks. toHex() gives the lower-case digits that parseHash()
    // requires.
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
    // Stops at the shorter of the two lists. For a repeated name the first entry is the one
    // written.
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
    // Two names of 30 bytes in all add 2 * 86 + 30 = 202 bytes to the fixed part.
    return header + comments + qint64(names) * lineWithoutName + nameBytes;
}

QString ChecksumFile::manifestMismatch(const QByteArray &manifestBytes) const
{
    // The size is compared first: it costs nothing, and a difference spares the hashing.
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
    // The pointer leads into `files`, so it holds only while this object lives and its hash is not
    // changed.
    return found == files.constEnd() ? nullptr : &found.value();
}

std::optional<QList<ChecksumFile::Slice>> ChecksumFile::packSlices() const
{
    if (!pack)
        return std::nullopt;
    // With a threshold of 100 and sizes 40, 250, 0 and 60, the second file is left out and the
    // others start at 0, 40 and 40. The pack's size must then be exactly 100.
    QList<Slice> slices;
    qint64 offset = 0;
    for (const QByteArray &name : names) {
        // Read without a check because parse() puts every name in `files`; code that fills the two
        // by hand must do the same.
        const Entry &entry = *files.constFind(name);
        if (entry.size >= pack->threshold)
            continue;
        // Against what is left of the stream, so that hostile sizes cannot overflow the sum.
        if (entry.size > pack->size - offset)
            return std::nullopt;
        slices.append({ name, offset, entry.size });
        offset += entry.size;
    }
    // A sum below the pack's size would leave bytes that belong to no file, so the offsets cannot
    // be relied on.
    if (offset != pack->size)
        return std::nullopt;
    return slices;
}

QByteArray ChecksumFile::formatTime(const QDateTime &time)
{
    // The quotes make T and Z literal text. Milliseconds are dropped, and the result has the form
    // that parseTime() reads.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")).toLatin1();
}
