// SPDX-License-Identifier: GPL-3.0-or-later
#include "RequestPath.h"

#include <QByteArray>

namespace RequestPath {

namespace {

// Characters that may stand unencoded in a URL path besides the unreserved ones.
const QByteArray pathCharactersLeftAsIs = QByteArrayLiteral("!$&'()*+,;=:@/");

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

bool staysBelow(const QString &directory, const QString &name)
{
    const QUrl request = requestUrl(QStringLiteral("http://localhost") + directory + name);
    return request.path(QUrl::FullyEncoded).startsWith(directory);
}

} // namespace RequestPath
