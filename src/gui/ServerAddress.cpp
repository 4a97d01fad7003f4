// SPDX-License-Identifier: GPL-3.0-or-later
// The address of the update and news server, compiled in. It stands apart from the window's
// sources so that one build of them serves programs made for different servers.
#include "Launcher.h"

QString Launcher::adresseServeur = QStringLiteral(ADRESSE_SERVEUR);
