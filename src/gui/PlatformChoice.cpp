// SPDX-License-Identifier: GPL-3.0-or-later
#include "PlatformChoice.h"

#include <QByteArray>
#include <QtGlobal>

void PlatformChoice::preferWaylandSession()
{
    // The toolkit itself would take X11 on some Wayland desktops, for want of title bars there;
    // the launcher draws none.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("wayland;xcb"));
}
