// SPDX-License-Identifier: GPL-3.0-or-later
#include "HostAddress.h"

#include <QUrl>

namespace HostAddress {

// Strips all trailing slashes before the strict parse, so that a bare "/" does not count as a
// path; what it returns is the stripped text, its case kept.
QString server(const QString &text)
{
    QString address = text;
    while (address.endsWith(QLatin1Char('/')))
        address.chop(1);
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()
        || !url.path().isEmpty() || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return {};
    return address;
}

} // namespace HostAddress
