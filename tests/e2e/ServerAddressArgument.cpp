// SPDX-License-Identifier: GPL-3.0-or-later
// The server address of the end-to-end tests' launcher, taken from its command line
// (--server-address=URL) when the application object is built, before the window exists: each
// test serves on a port it picks itself. The launcher that players run never links this.
#include "Launcher.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

QString Launcher::adresseServeur;

namespace {

void takeServerAddressFromCommandLine()
{
    const QString option = QStringLiteral("--server-address=");
    for (const QString &argument : QCoreApplication::arguments()) {
        if (argument.startsWith(option))
            Launcher::adresseServeur = argument.mid(option.size());
    }
    if (Launcher::adresseServeur.isEmpty()) {
        std::fputs("launcher-e2e: expected --server-address=http(s)://host:port\n", stderr);
        std::exit(2);
    }
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(takeServerAddressFromCommandLine)
