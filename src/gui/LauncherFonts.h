// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The window's style sheets name two families that players seldom have: "Charlemagne Std" is
// proprietary and not shipped, and "Arial" is not free. Left to fontconfig, both may fall back to
// a wider default face that cuts the longer texts off; each gets instead a free face of Debian's
// fonts-liberation2 measured to fit the buttons. A family that is installed is still used: the
// toolkit tries a substitute only when the named family is not found.
namespace LauncherFonts {

struct Substitution
{
    QString family; // as a style sheet names it
    QString substitute;
};

inline const Substitution substitutions[] = {
    // A Roman serif like the named display face, and narrow enough in bold for
    // "Téléchargement de la base de données..." on the update button at 14 px.
    { QStringLiteral("Charlemagne Std"), QStringLiteral("Liberation Serif") },
    // Its metric-compatible face: the compact texts keep the widths they were set for.
    { QStringLiteral("Arial"), QStringLiteral("Liberation Sans") },
};

// Makes the substitutes known to the toolkit; call before the first widget is built, since fonts
// already resolved keep their face.
void installSubstitutions();

} // namespace LauncherFonts
