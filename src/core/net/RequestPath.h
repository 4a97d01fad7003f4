// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QUrl>

// The request that a URL text turns into on the wire.
namespace RequestPath {

// Scheme http or https (https in any letter case gives https, anything else http), host,
// explicit port if any, and the decoded path re-encoded as UTF-8 with every byte but the
// unreserved ones and "!$&'()*+,;=:@/" percent-encoded, its dot segments resolved. The query
// and the fragment are not part of it.
QUrl requestUrl(const QString &urlText);
// requestUrl(urlText).toEncoded(). A path already in that form (unreserved characters and
// slashes, no empty or dot segment) is not parsed: an update asks for thousands of names after
// one address, whose scheme and authority are then read once.
QByteArray encodedRequest(const QString &urlText);

// Whether the request for `name` after `directory` (an encoded path from the root, ending in
// '/') stays below `directory` once its escapes are decoded and its dot segments resolved.
bool staysBelow(const QString &directory, const QString &name);

} // namespace RequestPath
