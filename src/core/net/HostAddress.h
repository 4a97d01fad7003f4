// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace HostAddress {

// An update server's address as given on a command line: http or https, a host, an optional
// port, nothing after; a trailing slash is dropped. Empty when the text is not one.
QString server(const QString &text);

} // namespace HostAddress
