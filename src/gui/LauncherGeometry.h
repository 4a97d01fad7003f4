// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QRect>
#include <QSize>

// Where the launcher window's widgets stand, in pixels relative to the window. The window places
// its widgets here, the pictures are drawn to fit them, and the end-to-end tests and the demo
// click them here (draw-pictures --geometry prints them).
namespace LauncherGeometry {

constexpr QSize window(500, 600);

constexpr QRect boutonJouer(114, 324, 271, 32);
constexpr QRect boutonMiseAJour(114, 360, 271, 32);
constexpr QRect boutonOptions(114, 448, 271, 32);
constexpr QRect boutonQuitter(186, 484, 128, 32);
constexpr QRect cadreNouvelles(64, 160, 372, 160);
constexpr QRect pageNouvelles(2, 2, 368, 156); // within cadreNouvelles
constexpr QRect barreFichier(121, 400, 260, 20);
constexpr QRect barreTotale(121, 422, 260, 20);

} // namespace LauncherGeometry
