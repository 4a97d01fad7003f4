// SPDX-License-Identifier: GPL-3.0-or-later
#include "RequestPath.h"

#include <QByteArray>

namespace RequestPath {

namespace {

// Characters that may stand unencoded in a URL path besides the unreserved ones.
const QByteArray pathCharactersLeftAsIs = QByteArrayLiteral("!$&'()*+,;=:@/");

bool isUnreserved(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char('.')
        || c == QLatin1Char('_') || c == QLatin1Char('~');
}

// Whether requestUrl() leaves `path` (from its first slash on) as it is.
bool isRequestPath(QStringView path)
{
    qsizetype segmentStart = 1;
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path.at(i) != QLatin1Char('/')) {
            if (!isUnreserved(path.at(i)))
                return false;
            continue;
        }
        const QStringView segment = path.sliced(segmentStart, i - segmentStart);
        // An empty segment is merged with the next one, "." and ".." are resolved; only the
        // last segment may be empty.
        if ((segment.isEmpty() && i < path.size()) || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
        segmentStart = i + 1;
    }
    return true;
}

} // namespace

QUrl requestUrl(const QString &urlText)
{
    const QUrl parsed(urlText, QUrl::TolerantMode);
    QUrl request;
    request.setScheme(
        parsed.scheme().toLower() == QLatin1String("https") ? QStringLiteral("https") : QStringLiteral("http"));
    request.setHost(parsed.host());
    request.setPort(parsed.port());
    const QByteArray encodedPath = QUrl::toPercentEncoding(parsed.path(QUrl::FullyDecoded), pathCharactersLeftAsIs);
    request.setPath(QString::fromLatin1(encodedPath), QUrl::TolerantMode);
    // "." and ".." segments are resolved, as a browser would before sending the request.
    return request.adjusted(QUrl::NormalizePathSegments);
}

QByteArray encodedRequest(const QString &urlText)
{
    const qsizetype authority = urlText.indexOf(QLatin1String("://"));
    const qsizetype pathStart = authority < 0 ? -1 : urlText.indexOf(QLatin1Char('/'), authority + 3);
    if (pathStart < 0 || !isRequestPath(QStringView(urlText).sliced(pathStart)))
        return requestUrl(urlText).toEncoded();
    // The scheme and authority as requestUrl() makes them, when they end where the path starts.
    const QStringView origin = QStringView(urlText).first(pathStart);
    thread_local QString lastOrigin;
    thread_local QByteArray lastEncodedOrigin;
    if (origin != lastOrigin) {
        for (const char delimiter : { '?', '#', '\\' }) {
            if (origin.contains(QLatin1Char(delimiter)))
                return requestUrl(urlText).toEncoded();
        }
        QByteArray encoded = requestUrl(origin.toString() + QLatin1Char('/')).toEncoded();
        encoded.chop(1);
        lastOrigin = origin.toString();
        lastEncodedOrigin = encoded;
    }
    return lastEncodedOrigin + QStringView(urlText).sliced(pathStart).toLatin1();
}

bool staysBelow(const QString &directory, const QString &name)
{
    const QUrl request = requestUrl(QStringLiteral("http://localhost") + directory + name);
    return request.path(QUrl::FullyEncoded).startsWith(directory);
}

} // namespace RequestPath
