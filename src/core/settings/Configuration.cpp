// SPDX-License-Identifier: GPL-3.0-or-later
#include "Configuration.h"

#include "AtomicFile.h"
#include "ConfigurationError.h"

#include <QString>

#include <fstream>
#include <istream>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>

namespace {

// Loads and saves the settings as whitespace-separated "key: value" text, at a path relative to
// the working directory. Loading runs from Charger through ChargerConf to lire, which puts
// recognised values straight into the members; a key absent from the file leaves its member
// untouched. For saving, ecrire composes the text in memory before Sauvegarder replaces the file.
// Key spellings in lire and ecrire have to match.
const char *const fileName = "configuration.conf";

// A value that does not parse leaves its member as it was; the stream's failed state then ends
// the loading.
template <typename T> void extract(std::istream &in, T &member)
{
    // A failed extraction can overwrite its target, hence the local. A bool is read as 0 or 1
    // only: "shadows: 2" fails, shadows keeps its value, and lire's loop stops with the later keys
    // unread.
    T value {};
    if (in >> value)
        member = value;
}

} // namespace

void Configuration::Charger()
{
    ChargerConf();
    // Changes the member itself, so the next save writes "shadows: 0" and raising light_quality
    // later does not bring shadows back.
    if (light_quality == 0)
        shadows = false;
}

void Configuration::ChargerConf()
{
    std::ifstream file(fileName);
    if (!file)
        throw ConfigurationError("Impossible de charger la configuration : configuration.conf");
    // Numbers always use '.', whatever locale the process runs under.
    file.imbue(std::locale::classic());
    // Only a failure to open throws: when a value does not parse, lire returns normally with the
    // settings read so far.
    lire(file);
}

void Configuration::lire(std::istream &in)
{
    std::string token;
    // The colon is part of the token, so "vsync :" matches nothing. Line breaks count as plain
    // space, and a repeated key takes its last value.
    while (in >> token) {
        if (token == "resolution:") {
            extract(in, resolution.x);
            extract(in, resolution.y);
            // Saving writes x2/y2, so they start equal to the loaded size. On a fresh object
            // "resolution: 1920 abc" sets x to 1920 and leaves y at 768, and x2/y2 become 1920 and
            // 768.
            resolution.x2 = resolution.x;
            resolution.y2 = resolution.y;
        } else if (token == "shadows:") {
            extract(in, shadows);
        } else if (token == "minimap:") {
            extract(in, minimap);
        } else if (token == "grass:") {
            extract(in, grass);
        } else if (token == "vsync:") {
            extract(in, vsync);
        } else if (token == "window:") {
            extract(in, window);
        } else if (token == "postFX:") {
            extract(in, postFX);
        } else if (token == "blood:") {
            extract(in, blood);
        } else if (token == "videos:") {
            extract(in, videos);
        } else if (token == "particules:") {
            extract(in, particules);
        } else if (token == "debug_mod:") {
            extract(in, debug_mod);
        } else if (token == "desactivate_console:") {
            extract(in, desactivate_console);
        } else if (token == "smooth:") {
            extract(in, smooth);
        } else if (token == "light_quality:") {
            extract(in, light_quality);
        } else if (token == "console:") {
            extract(in, console);
        } else if (token == "volume:") {
            extract(in, volume);
        } else if (token == "saving_frequency:") {
            extract(in, saving_frequency);
        } else if (token == "light_refresh_rate:") {
            extract(in, light_refresh_rate);
        } else if (token == "brightness:") {
            extract(in, brightness);
        } else if (token == "contrast:") {
            extract(in, contrast);
        } else if (token == "alpha_opacity:") {
            extract(in, alpha_opacity);
        }
        // Anything else (section names, unknown keys, stray values) is skipped.
    }
}

// Needs a stream with default flags: bools must come out as 0 or 1, since extract rejects "true".
void Configuration::ecrire(std::ostream &out) const
{
    // Floats go out widened to double so that the stream's default notation applies to them.
    out << "DISPLAY\n"
        << "resolution: " << resolution.x2 << ' ' << resolution.y2 << '\n'
        << "brightness: " << static_cast<double>(brightness) << '\n'
        << "contrast: " << static_cast<double>(contrast) << '\n'
        << "window: " << window << '\n'
        << "vsync: " << vsync << '\n'
        << '\n'
        << "light_quality: " << light_quality << '\n'
        << "light_refresh_rate: " << static_cast<double>(light_refresh_rate) << '\n'
        << "shadows: " << shadows << '\n'
        << "videos: " << videos << '\n'
        << "postFX: " << postFX << '\n'
        << "alpha_opacity: " << alpha_opacity << '\n'
        << "blood: " << blood << '\n'
        << "grass: " << grass << '\n'
        << "particules: " << particules << '\n'
        << "smooth: " << smooth << '\n'
        << '\n'
        << '\n'
        << "SOUNDS\n"
        << "volume: " << static_cast<double>(volume) << '\n'
        << '\n'
        << '\n'
        << "INTERFACE\n"
        << "minimap: " << minimap << '\n'
        << "console: " << console << '\n'
        << '\n'
        << '\n'
        << "OTHERS\n"
        << "saving_frequency: " << static_cast<double>(saving_frequency) << '\n'
        << "debug_mod: " << debug_mod << '\n'
        << "desactivate_console: " << desactivate_console << '\n';
}

void Configuration::Sauvegarder()
{
    std::ostringstream text;
    // A new stream takes the global locale, which might write 1024 as "1,024"; lire would then
    // read 1 and fail at the comma.
    text.imbue(std::locale::classic());
    ecrire(text);
    const std::string bytes = text.str();

    // Written beside the old file and renamed over it, so a failed save leaves the old one whole.
    if (!writeFileAtomically(QString::fromLatin1(fileName), QByteArray::fromStdString(bytes)).isEmpty())
        throw ConfigurationError("Impossible de sauvegarder la configuration");
}
