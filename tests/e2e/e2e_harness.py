# SPDX-License-Identifier: GPL-3.0-or-later
"""Building blocks of the launcher's end-to-end tests: a virtual display, an nginx server on a
free loopback port, a published server tree, an installed game directory and the launcher
itself, driven through xdotool where a user's clicks would go. Python standard library only."""

import argparse
import ast
import contextlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

SCREEN_SIZE = (1280, 1024)
# The launcher window's widgets, by the names the window gives them; where they stand is the
# window's own layout (WindowLayout).
PLAY_BUTTON = "boutonJouer"
UPDATE_BUTTON = "boutonMiseAJour"
OPTIONS_BUTTON = "boutonOptions"
QUIT_BUTTON = "boutonQuitter"
NEWS_VIEW = "pageNouvelles"
# The 600 x 500 options dialog, and the window-relative centre of its save button.
DIALOG_SIZE = (600, 500)
SAVE_BUTTON = (255, 463)

MANIFEST_URL_PATH = "/Fichiers_jeu/maj.txt"
CHECKSUM_URL_PATH = "/Fichiers_jeu/maj.sha256"
SIGNATURE_URL_PATH = "/Fichiers_jeu/maj.sha256.minisig"
GAME_FILES_URL_PATH = "/Fichiers_jeu/Vellamoria/"
NEWS_URL_PATH = "/pages/news.php"

# Files of a game directory that are the launcher's, not the game's.
LAUNCHER_OWN_FILES = {"launcher", "update-game", "configuration.conf", "liste_resolution.conf", "maj.txt", "maj.conf",
                      "maj.pub", "maj.sha256", "maj.cles", "vellamoria-launcher.desktop"}
LAUNCHER_PICTURES_DIR = "Data/Menus/Launcher"

# A news page without an icon of its own, so that the web view asks for nothing else.
NEWS_PAGE = (
    b'<!DOCTYPE html>\n<html lang="fr"><head><meta charset="utf-8">'
    b'<link rel="icon" href="data:,"><title>Nouvelles</title></head>\n'
    b"<body><p>Nouvelles du jeu.</p></body></html>\n"
)


class Failure(Exception):
    """A check of the scenario failed."""


def check(condition, message):
    if not condition:
        raise Failure(message)


_started = time.monotonic()


def say(message):
    print(f"[{time.monotonic() - _started:7.2f}s] {message}", flush=True)


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls `predicate` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def parse_arguments(scenarios):
    parser = argparse.ArgumentParser(description="Runs one end-to-end scenario of the launcher.")
    parser.add_argument("scenario", choices=sorted(scenarios))
    parser.add_argument("--build-dir", type=Path, required=True, help="the build tree to install from")
    parser.add_argument("--launcher", type=Path, required=True,
                        help="the tests' launcher, which takes --server-address=URL")
    parser.add_argument("--publish", type=Path, required=True, help="the publish-update tool")
    parser.add_argument("--pictures-tool", type=Path, required=True,
                        help="draw-pictures, which prints the window's layout (--geometry)")
    parser.add_argument("--nginx-serve", type=Path, required=True, help="scripts/nginx-serve.sh")
    parser.add_argument("--seed", type=int, help="seed of the random choices (default: from the clock)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory after a success")
    return parser.parse_args()


# --- update files ------------------------------------------------------------------------------


@dataclass(frozen=True)
class ManifestRecord:
    name: bytes  # Latin-1 bytes, '/' between directories
    path: bytes
    version: int


def parse_manifest(data):
    """The records of a manifest as publish-update writes it: one "* name path version" per line."""
    records = []
    lines = data.split(b"\n")
    check(lines[-1] == b"$", f"the manifest does not end with '$': {data[-40:]!r}")
    for line in lines[:-1]:
        fields = line.split(b" ")
        check(len(fields) == 4 and fields[0] == b"*", f"unexpected manifest line {line!r}")
        records.append(ManifestRecord(fields[1], fields[2], int(fields[3])))
    return records


def format_install_record(entries):
    """maj.conf as the launcher writes it: "* name version\\n" per entry, then "$"."""
    return b"".join(b"* %s %d\n" % (name, version) for name, version in entries) + b"$"


def parse_install_record(data):
    """The (name, version) entries of a whole maj.conf; raises Failure on anything else."""
    check(len(data) > 0, "maj.conf is empty")
    check(data.endswith(b"$"), f"maj.conf does not end with '$' (truncated?): ...{data[-60:]!r}")
    entries = []
    body = data[:-1]
    if body:
        check(body.endswith(b"\n"), f"maj.conf's last record is cut: ...{data[-60:]!r}")
        for line in body[:-1].split(b"\n"):
            match = re.fullmatch(rb"\* (\S+) (-?\d+)", line)
            check(match is not None, f"maj.conf holds a malformed line {line!r}")
            entries.append((match.group(1), int(match.group(2))))
    return entries


def local_name(name):
    """The file name the launcher writes for a manifest name (Latin-1 bytes taken as text)."""
    return name.decode("latin-1")


def request_target(name):
    """The request target of a game file: the name as UTF-8, percent-encoded like the launcher."""
    encoded = urllib.parse.quote(name.decode("latin-1").encode("utf-8"), safe="!$&'()*+,;=:@/")
    return GAME_FILES_URL_PATH + encoded


# --- processes -------------------------------------------------------------------------------


def run(command, **options):
    """Runs a short command; its output goes into the failure message when it fails."""
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise Failure(f"{' '.join(map(str, command))} failed with status {result.returncode}:\n"
                      f"{result.stdout}{result.stderr}")
    return result.stdout


def free_port():
    """A loopback port that nothing listens on now, as the system picks one."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class WindowLayout:
    """The launcher window's size and where its widgets stand, in window pixels, as the window
    places them: `draw-pictures --geometry` prints them from the window's own geometry."""

    def __init__(self, pictures_tool):
        layout = json.loads(run([pictures_tool, "--geometry"]))
        self.window_size = tuple(layout["window"])
        self.widgets = {name: tuple(area) for name, area in layout["widgets"].items()}

    def place(self, place):
        """The centre of the widget named `place`, or `place` itself when it is (x, y) already."""
        if isinstance(place, tuple):
            return place
        x, y, width, height = self.widgets[place]
        return x + width // 2, y + height // 2


def end_process(process):
    """Ends a helper process that the test started: asked first, killed after 10 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class VirtualDisplay:
    """Xvfb on the first free display number, which it picks itself (-displayfd)."""

    def __init__(self, log_path, size=SCREEN_SIZE):
        read_end, write_end = os.pipe()
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                 f"{size[0]}x{size[1]}x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=[write_end], stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            ready, _, _ = select.select([read_end], [], [], max(remaining, 0))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                self.stop()
                raise Failure(f"Xvfb did not start; see {log_path}")
            number += chunk
        os.close(read_end)
        self.name = f":{int(number)}"
        say(f"Xvfb serves display {self.name}")

    def stop(self):
        end_process(self.process)


class NginxServer:
    """nginx serving `root` on a free port of 127.0.0.1 through scripts/nginx-serve.sh; `url` is
    its address.

    For TLS or extra directives (rate limits) the configuration that nginx-serve.sh generates is
    extended, and nginx is started on it the way the script starts it; the script stops it."""

    def __init__(self, settings, root, work_dir, tls_certificate=None, server_directives="",
                 http_directives=""):
        self.script = settings.nginx_serve
        attempts = 5
        for attempt in range(1, attempts + 1):
            self.port = free_port()
            self.run_dir = Path(work_dir) / f"nginx-{self.port}"
            self.access_log = self.run_dir / "access.log"
            try:
                self._start(root, tls_certificate, server_directives, http_directives)
                break
            except Failure as failure:
                # Another program may take the port between the probe and nginx's bind.
                if "Address already in use" not in str(failure) or attempt == attempts:
                    raise
                say(f"port {self.port} was taken before nginx bound it; another one")
        self.url = f"{'https' if tls_certificate else 'http'}://127.0.0.1:{self.port}"

    def _start(self, root, tls_certificate, server_directives, http_directives):
        port = self.port
        run([self.script, "start", root, str(port), self.run_dir, self.access_log])
        if tls_certificate or server_directives or http_directives:
            run([self.script, "stop", self.run_dir])
            config_path = self.run_dir / "nginx.conf"
            config = config_path.read_text()
            if tls_certificate:
                certificate, key = tls_certificate
                server_directives += (f'\n    ssl_certificate "{certificate}";'
                                      f'\n    ssl_certificate_key "{key}";')
                config = self._replace(config, f"listen 127.0.0.1:{port};", f"listen 127.0.0.1:{port} ssl;")
                # Failed handshakes are logged at the info level.
                config = self._replace(config, "error.log\" notice;", "error.log\" info;")
            config = self._replace(config, "  server {\n", f"{http_directives}\n  server {{\n{server_directives}\n")
            config_path.write_text(config)
            nginx = shutil.which("nginx") or "/usr/sbin/nginx"
            run([nginx, "-p", self.run_dir, "-c", config_path, "-e", self.run_dir / "error.log"])
            wait_until(lambda: (self.run_dir / "nginx.pid").exists(), 10, "nginx's pid file")
        self.access_log.touch()

    @staticmethod
    def _replace(config, old, new):
        check(config.count(old) == 1, f"nginx-serve.sh's configuration has no single {old!r} any more")
        return config.replace(old, new)

    def error_log(self):
        return (self.run_dir / "error.log").read_text(errors="replace")

    def stop(self):
        subprocess.run([self.script, "stop", self.run_dir], capture_output=True)

    def requests(self):
        """(request line, status) of every request logged so far, in order."""
        entries = []
        for line in self.access_log.read_text(encoding="latin-1").splitlines():
            match = re.fullmatch(r'\S+ "(.*)" (\d{3}) \d+', line)
            check(match is not None, f"unexpected access log line {line!r}")
            entries.append((match.group(1), int(match.group(2))))
        return entries

    def mark(self):
        return len(self.requests())

    def requests_since(self, mark):
        return self.requests()[mark:]


# --- the server tree and the game directory --------------------------------------------------


class ServerTree:
    """A server root: game files under Fichiers_jeu/Vellamoria/, the news page, the manifest."""

    def __init__(self, root, publish_tool):
        self.root = Path(root)
        self.game_files = self.root / "Fichiers_jeu" / "Vellamoria"
        self.publish_tool = publish_tool
        self.game_files.mkdir(parents=True)
        (self.root / "pages").mkdir()
        (self.root / "pages" / "news.php").write_bytes(NEWS_PAGE)
        self.records = []

    def write(self, name, data):
        path = self.game_files / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)

    def remove(self, name):
        (self.game_files / name).unlink()

    def publish(self, *options):
        run([self.publish_tool, *options, self.root])
        self.manifest = self.manifest_file.read_bytes()
        self.records = parse_manifest(self.manifest)
        return self.records

    @property
    def manifest_file(self):
        return self.root / "Fichiers_jeu" / "maj.txt"

    @property
    def checksum_file(self):
        return self.root / "Fichiers_jeu" / "maj.sha256"

    @property
    def signature_file(self):
        return self.root / "Fichiers_jeu" / "maj.sha256.minisig"

    def sign(self, key):
        """Signs the published checksum file as an operator does, with Debian's minisign."""
        key.sign(self.checksum_file)

    def content(self, name):
        return (self.game_files / local_name(name)).read_bytes()

    def file_names(self):
        return {p.relative_to(self.game_files).as_posix() for p in self.game_files.rglob("*") if p.is_file()}


class GameDirectory:
    """A game directory laid out by `cmake --install`."""

    def __init__(self, path, build_dir):
        self.path = Path(path)
        run(["cmake", "--install", build_dir, "--prefix", self.path])
        for needed in ["configuration.conf", "liste_resolution.conf", f"{LAUNCHER_PICTURES_DIR}/Fond.png"]:
            check((self.path / needed).is_file(), f"cmake --install laid out no {needed}")

    def file(self, name):
        return self.path / name

    def read(self, name):
        path = self.path / name
        return path.read_bytes() if path.is_file() else None

    def install_record(self):
        return self.read("maj.conf")

    def lay_out_release(self, tree):
        """The state a finished update to `tree`'s published release leaves behind."""
        for record in tree.records:
            target = self.path / local_name(record.name)
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(tree.content(record.name))
        (self.path / "maj.txt").write_bytes(tree.manifest)
        (self.path / "maj.conf").write_bytes(
            format_install_record((r.name, r.version) for r in tree.records))

    def game_files(self):
        """Every file below the directory that is not the launcher's own: the game files, and
        any temporary file that a download left."""
        names = set()
        record_leftovers = set(self.record_leftovers())
        for path in self.path.rglob("*"):
            relative = path.relative_to(self.path).as_posix()
            if path.is_file() and relative not in LAUNCHER_OWN_FILES \
                    and not relative.startswith(LAUNCHER_PICTURES_DIR + "/") \
                    and relative not in record_leftovers:
                names.add(relative)
        return names

    def file_states(self, ignored=("maj.txt",)):
        """Identity and size of every file but the `ignored` names (the local manifest): any write
        or rename shows."""
        states = {}
        for path in self.path.rglob("*"):
            with contextlib.suppress(FileNotFoundError):
                if path.is_file() and path.name not in ignored:
                    status = path.stat()
                    states[path] = (status.st_ino, status.st_mtime_ns, status.st_size)
        return states

    def record_leftovers(self):
        """Temporary files of interrupted rewrites of maj.conf (QSaveFile's maj.conf.XXXXXX)."""
        return sorted(p.name for p in self.path.glob("maj.conf?*"))


class SigningKey:
    """A minisign key pair made by the real tool, without a password (-W)."""

    def __init__(self, directory):
        directory = Path(directory)
        directory.mkdir(parents=True)
        self.public = directory / "maj.pub"
        self.secret = directory / "maj.key"
        run(["minisign", "-G", "-W", "-p", self.public, "-s", self.secret], stdin=subprocess.DEVNULL)

    def sign(self, path):
        run(["minisign", "-S", "-s", self.secret, "-m", path], stdin=subprocess.DEVNULL)


def check_files_equal_server(game, tree, records):
    for record in records:
        installed = game.read(local_name(record.name))
        check(installed is not None, f"{local_name(record.name)} was not installed")
        check(installed == tree.content(record.name),
              f"{local_name(record.name)} differs from the server's copy "
              f"({len(installed)} bytes installed, {len(tree.content(record.name))} served)")


# --- X11 -------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Window:
    id: int
    x: int
    y: int
    width: int
    height: int


class Desktop:
    """xdotool on the virtual display."""

    def __init__(self, display):
        self.display = display
        self.environment = dict(os.environ, DISPLAY=display)

    def xdotool(self, *arguments, check_status=True):
        result = subprocess.run(["xdotool", *map(str, arguments)], capture_output=True, text=True,
                                env=self.environment)
        if check_status and result.returncode != 0:
            raise Failure(f"xdotool {' '.join(map(str, arguments))} failed: {result.stderr.strip()}")
        return result

    def windows_of(self, pid, visible_only=True):
        options = ["--onlyvisible"] if visible_only else []
        found = self.xdotool("search", *options, "--pid", pid, check_status=False)
        windows = []
        for line in found.stdout.split():
            geometry = self.xdotool("getwindowgeometry", "--shell", line, check_status=False)
            values = dict(item.split("=", 1) for item in geometry.stdout.split() if "=" in item)
            if geometry.returncode == 0 and {"X", "Y", "WIDTH", "HEIGHT"} <= values.keys():
                windows.append(Window(int(line), int(values["X"]), int(values["Y"]),
                                      int(values["WIDTH"]), int(values["HEIGHT"])))
        return windows

    def window_name(self, window):
        return self.xdotool("getwindowname", window.id, check_status=False).stdout.rstrip("\n")

    def click(self, x, y):
        self.xdotool("mousemove", x, y, "click", "1")

    def window_under(self, x, y):
        self.xdotool("mousemove", x, y)
        location = self.xdotool("getmouselocation", "--shell").stdout
        values = dict(item.split("=", 1) for item in location.split() if "=" in item)
        check((int(values["X"]), int(values["Y"])) == (x, y), f"the pointer did not reach ({x}, {y})")
        return int(values["WINDOW"])

    def root_window(self):
        result = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, env=self.environment)
        match = re.search(r"Window id: (0x[0-9a-f]+)", result.stdout)
        check(match is not None, f"xwininfo -root said: {result.stdout}{result.stderr}")
        return int(match.group(1), 16)

    def press_key_in(self, window, key):
        self.xdotool("windowfocus", "--sync", window.id)
        self.xdotool("key", key)

    def screenshot(self, path):
        with contextlib.suppress(OSError):  # only an aid to the reader of a failure
            subprocess.run(["import", "-silent", "-window", "root", str(path)], env=self.environment,
                           capture_output=True, timeout=30)

    def capture(self, area):
        """PNG bytes of the area (x, y, width, height) of the screen, as ImageMagick's import takes it."""
        x, y, width, height = area
        result = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}",
                                 "+repage", "png:-"], env=self.environment, capture_output=True, timeout=30)
        check(result.returncode == 0 and result.stdout,
              f"import took no picture of {area}: {result.stderr.decode(errors='replace').strip()}")
        return result.stdout

    @staticmethod
    def colours(picture):
        """How many colours the PNG bytes `picture` hold."""
        result = subprocess.run(["identify", "-format", "%k", "png:-"], input=picture, capture_output=True, timeout=30)
        check(result.returncode == 0, f"identify failed: {result.stderr.decode(errors='replace').strip()}")
        return int(result.stdout)


AT_SPI_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
ATSPI_STATE_ENABLED = 1 << 8
GVARIANT_STRING = re.compile(r"'(?:[^'\\]|\\.)*'" + r'|"(?:[^"\\]|\\.)*"')


@dataclass(frozen=True)
class Widget:
    role: str
    name: str
    enabled: bool
    extents: tuple  # x, y, width, height on the screen; () when it has none


class AccessibilityBus:
    """A D-Bus session bus with AT-SPI's accessibility bus, on which the launcher's widgets tell
    their texts and states as a screen reader hears them (Qt's AT-SPI bridge), read with gdbus."""

    def __init__(self, work_dir, display):
        base = Path(work_dir) / "a11y"
        runtime = base / "runtime"
        runtime.mkdir(parents=True, mode=0o700)
        self.session_address = f"unix:path={base / 'session-bus'}"
        environment = dict(os.environ, DISPLAY=display, HOME=str(base), XDG_RUNTIME_DIR=str(runtime),
                           DBUS_SESSION_BUS_ADDRESS=self.session_address)
        with open(base / "session-bus.log", "wb") as log:
            self.session_bus = subprocess.Popen(
                ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={self.session_address}"],
                env=environment, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        wait_until(lambda: (base / "session-bus").exists(), 10, "the D-Bus session bus")
        with open(base / "at-spi-bus.log", "wb") as log:
            self.bus_launcher = subprocess.Popen([AT_SPI_BUS_LAUNCHER, "--launch-immediately"], env=environment,
                                                 stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.environment = environment

        def address():
            reply = self._gdbus(["--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                                 "--method", "org.a11y.Bus.GetAddress"], environment)
            return reply and self._strings(reply)[0]
        self.address = wait_until(address, 20, "the accessibility bus")

    def stop(self):
        for process in (self.bus_launcher, self.session_bus):
            if process.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()

    def program_environment(self):
        """What a program needs to show its widgets on this bus."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.session_address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}

    @staticmethod
    def _gdbus(arguments, environment=None):
        result = subprocess.run(["gdbus", "call", *arguments], capture_output=True, text=True, timeout=20,
                                env=environment)
        return result.stdout.strip() if result.returncode == 0 else None

    @staticmethod
    def _strings(reply):
        """The string values of a gdbus reply (GVariant text: '...' or "..." with backslash escapes)."""
        return [ast.literal_eval(text) for text in GVARIANT_STRING.findall(reply)]

    def _call(self, destination, path, method, *arguments):
        return self._gdbus(["--address", self.address, "--dest", destination, "--object-path", path,
                            "--method", method, *arguments])

    def _children(self, destination, path):
        reply = self._call(destination, path, "org.a11y.atspi.Accessible.GetChildren") or ""
        return re.findall(r"\('([^']*)', (?:objectpath )?'([^']*)'\)", reply)

    def widgets(self, pid):
        """The widgets of the program with that process id, in the order of its accessible tree;
        empty while it has not shown itself on the bus. The web view's document is not entered."""
        for destination, path in self._children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"):
            reply = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.GetConnectionUnixProcessID", destination)
            if reply and re.search(r"\b%d\b" % pid, reply):
                widgets = []
                self._walk(destination, path, widgets, depth=0)
                return widgets
        return []

    def _walk(self, destination, path, widgets, depth):
        role = self._call(destination, path, "org.a11y.atspi.Accessible.GetRoleName")
        name = self._call(destination, path, "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible", "Name")
        state = self._call(destination, path, "org.a11y.atspi.Accessible.GetState")
        if role is None or name is None or state is None:
            return  # gone meanwhile
        role = self._strings(role)[0]
        states = [int(n) for n in re.findall(r"\b\d+\b", state)]
        extents = ()
        if role == "push button":
            reply = self._call(destination, path, "org.a11y.atspi.Component.GetExtents", "uint32 0") or ""
            extents = tuple(int(n) for n in re.findall(r"-?\d+", reply))
        widgets.append(Widget(role, self._strings(name)[0], bool(states and states[0] & ATSPI_STATE_ENABLED), extents))
        if "document" in role or depth > 12:
            return
        for child in self._children(destination, path):
            self._walk(*child, widgets, depth + 1)


class WindowDriver:
    """The windows of the launcher process `pid` on a display, found, clicked and pictured where a
    user sees and clicks them. The scenarios (LauncherRun) and the demo (drive_window.py) drive the
    window through this."""

    def __init__(self, desktop, layout, pid):
        self.desktop = desktop
        self.layout = layout
        self.pid = pid
        self.window = None

    def check_running(self, when):
        """Fails when the launcher has ended."""
        try:
            os.kill(self.pid, 0)
        except ProcessLookupError:
            raise Failure(f"the launcher {self.pid} ended {when}") from None

    def launcher_window(self, timeout=60):
        """Waits for the launcher's window and checks where it stands."""
        def mapped():
            self.check_running("before showing its window")
            return next((w for w in self.desktop.windows_of(self.pid)
                         if (w.width, w.height) == self.layout.window_size), None)
        self.window = wait_until(mapped, timeout, "the launcher window", interval=0.1)
        width, height = self.layout.window_size
        expected = (SCREEN_SIZE[0] // 2 - width // 2, SCREEN_SIZE[1] // 2 - height // 2)
        check((self.window.x, self.window.y) == expected,
              f"the launcher window stands at ({self.window.x}, {self.window.y}), not {expected}")
        return self.window

    def click(self, place, window=None):
        """Clicks a widget of the launcher window, by its name, or at (x, y) relative to `window`,
        by default the launcher window."""
        window = window or self.window
        x, y = self.layout.place(place)
        self.desktop.click(window.x + x, window.y + y)

    def click_until(self, place, happened, timeout, what, retry_after=1.5, window=None):
        """Clicks `place` until `happened()` is true, and returns its value: a button may be
        disabled until a transfer ends, and a click on a disabled button does nothing."""
        deadline = time.monotonic() + timeout
        while True:
            value = happened()
            if value:
                return value
            self.check_running(f"while waiting for {what}")
            check(time.monotonic() < deadline, f"timed out after {timeout:g} s clicking and waiting for {what}")
            self.click(place, window)
            retry_at = min(time.monotonic() + retry_after, deadline)
            while time.monotonic() < retry_at and not value:
                time.sleep(0.05)
                value = happened()
            if value:
                return value

    def window_named(self, name, timeout=30):
        def shown():
            return next((w for w in self.desktop.windows_of(self.pid) if self.desktop.window_name(w) == name), None)
        return wait_until(shown, timeout, f"a window titled {name!r}", interval=0.1)

    def dialogs(self):
        """The options dialogs shown."""
        return [w for w in self.desktop.windows_of(self.pid) if (w.width, w.height) == DIALOG_SIZE]

    def picture(self, place=None, window=None):
        """PNG bytes of the launcher window (or `window`), or of its widget named `place`."""
        window = window or self.window
        if place is None:
            return self.desktop.capture((window.x, window.y, window.width, window.height))
        x, y, width, height = self.layout.widgets[place]
        return self.desktop.capture((window.x + x, window.y + y, width, height))

    def wait_for_news_drawn(self, timeout=60):
        """Waits until the news view shows a page drawn in full: many colours, and the same
        picture twice in a row."""
        last = [None]

        def drawn():
            picture = self.picture(NEWS_VIEW)
            settled = picture == last[0]
            last[0] = picture
            return settled and self.desktop.colours(picture) > 16
        wait_until(drawn, timeout, "the news page to be drawn", interval=0.3)


class LauncherRun(WindowDriver):
    """One run of a launcher executable in a game directory, on the virtual display."""

    runs_started = 0

    def __init__(self, executable, server_url, game, desktop, layout, work_dir, wrapper=(), accessibility=None,
                 home=None, environment=None):
        LauncherRun.runs_started += 1
        number = LauncherRun.runs_started
        self.game = game
        # A home of its own per run, unless given: the web view keeps no cache or profile from an
        # earlier run.
        self.home = home = home or Path(work_dir) / f"home-{number}"
        runtime = home / "runtime"
        runtime.mkdir(parents=True, mode=0o700, exist_ok=True)
        changes = environment or {}
        environment = dict(desktop.environment, HOME=str(home), XDG_RUNTIME_DIR=str(runtime),
                           XDG_CACHE_HOME=str(home / "cache"), XDG_CONFIG_HOME=str(home / "config"),
                           XDG_DATA_HOME=str(home / "data"), QT_QPA_PLATFORM="xcb")
        # A scenario's own variables; None removes one.
        environment.update(changes)
        environment = {name: value for name, value in environment.items() if value is not None}
        if os.geteuid() == 0 or wrapper:
            # Qt WebEngine refuses its sandbox as root (also the root of a user namespace).
            environment["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        environment.setdefault("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-first-run")
        self.accessibility = accessibility
        if accessibility:
            environment.update(accessibility.program_environment())
        self.stdout_path = Path(work_dir) / f"launcher-{number}.out"
        self.stderr_path = Path(work_dir) / f"launcher-{number}.err"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # Its own process group, so that the web engine's helpers go with it when it is killed.
            self.process = subprocess.Popen([*wrapper, str(executable), f"--server-address={server_url}"],
                                            cwd=game.path, env=environment,
                                            stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                            start_new_session=True)
        super().__init__(desktop, layout, self.process.pid)

    def stderr(self):
        return self.stderr_path.read_bytes()

    def exited(self):
        return self.process.poll() is not None

    def check_running(self, when):
        check(not self.exited(), f"the launcher ended with status {self.process.returncode} {when}:\n"
                                 f"{self.stderr().decode(errors='replace')[-2000:]}")

    def widgets(self):
        check(self.accessibility is not None, "the launcher was started without the accessibility bus")
        return self.accessibility.widgets(self.pid)

    def button_at(self, place, widgets=None):
        """The push button at `place` of the launcher window, as the accessibility bus tells it."""
        x, y = self.layout.place(place)
        x, y = self.window.x + x, self.window.y + y
        for widget in widgets if widgets is not None else self.widgets():
            if widget.role == "push button" and len(widget.extents) == 4:
                left, top, width, height = widget.extents
                if left <= x < left + width and top <= y < top + height:
                    return widget
        return None

    def wait_for_button(self, place, text, enabled, timeout=30):
        """Waits until the button at `place` shows `text` and is enabled or not, as wanted."""
        seen = []

        def shown():
            check(not self.exited(), f"the launcher ended with status {self.process.returncode}")
            button = self.button_at(place)
            seen[:] = [button]
            return button is not None and button.name == text and button.enabled == enabled
        try:
            wait_until(shown, timeout, "the button", interval=0.2)
        except Failure:
            raise Failure(f"the button at {place} should read {text!r} and be "
                          f"{'enabled' if enabled else 'disabled'}; it is {seen[0] if seen else None}") from None

    def wait_exit(self, timeout=30):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the launcher did not end within {timeout} s") from None

    def quit(self):
        """Presses "Quitter" and returns the exit status."""
        self.click_until(QUIT_BUTTON, self.exited, 30, "the launcher to end after « Quitter »")
        return self.wait_exit()

    def kill(self):
        """SIGKILL, as a crash or a power cut would end it, together with the web engine's
        helper processes of its group (the group is still its own until it is reaped)."""
        if self.process.poll() is None:
            os.killpg(self.pid, signal.SIGKILL)
        self.process.wait()


# --- one scenario's life ---------------------------------------------------------------------


class Session:
    """A work directory, a virtual display and everything started for one scenario, cleaned up at
    the end: processes always, the directory after a success."""

    def __init__(self, settings):
        self.settings = settings
        self.work_dir = Path(tempfile.mkdtemp(prefix=f"launcher-e2e-{settings.scenario}-"))
        self.cleanups = contextlib.ExitStack()
        self.display = VirtualDisplay(self.work_dir / "xvfb.log")
        self.cleanups.callback(self.display.stop)
        self.desktop = Desktop(self.display.name)
        self.layout = WindowLayout(settings.pictures_tool)
        self.server = None
        self.launchers = []
        self.cleanups.callback(self._stop_launchers)
        self.accessibility = None

    def _stop_launchers(self):
        for launcher in self.launchers:
            launcher.kill()

    def server_tree(self, name="server"):
        return ServerTree(self.work_dir / name, self.settings.publish)

    def nginx(self, root, **directives):
        """nginx serving `root` on a port of its own; launchers started later talk to it."""
        server = NginxServer(self.settings, root, self.work_dir, **directives)
        self.cleanups.callback(server.stop)
        self.server = server
        return server

    def game_directory(self, name="game"):
        return GameDirectory(self.work_dir / name, self.settings.build_dir)

    def enable_accessibility(self):
        """Launchers started from now on tell their widgets on an accessibility bus."""
        if self.accessibility is None:
            require(["dbus-daemon", "gdbus", AT_SPI_BUS_LAUNCHER])
            self.accessibility = AccessibilityBus(self.work_dir, self.display.name)
            # Registered after the launchers' cleanup, so it runs before: they go first.
            self.cleanups.callback(self.accessibility.stop)
            self.cleanups.callback(self._stop_launchers)
        return self.accessibility

    def signing_key(self, name="key"):
        require(["minisign"])
        return SigningKey(self.work_dir / name)

    def start_launcher(self, game, wrapper=(), same_user_as=None, desktop=None, environment=None):
        """The launcher in `game`, talking to the last server started (to a port where nothing
        listens when there is none); with the home and runtime directory of the run
        `same_user_as`, as the same user starting it again; on `desktop` (by default the
        session's), with the variables of `environment` changed (None removes one)."""
        server_url = self.server.url if self.server else f"http://127.0.0.1:{free_port()}"
        launcher = LauncherRun(self.settings.launcher, server_url, game, desktop or self.desktop, self.layout,
                               self.work_dir, wrapper, self.accessibility, same_user_as.home if same_user_as else None,
                               environment)
        self.launchers.append(launcher)
        return launcher

    def close(self, succeeded):
        if not succeeded:
            self.desktop.screenshot(self.work_dir / "failure.png")
            for launcher in self.launchers[-2:]:
                say(f"standard error of the launcher {launcher.pid}, last lines:")
                for line in launcher.stderr().decode(errors="replace").splitlines()[-15:]:
                    print(f"    {line}")
        self.cleanups.close()
        if succeeded and not self.settings.keep:
            shutil.rmtree(self.work_dir, ignore_errors=True)
        else:
            say(f"work directory kept: {self.work_dir}")


REQUIRED_PROGRAMS = ["Xvfb", "xdotool", "xwininfo", "nginx", "openssl", "unshare", "cmake"]


def require(programs):
    """Fails the scenario when a program it needs is not installed."""
    path = os.environ.get("PATH", os.defpath) + os.pathsep + "/usr/sbin:/sbin"
    missing = [program for program in programs
               if not (os.access(program, os.X_OK) if program.startswith("/") else shutil.which(program, path=path))]
    check(not missing, f"missing programs {missing}: scripts/install-deps.sh installs them")


def main(scenarios):
    settings = parse_arguments(scenarios)
    say(f"scenario {settings.scenario}")
    path = os.environ.get("PATH", os.defpath) + os.pathsep + "/usr/sbin:/sbin"
    missing = [program for program in REQUIRED_PROGRAMS if not shutil.which(program, path=path)]
    if missing:
        say(f"FAILED: missing programs {missing}: scripts/install-deps.sh installs them")
        sys.exit(1)
    # A stopped run still stops what it started.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    session = Session(settings)
    succeeded = False
    try:
        scenarios[settings.scenario](session)
        succeeded = True
    except Failure as failure:
        say(f"FAILED: {failure}")
    finally:
        session.close(succeeded)
    say(f"{'passed' if succeeded else 'FAILED'}: {settings.scenario}")
    sys.exit(0 if succeeded else 1)
