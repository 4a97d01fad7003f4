// SPDX-License-Identifier: GPL-3.0-or-later
// Qt WebEngine refuses to start its sandbox as root. Tests run as root in CI containers, so they
// turn the sandbox off before the toolkit starts; the launcher itself never does.
#include <QByteArray>
#include <QtGlobal>

#include <unistd.h>

namespace {

void disableWebEngineSandboxAsRoot()
{
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(disableWebEngineSandboxAsRoot)
