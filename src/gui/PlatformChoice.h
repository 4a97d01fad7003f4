// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Which of the toolkit's desktop platforms the launcher runs on.
namespace PlatformChoice {

// In a Wayland session the window runs on Wayland, where its outline is drawn by the compositor,
// and on X11 (through XWayland) when the toolkit's Wayland platform is not installed or cannot
// connect; elsewhere on X11. QT_QPA_PLATFORM, when the player sets it, decides instead. Call
// before the application object is built.
void preferWaylandSession();

} // namespace PlatformChoice
