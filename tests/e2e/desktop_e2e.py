#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The launcher window as players' desktops show it, read from screenshots: on Wayland (Debian's
Weston, headless, pixman renderer, screenshots by weston-screenshooter) and on X11 under a window
manager that decorates ordinary windows (openbox), at scale factors 1, 1.5 and 2. Everywhere the
window has no frame and its outline is its background picture's alpha channel: where the picture
is transparent the desktop (or the window beneath) shows and takes the clicks.

    desktop_e2e.py <scenario> --build-dir ... (see --help; CTest passes everything)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree

from e2e_harness import (LAUNCHER_PICTURES_DIR, QUIT_BUTTON, Desktop, Failure, VirtualDisplay, check, end_process,
                         main, require, run, say, wait_until)

# The desktop behind the window on Wayland, and the plain window beneath it on X11.
DESKTOP_COLOUR = (42, 127, 98)
# Window points where the picture is transparent: the corners of the window's area, the two
# notches beside the crest (concave parts of the outline) and beside the point at the bottom.
OUTSIDE_POINTS = [(0, 0), (499, 0), (0, 599), (499, 599), (120, 45), (380, 45), (100, 20), (200, 585), (300, 585)]
# Window points where the picture is opaque and no widget stands: the crest, the parchment, the rim.
INSIDE_POINTS = [(250, 48), (250, 140), (45, 250), (455, 250), (250, 560)]
# What a press on the picture where no button is does: the window moves by this much.
DRAG = (120, 70)
# Colour differences allowed between the picture and the screen: none at scale 1; at other
# scales the toolkit resamples the picture.
SAME_COLOUR = 3
RESAMPLED_COLOUR = 24


def pixels(png):
    """(width, height, RGBA bytes) of a PNG file, as ImageMagick decodes it."""
    size = run(["identify", "-format", "%w %h", png]).split()
    data = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    width, height = int(size[0]), int(size[1])
    check(len(data) == width * height * 4, f"{png}: {len(data)} bytes of pixels for {width}x{height}")
    return width, height, data


class Picture:
    def __init__(self, png):
        self.path = png
        self.width, self.height, self.data = pixels(png)

    def rgba(self, x, y):
        offset = (y * self.width + x) * 4
        return tuple(self.data[offset:offset + 4])


def close(colour, expected, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(colour[:3], expected[:3]))


def neighbourhood(picture, x, y):
    return [picture.rgba(min(max(x + dx, 0), picture.width - 1), min(max(y + dy, 0), picture.height - 1))
            for dy in (-1, 0, 1) for dx in (-1, 0, 1)]


def resembles(seen, around, tolerance):
    """Whether the screen colour `seen` lies within the colours of the picture's pixels `around`
    (a pixel and its neighbours, which resampling mixes), give or take `tolerance`."""
    return seen is not None and all(min(c[i] for c in around) - tolerance <= seen[i]
                                    <= max(c[i] for c in around) + tolerance for i in range(3))


def outline_problems(shot, origin, scale, picture, widgets, outside_colour):
    """What is wrong with the window as the screenshot `shot` shows it, with the window's top-left
    corner at `origin` (screen pixels) and the toolkit's `scale`: every transparent pixel of the
    picture (away from its edge) must show `outside_colour`, every opaque one where no widget
    stands the picture's colour."""
    tolerance = SAME_COLOUR if scale == 1 else RESAMPLED_COLOUR
    problems = []

    def screen(x, y):
        X = origin[0] + int((x + 0.5) * scale)
        Y = origin[1] + int((y + 0.5) * scale)
        if not (0 <= X < shot.width and 0 <= Y < shot.height):
            return None
        return shot.rgba(X, Y)

    for x, y in OUTSIDE_POINTS:
        check(picture.rgba(x, y)[3] == 0, f"the picture is not transparent at ({x}, {y})")
        seen = screen(x, y)
        if seen is None or not close(seen, outside_colour, SAME_COLOUR):
            problems.append(f"window point ({x}, {y}) outside the outline shows {seen}, not {outside_colour}")
    for x, y in INSIDE_POINTS:
        check(picture.rgba(x, y)[3] == 255, f"the picture is not opaque at ({x}, {y})")
        seen = screen(x, y)
        if not resembles(seen, neighbourhood(picture, x, y), tolerance):
            problems.append(f"window point ({x}, {y}) inside the outline shows {seen}, "
                            f"not the picture's {picture.rgba(x, y)}")

    # Each pixel's 3 x 3 neighbourhood in the picture gives the colours that resampling may show
    # there.
    covered = [(x - 2, y - 2, x + w + 2, y + h + 2) for x, y, w, h in widgets]
    wrong_outside = wrong_inside = 0
    first = []
    # Every other pixel each way: a cut or an offset of the outline spans more.
    for y in range(0, picture.height, 2):
        for x in range(0, picture.width, 2):
            around = neighbourhood(picture, x, y)
            alphas = {c[3] for c in around}
            seen = screen(x, y)
            if alphas == {0}:
                if seen is None or not close(seen, outside_colour, SAME_COLOUR):
                    wrong_outside += 1
                    first.append(f"({x}, {y}) outside shows {seen}")
            elif alphas == {255} and not any(l <= x < r and t <= y < b for l, t, r, b in covered):
                if not resembles(seen, around, tolerance):
                    wrong_inside += 1
                    first.append(f"({x}, {y}) inside shows {seen}, the picture {picture.rgba(x, y)}")
    if wrong_outside or wrong_inside:
        problems.append(f"{wrong_outside} pixels outside the outline do not show what lies beneath and "
                        f"{wrong_inside} inside do not show the picture; first: {first[:5]}")
    return problems


def check_outline(shot_path, origin, scale, picture, layout, outside_colour, what):
    shot = Picture(shot_path)
    problems = outline_problems(shot, origin, scale, picture, layout.widgets.values(), outside_colour)
    check(not problems, f"{what} ({shot_path}):\n  " + "\n  ".join(problems))
    say(f"{what}: the outline is the picture's ({shot_path})")


def settled(take, path, what):
    """Takes screenshots into `path` until two in a row are the same: the window has drawn its
    news frame and bars."""
    last = [None]

    def same():
        take(path)
        data = Path(path).read_bytes()
        unchanged = data == last[0]
        last[0] = data
        return unchanged
    wait_until(same, 60, f"the window to settle ({what})", interval=0.5)


def kept(session, path):
    """A copy of the screenshot `path` in the build tree, where it outlives the work directory."""
    directory = Path(session.settings.build_dir) / "screenshots"
    directory.mkdir(exist_ok=True)
    return Path(shutil.copy(path, directory / f"desktop-{Path(path).name}"))


def launcher_pictures(game):
    return Picture(game.path / LAUNCHER_PICTURES_DIR / "Fond.png")


# --- Wayland -------------------------------------------------------------------------------


class Weston:
    """Debian's Weston on the headless back end with the pixman renderer, on a socket and
    runtime directory of its own, its output `size` at the output scale `scale` (so
    `scale` times as many pixels each way); the
    desktop shell paints DESKTOP_COLOUR and no panel. --debug lets weston-screenshooter in."""

    started = 0

    def __init__(self, work_dir, size, scale=1):
        Weston.started += 1
        base = Path(work_dir) / f"weston-{Weston.started}"
        self.runtime = base / "runtime"
        self.runtime.mkdir(parents=True, mode=0o700)
        self.shots = base / "shots"
        self.shots.mkdir()
        config = base / "weston.ini"
        red, green, blue = DESKTOP_COLOUR
        config.write_text("[core]\nidle-time=0\n"
                          f"[shell]\nbackground-color=0xff{red:02x}{green:02x}{blue:02x}\npanel-position=none\n"
                          "locking=false\nanimation=none\nstartup-animation=none\n")
        self.socket = self.runtime / "wayland-e2e"
        self.size = size
        self.environment = dict(os.environ, XDG_RUNTIME_DIR=str(self.runtime), WAYLAND_DISPLAY=self.socket.name)
        self.environment.pop("DISPLAY", None)
        self.log = base / "weston.log"
        self.process = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", f"--width={size[0]}",
             f"--height={size[1]}", f"--scale={scale}", f"--socket={self.socket.name}", f"--config={config}",
             "--debug", f"--log={self.log}"],
            env=self.environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

        def desktop_painted():
            self.check_running()
            if not self.socket.exists():
                return False
            shot = Picture(self.screenshot(self.shots / "desktop.png", quiet=True))
            return shot.rgba(shot.width // 2, shot.height // 2)[:3] == DESKTOP_COLOUR
        wait_until(desktop_painted, 30, "Weston's desktop", interval=0.2)
        say(f"Weston serves {self.socket}, {size[0]}x{size[1]} at scale {scale}")

    def check_running(self):
        check(self.process.poll() is None, f"Weston ended with status {self.process.returncode}; see {self.log}")

    def screenshot(self, path, quiet=False):
        """The whole output as a PNG file at `path`, as weston-screenshooter takes it."""
        with tempfile.TemporaryDirectory(dir=self.shots) as directory:
            result = subprocess.run(["weston-screenshooter"], cwd=directory, env=self.environment,
                                    capture_output=True, text=True, timeout=30)
            taken = list(Path(directory).glob("*.png"))
            if result.returncode != 0 or len(taken) != 1:
                if quiet:
                    return self.shots / "missing.png"
                raise Failure(f"weston-screenshooter took no picture: {result.stderr.strip()}")
            shutil.move(taken[0], path)
        return path

    def launcher_environment(self, extra=()):
        """What the launcher needs to run on this compositor: its socket by its full path (the
        launcher keeps its own runtime directory), and no X display to fall back on."""
        return {"WAYLAND_DISPLAY": str(self.socket), "DISPLAY": None, "QT_QPA_PLATFORM": None, **dict(extra)}

    def stop(self):
        end_process(self.process)


def input_region(log_text):
    """The rectangles of the last input region that the launcher set on a surface, read from its
    Wayland protocol log (WAYLAND_DEBUG=client)."""
    rectangles = {}
    last = None
    for line in log_text.splitlines():
        added = re.search(r"-> wl_region@(\d+)\.add\((-?\d+), (-?\d+), (\d+), (\d+)\)", line)
        if added:
            rectangles.setdefault(added.group(1), []).append(tuple(int(n) for n in added.groups()[1:]))
            continue
        created = re.search(r"create_region\(new id wl_region@(\d+)\)", line)
        if created:
            rectangles[created.group(1)] = []
            continue
        region = re.search(r"-> wl_surface@\d+\.set_input_region\(wl_region@(\d+)\)", line)
        if region:
            last = list(rectangles.get(region.group(1), []))
    return last


def in_region(region, x, y):
    return any(left <= x < left + width and top <= y < top + height for left, top, width, height in region)


def wayland_run(session, game, picture, size, weston_scale, toolkit_scale):
    """One launcher on a Weston output of `size` at `weston_scale`, the toolkit's own scale
    factor `toolkit_scale`: the window fills the output (Weston puts a window that fits nowhere
    else at the output's corner), so the screenshot's pixels are the window's."""
    scale = weston_scale * toolkit_scale
    what = f"Wayland at scale {scale:g}"
    say(f"--- {what}")
    weston = Weston(session.work_dir, size, weston_scale)
    session.cleanups.callback(weston.stop)
    extra = {"WAYLAND_DEBUG": "client"}
    if toolkit_scale != 1:
        extra["QT_SCALE_FACTOR"] = f"{toolkit_scale:g}"
    launcher = session.start_launcher(game, environment=weston.launcher_environment(extra))
    shot_path = session.work_dir / f"wayland-scale-{scale:g}.png"

    def picture_shown():
        launcher.check_running("before its window was shown on Wayland")
        shot = Picture(weston.screenshot(shot_path))
        x, y = INSIDE_POINTS[0]
        return close(shot.rgba(int(x * scale), int(y * scale)), picture.rgba(x, y), RESAMPLED_COLOUR)
    wait_until(picture_shown, 60, f"the launcher window on Weston ({what})", interval=0.3)
    settled(lambda path: weston.screenshot(path), shot_path, what)
    check_outline(shot_path, (0, 0), scale, picture, session.layout, DESKTOP_COLOUR, what)

    log = launcher.stderr().decode(errors="replace")
    check("xdg_toplevel" in log, "the launcher did not run on Wayland")
    check("zxdg_toplevel_decoration_v1" not in log or "set_mode(1)" in log,
          "the launcher asked the compositor for a title bar")
    region = input_region(log)
    check(region, "the launcher set no input region on its window")
    # The region is in the surface's coordinates: the toolkit's pixels, the compositor's own scale apart.
    for x, y in OUTSIDE_POINTS:
        check(not in_region(region, int((x + 0.5) * toolkit_scale), int((y + 0.5) * toolkit_scale)),
              f"window point ({x}, {y}) is outside the outline but inside the input region")
    for x, y in INSIDE_POINTS + [session.layout.place(QUIT_BUTTON)]:
        check(in_region(region, int((x + 0.5) * toolkit_scale), int((y + 0.5) * toolkit_scale)),
              f"window point ({x}, {y}) is inside the outline but outside the input region")
    launcher.kill()
    weston.stop()
    return kept(session, shot_path)


def scenario_wayland_outline(session):
    require(["weston", "weston-screenshooter", "convert", "identify"])
    game = session.game_directory()
    picture = launcher_pictures(game)
    width, height = session.layout.window_size
    # No server: the news frame shows the launcher's own text, drawn in the window.
    shots = [wayland_run(session, game, picture, (width, height), 1, 1),
             wayland_run(session, game, picture, (width, height), 2, 1),
             wayland_run(session, game, picture, (width * 3 // 2, height * 3 // 2), 1, 1.5)]
    say("screenshots: " + ", ".join(map(str, shots)))


# --- X11 with a window manager -------------------------------------------------------------

X11_SCREEN = (2560, 1600)


class WindowManager:
    """openbox on a display: it decorates ordinary windows and moves them when asked. Started once
    `managed` (a window id) is mapped, it is ready when it has framed that window: a window mapped
    while openbox starts up may be left unmapped."""

    def __init__(self, desktop, log_path, managed):
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(["openbox", "--sm-disable"], env=desktop.environment, stdout=log,
                                            stderr=subprocess.STDOUT, start_new_session=True)

        def framed():
            check(self.process.poll() is None, f"openbox ended; see {log_path}")
            return frame_extents(desktop, managed) not in [(), (0, 0, 0, 0)]
        wait_until(framed, 30, "openbox to manage the display", interval=0.1)

    def stop(self):
        end_process(self.process)


class ClickRecorder:
    """A plain window placed by the test (xev), which records the clicks that reach it."""

    def __init__(self, desktop, work_dir, area):
        """Without a window manager: it is placed as asked."""
        x, y, width, height = area
        self.log_path = Path(work_dir) / "beneath.log"
        self.log = open(self.log_path, "wb")
        # Line-buffered: each event is in the log as soon as it is printed.
        self.process = subprocess.Popen(["stdbuf", "-oL", "xev", "-geometry", f"{width}x{height}+{x}+{y}", "-name", "beneath",
                                         "-event", "button"], env=desktop.environment, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.desktop = desktop

        def mapped():
            found = desktop.xdotool("search", "--onlyvisible", "--name", "^beneath$", check_status=False)
            return found.stdout.split()
        self.id = int(wait_until(mapped, 30, "the window beneath", interval=0.1)[0])

    def clicks(self):
        """The screen points of the button presses the window received."""
        text = self.log_path.read_text(errors="replace")
        return [(int(x), int(y)) for x, y in re.findall(r"ButtonPress event.*?root:\((-?\d+),(-?\d+)\)", text, re.S)]

    def stop(self):
        end_process(self.process)
        self.log.close()


def find_window(desktop, pid, size, timeout=60):
    def shown():
        return next((w for w in desktop.windows_of(pid) if (w.width, w.height) == size), None)
    return wait_until(shown, timeout, f"the launcher window of {size[0]}x{size[1]} pixels", interval=0.1)


def frame_extents(desktop, window):
    """The frame that the window manager put around `window` (left, right, top, bottom)."""
    found = subprocess.run(["xprop", "-id", str(window.id), "_NET_FRAME_EXTENTS"], env=desktop.environment,
                           capture_output=True, text=True)
    numbers = re.findall(r"\d+", found.stdout.split("=", 1)[1]) if "=" in found.stdout else []
    return tuple(int(n) for n in numbers)


def x11_run(session, desktop, game, picture, scale, beneath_colour):
    what = f"X11 under openbox at scale {scale:g}"
    say(f"--- {what}")
    environment = {"QT_SCALE_FACTOR": f"{scale:g}"} if scale != 1 else {}
    launcher = session.start_launcher(game, desktop=desktop, environment=environment)
    size = tuple(round(n * scale) for n in session.layout.window_size)
    window = find_window(desktop, launcher.pid, size)
    # Centred on the screen, as the toolkit's pixels count it.
    expected = tuple(round((X11_SCREEN[i] / scale // 2 - session.layout.window_size[i] // 2) * scale)
                     for i in range(2))
    check(all(abs(a - b) <= 2 for a, b in zip((window.x, window.y), expected)),
          f"the window stands at ({window.x}, {window.y}), not centred at {expected}")
    check(frame_extents(desktop, window) in [(), (0, 0, 0, 0)],
          f"openbox framed the launcher window: _NET_FRAME_EXTENTS {frame_extents(desktop, window)}")

    shot_path = session.work_dir / f"x11-scale-{scale:g}.png"

    def drawn():
        launcher.check_running("before its window was drawn")
        desktop.screenshot(shot_path)
        shot = Picture(shot_path)
        x, y = INSIDE_POINTS[0]
        return close(shot.rgba(window.x + int(x * scale), window.y + int(y * scale)), picture.rgba(x, y),
                     RESAMPLED_COLOUR)
    wait_until(drawn, 60, f"the launcher window drawn ({what})", interval=0.3)
    settled(desktop.screenshot, shot_path, what)
    check_outline(shot_path, (window.x, window.y), scale, picture, session.layout, beneath_colour, what)
    # No title bar or border around the window: what lies above and beside it is the window beneath.
    shot = Picture(shot_path)
    for x in range(window.x - 20, window.x + window.width + 20, 7):
        for y in [window.y - 1, window.y - 10, window.y - 25, window.y + window.height + 5]:
            check(close(shot.rgba(x, y), beneath_colour, SAME_COLOUR),
                  f"screen point ({x}, {y}) beside the launcher shows {shot.rgba(x, y)}: a decoration?")
    return launcher, window, kept(session, shot_path)


def press_and_drag(desktop, start, offset):
    x, y = start
    desktop.xdotool("mousemove", x, y, "mousedown", "1")
    # Moved in steps, as a hand moves it: the window manager follows the pointer's motion.
    for step in range(1, 6):
        desktop.xdotool("mousemove", x + offset[0] * step // 5, y + offset[1] * step // 5)
    desktop.xdotool("mouseup", "1")


def scenario_window_manager(session):
    require(["openbox", "xev", "xprop", "convert", "identify"])
    display = VirtualDisplay(session.work_dir / "xvfb-large.log", X11_SCREEN)
    session.cleanups.callback(display.stop)
    desktop = Desktop(display.name)
    beneath = ClickRecorder(desktop, session.work_dir, (100, 100, X11_SCREEN[0] - 200, X11_SCREEN[1] - 200))
    session.cleanups.callback(beneath.stop)
    manager = WindowManager(desktop, session.work_dir / "openbox.log", beneath)
    session.cleanups.callback(manager.stop)
    game = session.game_directory()
    picture = launcher_pictures(game)
    # The plain window's own colour, as the screen shows it away from the launcher.
    probe = session.work_dir / "beneath.png"
    desktop.screenshot(probe)
    beneath_colour = Picture(probe).rgba(300, 300)

    shots = []
    for scale in (1.5, 2):
        launcher, _, shot = x11_run(session, desktop, game, picture, scale, beneath_colour)
        shots.append(shot)
        launcher.kill()

    launcher, window, shot = x11_run(session, desktop, game, picture, 1, beneath_colour)
    shots.append(shot)

    say("a press on the picture where no button is moves the window")
    press_and_drag(desktop, (window.x + 45, window.y + 250), DRAG)
    moved = wait_until(lambda: next((w for w in desktop.windows_of(launcher.pid) if w.id == window.id
                                     and (w.x, w.y) != (window.x, window.y)), None), 10, "the window to move")
    check((moved.x - window.x, moved.y - window.y) == DRAG,
          f"the window moved by ({moved.x - window.x}, {moved.y - window.y}), not {DRAG}")
    # A press inside the outline is the launcher's.
    check(beneath.clicks() == [], f"the press on the launcher reached the window beneath: {beneath.clicks()}")

    say("clicks outside the outline reach the window beneath")
    outside = [(moved.x + x, moved.y + y) for x, y in OUTSIDE_POINTS]
    for point in outside:
        desktop.click(*point)
    wait_until(lambda: len(beneath.clicks()) >= len(outside), 10, "the window beneath to record the clicks")
    check(beneath.clicks() == outside, f"the window beneath recorded {beneath.clicks()}, expected {outside}")
    launcher.kill()

    say("a Wayland session without a usable compositor: the launcher shows on X11")
    launcher = session.start_launcher(game, desktop=desktop,
                                      environment={"QT_QPA_PLATFORM": None,
                                                   "WAYLAND_DISPLAY": str(session.work_dir / "no-compositor")})
    find_window(desktop, launcher.pid, session.layout.window_size)
    launcher.kill()
    say("screenshots: " + ", ".join(map(str, shots)))


SCENARIOS = {
    "wayland_outline": scenario_wayland_outline,
    "window_manager": scenario_window_manager,
}

if __name__ == "__main__":
    main(SCENARIOS)
