// SPDX-License-Identifier: GPL-3.0-or-later
// The settings reader on arbitrary bytes, then the writer on whatever it loaded.
#include "Configuration.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>

namespace {

// Streams as the file operations set them up: numbers always in the classic locale.
std::string written(const Configuration &settings)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    settings.ecrire(out);
    return out.str();
}

// Every member changed, so that a key the reader misses shows in what is written next.
Configuration unlike(const Configuration &settings)
{
    Configuration other = settings;
    other.resolution.x2 = settings.resolution.x2 ^ 1;
    other.resolution.y2 = settings.resolution.y2 ^ 1;
    for (bool *flag :
        { &other.shadows, &other.minimap, &other.grass, &other.vsync, &other.window, &other.postFX, &other.blood,
            &other.videos, &other.particules, &other.debug_mod, &other.desactivate_console, &other.smooth })
        *flag = !*flag;
    for (int *number : { &other.light_quality, &other.console, &other.alpha_opacity })
        *number ^= 1;
    for (float *number :
        { &other.volume, &other.saving_frequency, &other.light_refresh_rate, &other.brightness, &other.contrast })
        *number = *number == 7.0f ? 8.0f : 7.0f;
    return other;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::istringstream file(std::string(reinterpret_cast<const char *>(data), size));
    file.imbue(std::locale::classic());
    Configuration loaded;
    loaded.lire(file);
    // The loop ends only when no further token can be read.
    FUZZ_CHECK(file.fail());

    const std::string first = written(loaded);
    FUZZ_CHECK(std::count(first.begin(), first.end(), '\n') == 32);
    FUZZ_CHECK(first.back() == '\n');

    // What was written reads back whole (no value fails, so the reading ends at the end of the
    // text), sets every member, and is written again to the same bytes.
    std::istringstream saved(first);
    saved.imbue(std::locale::classic());
    Configuration reloaded = unlike(loaded);
    reloaded.lire(saved);
    FUZZ_CHECK(saved.eof());
    FUZZ_CHECK(reloaded.resolution.x == loaded.resolution.x2 && reloaded.resolution.y == loaded.resolution.y2);
    FUZZ_CHECK(written(reloaded) == first);
    return 0;
}
