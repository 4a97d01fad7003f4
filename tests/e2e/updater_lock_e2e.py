#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""End-to-end scenarios of one updater per game directory: the launcher's window and update-game
(installed beside it) never update the same game directory at once, and a second launcher
started there brings the first forward instead of opening a window. Real executables under
Xvfb, nginx serving a large file slowly, and the game directory's bytes checked afterwards.

    updater_lock_e2e.py <scenario> --build-dir ... (see --help; CTest passes everything)
"""

import fcntl
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

from e2e_harness import (PLAY_BUTTON, UPDATE_BUTTON, Failure, check, check_files_equal_server,
                         end_process, format_install_record, local_name, main, require, say, wait_until)
from launcher_e2e import (MANIFEST_REQUEST, check_requests, check_same_files, game_file_request, game_file_transfers,
                          press_update, quit_with_status_zero, wait_for_news, wait_for_record, write_first_release)

WAITING_TEXT = "Mise à jour en cours\ndans un autre programme…"
FIRST_INSTALL_TEXT = "Télécharger et installer"
BUSY_STATUS = 7
BUSY_MESSAGE = b"another program is updating this game directory"
# A file large enough to be caught in the middle of: at 2 MiB/s, 8 s; at 256 KiB/s, 64 s.
LARGE_FILE = b"Data/Archives/grand.pak"
LARGE_SIZE = 16 << 20
SLOW_GAME_FILES = "    location /Fichiers_jeu/Vellamoria/ { limit_rate 2m; }"
SLOWER_GAME_FILES = "    location /Fichiers_jeu/Vellamoria/ { limit_rate 256k; }"
# update-game that finds the directory taken ends before it has asked the server anything.
AT_ONCE_S = 5


def release_with_large_file(session):
    """The first release and a large file, which comes first in the manifest: no other file is
    put in place while it downloads (files are put in place in the manifest's order)."""
    tree = session.server_tree()
    write_first_release(tree)
    tree.write(local_name(LARGE_FILE), random.Random(7).randbytes(LARGE_SIZE))
    records = tree.publish()
    check(records[0].name == LARGE_FILE, f"the large file is not the manifest's first: {records[0].name!r}")
    return tree, records


def temporary_files(game):
    """Every temporary file of a download in the game directory (.maj-….part and its note)."""
    return sorted(path for path in game.path.rglob(".maj-*") if path.is_file())


def large_file_part(game, least):
    """The temporary file of the large file once it holds at least `least` bytes, else None."""
    parts = list(game.file(local_name(LARGE_FILE)).parent.glob(".maj-*.part"))
    return parts[0] if len(parts) == 1 and parts[0].stat().st_size >= least else None


def stable_states(game):
    """Identity, time and size of every file of the game directory, the local manifest included,
    with the temporary files by identity only: they grow while a download runs."""
    temporary = set(temporary_files(game))
    states = {}
    for path in game.path.rglob("*"):
        if path.is_file():
            status = path.stat()
            identity = (status.st_ino,)
            states[path] = identity if path in temporary else (*identity, status.st_mtime_ns, status.st_size)
    return states


class UpdateGameRun:
    """update-game, as laid out beside the launcher, run on the game directory."""

    runs_started = 0

    def __init__(self, session, game, command, server):
        UpdateGameRun.runs_started += 1
        number = UpdateGameRun.runs_started
        self.command = command
        self.stdout_path = session.work_dir / f"update-game-{number}.out"
        self.stderr_path = session.work_dir / f"update-game-{number}.err"
        tool = game.file("update-game")
        check(tool.is_file(), "cmake --install laid out no update-game beside the launcher")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([tool, "--dir", game.path, "--server", server.url, command],
                                            stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        self.started = time.monotonic()
        session.cleanups.callback(self.kill)

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout):
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"update-game {self.command} did not end within {timeout} s") from None
        self.duration = time.monotonic() - self.started
        say(f"update-game {self.command}: exit {status} after {self.duration:.2f} s\n    "
            + "\n    ".join(self.output().decode(errors="replace").splitlines()))
        return status

    def output(self):
        return self.stdout_path.read_bytes() + self.stderr_path.read_bytes()

    def stderr(self):
        return self.stderr_path.read_bytes()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def refused_while_taken(session, game, server):
    """update-game apply, run while the window holds the game directory, ends at once with status
    7, tells why and neither writes nor asks the server anything."""
    states = stable_states(game)
    mark = server.mark()
    tool = UpdateGameRun(session, game, "apply", server)
    status = tool.wait(30)
    check(status == BUSY_STATUS, f"update-game apply ended with status {status}, expected {BUSY_STATUS}")
    check(tool.duration < AT_ONCE_S, f"update-game apply took {tool.duration:.1f} s to give up")
    check(BUSY_MESSAGE in tool.stderr(), f"update-game apply did not say why: {tool.output()!r}")
    check(stable_states(game) == states, "update-game apply changed the game directory while the window held it")
    check(server.requests_since(mark) == [], f"update-game apply asked the server: {server.requests_since(mark)}")


class DirectoryLockTaker:
    """This test's own lock on the game directory, as another updater takes it: the lock is
    waited for on a thread, and taken as soon as its holder lets it go."""

    def __init__(self, game):
        self.directory = os.open(game.path, os.O_RDONLY | os.O_DIRECTORY)
        self.taken = threading.Event()
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        fcntl.flock(self.directory, fcntl.LOCK_EX)
        self.taken.set()

    def wait_taken(self, timeout):
        check(self.taken.wait(timeout), "the game directory's lock was not free once update-game had ended")

    def release(self):
        os.close(self.directory)


# --- scenarios ---------------------------------------------------------------------------------


def scenario_window_then_update_game(session):
    """The window holds the game directory from its check to the end of its download:
    update-game apply gives up at once and changes nothing, and can update once the window has
    finished."""
    tree, records = release_with_large_file(session)
    server = session.nginx(tree.root, server_directives=SLOW_GAME_FILES)
    session.enable_accessibility()
    game = session.game_directory()
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    launcher.wait_for_button(UPDATE_BUTTON, FIRST_INSTALL_TEXT, enabled=True)

    say("update-game while the window waits for the player to start the download")
    refused_while_taken(session, game, server)

    press_update(launcher, game, tree, server, 0)
    part = wait_until(lambda: large_file_part(game, 2 << 20), 30, f"the window's download of {LARGE_FILE!r}")
    say("update-game while the window downloads")
    refused_while_taken(session, game, server)
    size = part.stat().st_size
    check(size < LARGE_SIZE, f"the whole of {LARGE_FILE!r} arrived during update-game's run")
    wait_until(lambda: part.exists() and part.stat().st_size > size, 10,
               "the window's temporary file to grow after update-game's run")

    expected = format_install_record((r.name, r.version) for r in records)
    wait_for_record(game, expected, 60, "maj.conf to record every file")
    check_files_equal_server(game, tree, records)
    check_same_files(game, tree)
    wait_for_news(server, 0)
    # Each file once, the manifest once: update-game asked nothing.
    check_requests(server, 0, [game_file_request(r.name) for r in records])

    say("update-game once the window's download has ended")
    mark = server.mark()
    tool = UpdateGameRun(session, game, "apply", server)
    status = tool.wait(30)
    check(status == 0 and b"up to date" in tool.output(), f"update-game apply ended with status {status}, "
                                                          "expected 0 (up to date)")
    check(game.install_record() == expected, f"maj.conf changed: {game.install_record()!r}")
    check_files_equal_server(game, tree, records)
    check_requests(server, mark, [], news=False)
    quit_with_status_zero(launcher)


def scenario_update_game_then_window(session):
    """A window started while update-game downloads waits with both buttons disabled, and checks
    for itself once update-game, interrupted, has let the game directory go."""
    tree, records = release_with_large_file(session)
    # Two servers of the same files: update-game's serves them slowly enough to last while the
    # window starts, however busy the machine; the window's as fast as in the first scenario.
    mirror = session.nginx(tree.root, server_directives=SLOWER_GAME_FILES)
    server = session.nginx(tree.root, server_directives=SLOW_GAME_FILES)
    session.enable_accessibility()
    game = session.game_directory()
    tool = UpdateGameRun(session, game, "apply", mirror)
    wait_until(lambda: large_file_part(game, 1 << 20) or not tool.running(), 30,
               f"update-game's download of {LARGE_FILE!r}")
    check(tool.running(), f"update-game ended early: {tool.output()!r}")

    launcher = session.start_launcher(game)
    launcher.launcher_window()
    launcher.wait_for_button(UPDATE_BUTTON, WAITING_TEXT, enabled=False)
    wait_for_news(server, 0)
    play = launcher.button_at(PLAY_BUTTON)
    check(play is not None and not play.enabled, f"« Jouer » is usable while update-game updates: {play}")
    say("the window waits for update-game")
    check(tool.running(), "update-game ended before the window had shown that it waits")
    check([r for r in server.requests() if "/Fichiers_jeu/" in r[0]] == [],
          f"the window asked for update files while update-game ran: {server.requests()}")

    # Taken by this test as soon as update-game lets it go: what update-game left is seen before
    # the window's own check can sweep it away.
    lock = DirectoryLockTaker(game)
    part = large_file_part(game, 0)
    check(part is not None and part.stat().st_size < LARGE_SIZE, f"{LARGE_FILE!r} is no longer downloading")
    tool.process.send_signal(signal.SIGINT)
    status = tool.wait(10)
    check(status == 128 + signal.SIGINT, f"update-game ended with status {status} after SIGINT, expected 130")
    check(b"interrupted" in tool.stderr(), f"update-game did not say it was interrupted: {tool.output()!r}")
    lock.wait_taken(10)
    check(temporary_files(game) == [], f"update-game left temporary files: {temporary_files(game)}")
    [(_, sent)] = game_file_transfers(mirror, 0, LARGE_FILE)
    say(f"update-game was interrupted after nginx had sent {sent} of {LARGE_SIZE} bytes of {LARGE_FILE!r}")
    check(sent < LARGE_SIZE, f"nginx had sent the whole of {LARGE_FILE!r} before SIGINT")
    check(game.game_files() == set(), f"update-game put files in place: {sorted(game.game_files())}")
    launcher.wait_for_button(UPDATE_BUTTON, WAITING_TEXT, enabled=False, timeout=2)

    lock.release()
    released = time.monotonic()
    wait_until(lambda: MANIFEST_REQUEST in server.requests(), 10, "the window's own update check")
    say(f"the window asked for the manifest {time.monotonic() - released:.2f} s after the game directory was free")
    launcher.wait_for_button(UPDATE_BUTTON, FIRST_INSTALL_TEXT, enabled=True)
    press_update(launcher, game, tree, server, 0)
    expected = format_install_record((r.name, r.version) for r in records)
    wait_for_record(game, expected, 60, "maj.conf to record every file")
    check_files_equal_server(game, tree, records)
    check_same_files(game, tree)
    quit_with_status_zero(launcher)
    check_requests(server, 0, [game_file_request(r.name) for r in records])
    check(game_file_transfers(server, 0, LARGE_FILE) == [(200, LARGE_SIZE)],
          f"the window did not fetch {LARGE_FILE!r} whole: {game_file_transfers(server, 0, LARGE_FILE)}")


class WindowEvents:
    """The top-level windows mapped or restacked on the display while it watches, as xev tells
    the changes of the root window's children (there is no window manager)."""

    def __init__(self, session):
        require(["xev", "xprop", "stdbuf"])
        self.log_path = session.work_dir / "xev.log"
        environment = session.desktop.environment
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                ["stdbuf", "-oL", "xev", "-root", "-event", "substructure", "-event", "property"],
                env=environment, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        session.cleanups.callback(self.stop)

        # xev watches once it tells a change of the root window's properties.
        def watching():
            check(self.process.poll() is None, f"xev ended: {self.log_path.read_text(errors='replace')}")
            subprocess.run(["xprop", "-root", "-f", "_E2E_PROBE", "8s", "-set", "_E2E_PROBE", "1"], env=environment,
                           capture_output=True)
            return b"(_E2E_PROBE)" in self.log_path.read_bytes()
        wait_until(watching, 10, "xev to watch the display", interval=0.1)

    def stop(self):
        end_process(self.process)

    def windows(self, event):
        """The windows of each `event` (MapNotify, ConfigureNotify...) seen so far, in order."""
        return [int(window, 16) for window in
                re.findall(event + r" event.*\n\s*event 0x[0-9a-f]+, window (0x[0-9a-f]+)",
                           self.log_path.read_text(errors="replace"))]


def scenario_second_launcher(session):
    """A second launcher in the same game directory shows no window and ends with status 0; the
    first one still updates."""
    tree = session.server_tree()
    write_first_release(tree)
    records = tree.publish()
    server = session.nginx(tree.root)
    session.enable_accessibility()
    game = session.game_directory()
    first = session.start_launcher(game)
    window = first.launcher_window()
    first.wait_for_button(UPDATE_BUTTON, FIRST_INSTALL_TEXT, enabled=True)
    wait_for_news(server, 0)
    desktop = session.desktop

    def launcher_windows():
        return [w for w in desktop.windows_of(first.pid) if (w.width, w.height) == session.layout.window_size]
    check(launcher_windows() == [window], f"the launcher shows {launcher_windows()}, not {window}")
    states = stable_states(game)
    mark = server.mark()

    watch = WindowEvents(session)
    second = session.start_launcher(game, same_user_as=first)
    started = time.monotonic()
    while not second.exited():
        shown = desktop.windows_of(second.pid, visible_only=False)
        check(shown == [], f"the second launcher has windows: {shown}")
        check(time.monotonic() - started < 10, "the second launcher did not end within 10 s")
        time.sleep(0.02)
    took = time.monotonic() - started
    status = second.process.returncode
    say(f"the second launcher ended with status {status} after {took:.2f} s")
    check(status == 0, f"the second launcher ended with status {status}:\n{second.stderr()[-2000:]!r}")
    # Raised above every other window: the X server tells its restacking.
    wait_until(lambda: window.id in watch.windows("ConfigureNotify"), 5, "the first window to come to the front")
    watch.stop()
    check(watch.windows("MapNotify") == [],
          f"windows were mapped while the second launcher ran: {watch.windows('MapNotify')}")
    check(launcher_windows() == [window], f"the launcher's windows are now {launcher_windows()}")
    check(server.requests_since(mark) == [], f"the second launcher asked the server: {server.requests_since(mark)}")
    check(stable_states(game) == states, "the second launcher changed the game directory")

    say("the first window updates")
    first.wait_for_button(UPDATE_BUTTON, FIRST_INSTALL_TEXT, enabled=True, timeout=2)
    press_update(first, game, tree, server, 0)
    expected = format_install_record((r.name, r.version) for r in records)
    wait_for_record(game, expected, 60, "maj.conf to record every file")
    check_files_equal_server(game, tree, records)
    check_same_files(game, tree)
    quit_with_status_zero(first)
    check_requests(server, 0, [game_file_request(r.name) for r in records])


SCENARIOS = {
    "window_then_update_game": scenario_window_then_update_game,
    "update_game_then_window": scenario_update_game_then_window,
    "second_launcher": scenario_second_launcher,
}

if __name__ == "__main__":
    main(SCENARIOS)
