// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "coordonnee.h"

#include <QString>

#include <iosfwd>
#include <vector>

// "liste_resolution.conf": entries "*width height", read character by character until '$' or
// the end of the file. A '*' not followed by two whole numbers ends the reading.
namespace ResolutionList {

std::vector<coordonnee> read(std::istream &in);
// An empty list when the file cannot be opened.
std::vector<coordonnee> readFile(const QString &fileName);

} // namespace ResolutionList
