// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A screen resolution (x wide, y high). In the settings, x/y hold the resolution as loaded
// and x2/y2 the one to be saved.
struct coordonnee
{
    int x = 0;
    int y = 0;
    int x2 = 0;
    int y2 = 0;
};
