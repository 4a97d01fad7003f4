// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHostAddress>
#include <QString>
#include <QTcpServer>

// A port of 127.0.0.1 that was free a moment ago, for a server that a test starts; 0 when none
// could be had.
inline quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 0;
    return probe.serverPort();
}

// An address of 127.0.0.1 where nothing listens: a connection to it is refused.
inline QString refusingBaseUrl()
{
    return QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
}
