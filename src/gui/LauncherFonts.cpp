// SPDX-License-Identifier: GPL-3.0-or-later
#include "LauncherFonts.h"

#include <QFont>

// Feeds the header's table, pair by pair, into Qt's process-wide font substitution list.
void LauncherFonts::installSubstitutions()
{
    for (const Substitution &substitution : substitutions)
        QFont::insertSubstitution(substitution.family, substitution.substitute);
}
