// SPDX-License-Identifier: GPL-3.0-or-later
// The request path encoding, on arbitrary bytes taken two ways: as a game file name after the
// server's file directory (Latin-1, as the launcher builds its URLs), and as a whole URL text.
#include "RequestPath.h"
#include "fuzz_check.h"

#include <QByteArray>
#include <QChar>
#include <QList>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

bool isUpperHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool isLeftAsIs(char c)
{
    static const QByteArray others = QByteArrayLiteral("-._~!$&'()*+,;=:@/");
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || others.contains(c);
}

// Only unreserved characters, the exclusion set and %XX with upper-case hexadecimal digits.
bool isEncodedPath(const QByteArray &path)
{
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (path.at(i) == '%') {
            if (i + 2 >= path.size() || !isUpperHexDigit(path.at(i + 1)) || !isUpperHexDigit(path.at(i + 2)))
                return false;
            i += 2;
        } else if (!isLeftAsIs(path.at(i))) {
            return false;
        }
    }
    return true;
}

bool hasNonCharacter(const QString &text)
{
    const QList<uint> codePoints = text.toUcs4();
    return std::any_of(codePoints.begin(), codePoints.end(), [](uint c) { return QChar::isNonCharacter(c); });
}

// Returns the decoded path that was requested.
QByteArray checkRequest(const QString &urlText)
{
    const QUrl request = RequestPath::requestUrl(urlText);
    const QByteArray path = request.path(QUrl::FullyEncoded).toLatin1();
    FUZZ_CHECK(isEncodedPath(path));

    const QByteArray decoded = QByteArray::fromPercentEncoding(path);
    const QString decodedPath = QUrl(urlText, QUrl::TolerantMode).path(QUrl::FullyDecoded);
    // The path asked for, its "." and ".." segments resolved (a noncharacter does not survive
    // the toolkit's decoding, see below).
    QUrl resolved;
    resolved.setScheme(QStringLiteral("http"));
    resolved.setHost(QUrl(urlText, QUrl::TolerantMode).host());
    resolved.setPath(decodedPath, QUrl::DecodedMode);
    FUZZ_CHECK(hasNonCharacter(decodedPath)
        || decoded == resolved.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyDecoded).toUtf8());

    // A request URL asks for itself again. Left out: an invalid one (no host before a path that
    // starts with "//"), which has no text form and which the transfer refuses anyway; and a path
    // with a Unicode noncharacter, which is requested in UTF-8 like any other character but which
    // the toolkit's URL decoding turns into U+FFFD when the request is parsed again. The
    // launcher's names are Latin-1, so they hold neither.
    if (request.isValid() && !hasNonCharacter(decodedPath)) {
        const QUrl again = RequestPath::requestUrl(request.toString(QUrl::FullyEncoded));
        FUZZ_CHECK(again.path(QUrl::FullyEncoded).toLatin1() == path);
    }
    return decoded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    const QString directory = QStringLiteral("/Fichiers_jeu/Vellamoria/");
    const QString name = QString::fromLatin1(bytes);
    const QString fileUrl = QStringLiteral("http://127.0.0.1:8080") + directory + name;
    const QByteArray requested = checkRequest(fileUrl);
    const QUrl request = RequestPath::requestUrl(fileUrl);
    FUZZ_CHECK(request.isValid());
    FUZZ_CHECK(request.scheme() == QLatin1String("http") && request.host() == QLatin1String("127.0.0.1")
        && request.port() == 8080);
    // A name that holds no query, fragment, percent sign or dot segment is requested as it is,
    // in UTF-8.
    const bool dotSegment = (QLatin1Char('/') + name + QLatin1Char('/')).contains(QLatin1String("/./"))
        || (QLatin1Char('/') + name + QLatin1Char('/')).contains(QLatin1String("/../"));
    if (!bytes.contains('?') && !bytes.contains('#') && !bytes.contains('%') && !dotSegment)
        FUZZ_CHECK(requested == (directory + name).toUtf8());

    checkRequest(QString::fromUtf8(bytes));
    return 0;
}
