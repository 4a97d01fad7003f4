// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringList>

// `publish-update cles ...`: `arguments` as the program got them, its name first, then "cles".
// Returns the exit status.
int publishKeys(const QStringList &arguments);
