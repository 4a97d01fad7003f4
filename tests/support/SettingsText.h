// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Configuration.h"
#include "coordonnee.h"

#include <QString>
#include <QStringList>

#include <vector>

// Settings as text, so that two records compare in one line and a difference shows by name.
// Floats carry all the digits a float holds.
inline QString describe(const Configuration &c)
{
    return QString::asprintf("resolution %i %i %i %i shadows %i minimap %i grass %i vsync %i window %i postFX %i "
                             "blood %i videos %i particules %i debug_mod %i desactivate_console %i smooth %i "
                             "light_quality %i console %i volume %.9g saving_frequency %.9g light_refresh_rate %.9g "
                             "brightness %.9g contrast %.9g alpha_opacity %i",
        c.resolution.x, c.resolution.y, c.resolution.x2, c.resolution.y2, c.shadows, c.minimap, c.grass, c.vsync,
        c.window, c.postFX, c.blood, c.videos, c.particules, c.debug_mod, c.desactivate_console, c.smooth,
        c.light_quality, c.console, double(c.volume), double(c.saving_frequency), double(c.light_refresh_rate),
        double(c.brightness), double(c.contrast), c.alpha_opacity);
}

// Resolution entries as the options dialog shows them: "1024 768".
inline QStringList describe(const std::vector<coordonnee> &resolutions)
{
    QStringList entries;
    for (const coordonnee &entry : resolutions)
        entries << QString::asprintf("%i %i", entry.x, entry.y);
    return entries;
}
