// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "coordonnee.h"

#include <iosfwd>

// The game's settings and their file "configuration.conf" in the working directory.
class Configuration
{
public:
    Configuration() = default;

    // Loads the file (ChargerConf), then turns shadows off when light_quality is 0.
    // Throws ConfigurationError("Impossible de charger la configuration : configuration.conf").
    void Charger();
    void ChargerConf();
    // Rewrites the whole file atomically in its 32-line form.
    // Throws ConfigurationError("Impossible de sauvegarder la configuration").
    void Sauvegarder();

    // The stream forms of the two file operations, used by the file ones.
    void lire(std::istream &in);
    void ecrire(std::ostream &out) const;

    coordonnee resolution { 1024, 768, 1024, 768 };
    bool shadows = true;
    bool minimap = true;
    bool grass = true;
    bool vsync = true;
    bool window = false;
    bool postFX = true;
    bool blood = true;
    bool videos = true;
    bool particules = true;
    bool debug_mod = false;
    bool desactivate_console = true;
    bool smooth = true;
    int light_quality = 1;
    int console = 0;
    float volume = 80;
    float saving_frequency = 5;
    float light_refresh_rate = 0.5f;
    float brightness = 32;
    float contrast = 1;
    int alpha_opacity = 255;
};
