#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""End-to-end scenarios of the launcher: the real executable under Xvfb, clicked where a user
would click, against nginx serving a tree that publish-update built, in a game directory laid
out by `cmake --install`. What the launcher shows cannot be read from outside, so every check
looks at what a user's machine keeps: files on disk, nginx's access log, windows and the exit
status.

    launcher_e2e.py <scenario> --build-dir ... (see --help; CTest passes everything)
"""

import os
import random
import re
import struct
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree

from e2e_harness import (MANIFEST_URL_PATH, NEWS_URL_PATH, OPTIONS_BUTTON, SAVE_BUTTON, DIALOG_SIZE,
                         UPDATE_BUTTON, WINDOW_SIZE, Failure, check, check_files_equal_server,
                         format_install_record, local_name, main, parse_install_record, request_target,
                         run, say, wait_until)

MANIFEST_REQUEST = (f"GET {MANIFEST_URL_PATH} HTTP/1.1", 200)
NEWS_REQUEST = (f"GET {NEWS_URL_PATH} HTTP/1.1", 200)


def game_file_request(name, status=200):
    return (f"GET {request_target(name)} HTTP/1.1", status)


def write_first_release(tree):
    """A small game: text, a binary with every byte value, a name outside ASCII, an empty file,
    files at the top and three directories deep."""
    tree.write("LISEZMOI.txt", "Bienvenue à Vellamoria.\r\nBonne aventure !\n".encode("utf-8"))
    tree.write("version.txt", b"1.4.1\n")
    tree.write("Data/Maps/carte.map", b"~~~~PP~~~~~~~~~~\n~~,,TT,,~~==,,~~\n" * 40)
    tree.write("Data/Textures/herbe.tex", bytes(range(256)) * 1300)
    tree.write("Data/Objets/épée.def", b"nom Epee\ndegats 12\n")
    tree.write("Data/Sons/silence.wav", b"")


# --- steps shared by the scenarios -------------------------------------------------------------


def game_file_requests(server, mark):
    return [r for r in server.requests_since(mark) if r[0].startswith("GET /Fichiers_jeu/Vellamoria/")]


def update_started(game, server, mark):
    """A test that the download sequence has begun since now: a file in the game directory was
    written or replaced, or a game file was requested."""
    states_before = game.file_states()
    return lambda: game_file_requests(server, mark) or game.file_states() != states_before


def manifest_received(game, tree):
    return lambda: game.read("maj.txt") == tree.manifest


def press_update(launcher, game, tree, server, mark):
    """Presses the update button once the manifest has arrived; again if the check had not ended."""
    wait_until(manifest_received(game, tree), 30, "the launcher to fetch the manifest")
    launcher.click_until(UPDATE_BUTTON, update_started(game, server, mark), 30,
                         "the download sequence to start", retry_after=0.5)


def wait_for_record(game, expected, timeout, what):
    """Waits until maj.conf names every expected file at its version, then wants exactly the
    expected bytes."""
    wanted = set(parse_install_record(expected))

    def recorded():
        data = game.install_record() or b""
        return wanted <= {(m.group(1), int(m.group(2))) for m in re.finditer(rb"^\* (\S+) (-?\d+)$", data, re.M)}
    try:
        wait_until(recorded, timeout, what)
    except Failure:
        raise Failure(f"timed out waiting for {what}: maj.conf holds {game.install_record()!r}, "
                      f"expected {expected!r}") from None
    check(game.install_record() == expected,
          f"maj.conf holds {game.install_record()!r}, expected exactly {expected!r}")


def wait_for_news(server, mark):
    wait_until(lambda: NEWS_REQUEST in server.requests_since(mark), 30, "the news page request")


def check_requests(server, mark, expected, news=True):
    """Exactly the expected requests since `mark`, in order, with the news page once anywhere."""
    requests = server.requests_since(mark)
    news_requests = [r for r in requests if r[0] == NEWS_REQUEST[0]]
    others = [r for r in requests if r[0] != NEWS_REQUEST[0]]
    check(news_requests == ([NEWS_REQUEST] if news else []),
          f"the news page was requested as {news_requests}, expected {'once' if news else 'never'}")
    check(others == expected, "nginx served other requests than expected:\n  served:   "
          + "\n            ".join(map(str, others)) + "\n  expected: " + "\n            ".join(map(str, expected)))


def check_same_files(game, tree):
    """The game directory holds the server's game files and nothing else (no temporary file)."""
    check(game.game_files() == tree.file_names(),
          f"the game files differ from the server's: {sorted(game.game_files() ^ tree.file_names())}")


def quit_with_status_zero(launcher):
    status = launcher.quit()
    check(status == 0, f"the launcher ended with status {status} after « Quitter »")


def first_install(session, tree, server, game):
    """A first run that installs everything `tree` publishes, then « Quitter »."""
    mark = server.mark()
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    press_update(launcher, game, tree, server, mark)
    expected = format_install_record((r.name, r.version) for r in tree.records)
    wait_for_record(game, expected, 60, "maj.conf to record every file")
    check_files_equal_server(game, tree, tree.records)
    check_same_files(game, tree)
    wait_for_news(server, mark)
    quit_with_status_zero(launcher)
    check_requests(server, mark, [MANIFEST_REQUEST] + [game_file_request(r.name) for r in tree.records])
    check(game.install_record() == expected, "maj.conf changed after the update had ended")


# --- scenarios ---------------------------------------------------------------------------------


def scenario_first_install(session):
    tree = session.server_tree()
    write_first_release(tree)
    tree.publish()
    server = session.nginx(tree.root)
    game = session.game_directory()
    first_install(session, tree, server, game)
    check(game.read("maj.txt") == tree.manifest, "the local maj.txt is not the server's manifest")


def scenario_update(session):
    tree = session.server_tree()
    write_first_release(tree)
    first_records = tree.publish()
    server = session.nginx(tree.root)
    game = session.game_directory()
    first_install(session, tree, server, game)

    changed, added = b"Data/Maps/carte.map", b"Data/Quetes/marais.lua"
    tree.write(local_name(changed), b"~~~~PP~~~~~~=~~~\n" * 40)
    tree.write(local_name(added), b"quete('Les Marais de Brumeval')\n")
    records = tree.publish()
    versions = {r.name: r.version for r in records}
    check(versions[changed] != {r.name: r.version for r in first_records}[changed],
          "publish-update gave the changed file its old version")

    say("second run: an update of one changed and one added file")
    mark = server.mark()
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    press_update(launcher, game, tree, server, mark)
    # The changed file keeps its place in the record; the added one comes last.
    expected = format_install_record([(r.name, versions[r.name]) for r in first_records] + [(added, versions[added])])
    wait_for_record(game, expected, 60, "maj.conf to record the update")
    check_files_equal_server(game, tree, records)
    check_same_files(game, tree)
    wait_for_news(server, mark)
    quit_with_status_zero(launcher)
    fetched = [game_file_request(r.name) for r in records if r.name in (changed, added)]
    check_requests(server, mark, [MANIFEST_REQUEST] + fetched)


def scenario_missing_game_file(session):
    tree = session.server_tree()
    write_first_release(tree)
    tree.publish()
    game = session.game_directory()
    game.lay_out_release(tree)
    installed_record = game.install_record()
    installed_files = game.game_files()

    # Two files change; the first of them, in download order, is missing on the server.
    missing, later = b"Data/Maps/carte.map", b"LISEZMOI.txt"
    old_missing, old_later = game.read(local_name(missing)), game.read(local_name(later))
    tree.write(local_name(missing), b"nouvelle carte\n")
    tree.write(local_name(later), b"nouveau texte\n")
    order = [r.name for r in tree.publish()]
    check(order.index(missing) < order.index(later), "the missing file must come first in the manifest")
    tree.remove(local_name(missing))

    server = session.nginx(tree.root)
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    press_update(launcher, game, tree, server, 0)
    box = launcher.window_named("Erreur")
    say("the message box « Erreur » is shown")
    check(game.read(local_name(missing)) == old_missing, "the installed copy of the missing file changed")
    check(game.read(local_name(later)) == old_later, "the file after the failed one changed")
    check(game.game_files() == installed_files,
          f"files came or went in the game directory: {sorted(game.game_files() ^ installed_files)}")
    check(game.install_record() == installed_record, f"maj.conf changed: {game.install_record()!r}")

    launcher.desktop.press_key_in(box, "Return")
    wait_until(lambda: box.id not in [w.id for w in launcher.desktop.windows_of(launcher.pid)], 10,
               "the message box to close")
    wait_for_news(server, 0)
    quit_with_status_zero(launcher)
    # The sequence stopped at the failure: the later file was never asked for.
    check_requests(server, 0, [MANIFEST_REQUEST, game_file_request(missing, 404)])
    check(game.install_record() == installed_record, "maj.conf changed after the failure")


# Keys of configuration.conf with the kind of their value, and the 32 lines the launcher saves.
SETTINGS_KINDS = {
    "resolution:": "resolution", "brightness:": "float", "contrast:": "float", "window:": "bool",
    "vsync:": "bool", "light_quality:": "int", "light_refresh_rate:": "float", "shadows:": "bool",
    "videos:": "bool", "postFX:": "bool", "alpha_opacity:": "int", "blood:": "bool", "grass:": "bool",
    "particules:": "bool", "smooth:": "bool", "volume:": "float", "minimap:": "bool", "console:": "int",
    "saving_frequency:": "float", "debug_mod:": "bool", "desactivate_console:": "bool",
}
SAVED_SETTINGS_LINES = [
    "DISPLAY", "resolution:", "brightness:", "contrast:", "window:", "vsync:", "",
    "light_quality:", "light_refresh_rate:", "shadows:", "videos:", "postFX:", "alpha_opacity:",
    "blood:", "grass:", "particules:", "smooth:", "", "", "SOUNDS", "volume:", "", "",
    "INTERFACE", "minimap:", "console:", "", "", "OTHERS", "saving_frequency:", "debug_mod:",
    "desactivate_console:",
]


def single_precision(text):
    return struct.unpack("f", struct.pack("f", float(text)))[0]


def read_plain_settings(data):
    """The 21 values of a settings file that holds each key once, followed by a clean value."""
    tokens = data.decode("ascii").split()
    values = {}
    for index, token in enumerate(tokens):
        kind = SETTINGS_KINDS.get(token)
        if kind == "resolution":
            values[token] = (int(tokens[index + 1]), int(tokens[index + 2]))
        elif kind == "float":
            values[token] = single_precision(tokens[index + 1])
        elif kind == "int":
            values[token] = int(tokens[index + 1])
        elif kind == "bool":
            check(tokens[index + 1] in ("0", "1"), f"{token} {tokens[index + 1]} in the default settings")
            values[token] = tokens[index + 1] == "1"
    check(values.keys() == SETTINGS_KINDS.keys(), f"the default settings lack {SETTINGS_KINDS.keys() - values.keys()}")
    return values


def saved_settings(values):
    """The file that saving `values` writes: numbers as C++ streams write them."""
    def value_text(key):
        value = values[key]
        kind = SETTINGS_KINDS[key]
        if kind == "resolution":
            return "%d %d" % value
        if kind == "float":
            return "%g" % value  # a float widened to double, six significant digits
        if kind == "bool":
            return "1" if value else "0"
        return "%d" % value
    lines = [f"{line} {value_text(line)}" if line in SETTINGS_KINDS else line for line in SAVED_SETTINGS_LINES]
    return "".join(line + "\n" for line in lines).encode("ascii")


def reshuffled_settings(values):
    """The same values in another form the launcher reads: other order, CRLF, tabs, remarks, and
    numbers spelt differently; saving must bring back the launcher's own form."""
    parts = ["# Réglages écrits à la main\r\n", "[AFFICHAGE]\r\n"]
    for key in reversed(list(SETTINGS_KINDS)):
        value, kind = values[key], SETTINGS_KINDS[key]
        if kind == "resolution":
            text = "%d\r\n\t%d" % value
        elif kind == "float":
            text = repr(value)  # the single-precision value in full: reads back the same
        elif kind == "bool":
            text = "1" if value else "0"
        else:
            text = "+%d" % value
        parts.append(f"{key}\t{text}\r\n")
    return "".join(parts).encode("utf-8")


def scenario_options(session):
    tree = session.server_tree()
    write_first_release(tree)
    tree.publish()
    server = session.nginx(tree.root)
    game = session.game_directory()
    settings_file = game.file("configuration.conf")
    values = read_plain_settings(settings_file.read_bytes())
    if values["light_quality:"] == 0:
        values["shadows:"] = False  # what loading makes of these two
    hand_written = reshuffled_settings(values)
    settings_file.write_bytes(hand_written)
    expected = saved_settings(values)
    check(expected.count(b"\n") == 32, "the expected settings file is not 32 lines")

    launcher = session.start_launcher(game)
    launcher.launcher_window()
    wait_until(manifest_received(game, tree), 30, "the launcher to fetch the manifest")
    dialogs = lambda: [w for w in launcher.desktop.windows_of(launcher.pid) if (w.width, w.height) == DIALOG_SIZE]
    launcher.click_until(OPTIONS_BUTTON, dialogs, 30, "the options dialog")
    dialog = dialogs()[0]
    say(f"options dialog at ({dialog.x}, {dialog.y})")
    check(settings_file.read_bytes() == hand_written, "opening the options dialog changed configuration.conf")

    def saved():
        return settings_file.read_bytes() != hand_written
    launcher.click_until(SAVE_BUTTON, saved, 30, "« Sauvegarder et quitter » to save", window=dialog)
    check(settings_file.read_bytes() == expected,
          f"configuration.conf after saving:\n{settings_file.read_bytes().decode()}\nexpected:\n{expected.decode()}")
    wait_until(lambda: not dialogs(), 10, "the options dialog to close")
    wait_for_news(server, 0)
    quit_with_status_zero(launcher)
    check(settings_file.read_bytes() == expected, "configuration.conf changed at the end of the run")
    check_requests(server, 0, [MANIFEST_REQUEST])


def scenario_missing_configuration(session):
    game = session.game_directory()
    game.file("configuration.conf").unlink()
    launcher = session.start_launcher(game)
    box = launcher.window_named("Erreur")
    say("the message box « Erreur » is shown")
    windows = launcher.desktop.windows_of(launcher.pid, visible_only=False)
    check(all((w.width, w.height) != WINDOW_SIZE for w in windows),
          f"the launcher window exists beside the message box: {windows}")
    launcher.desktop.press_key_in(box, "Return")
    status = launcher.wait_exit()
    check(status == 1, f"the launcher ended with status {status}, expected 1")
    message = "Impossible de charger la configuration : configuration.conf\n".encode("utf-8")
    check(message in launcher.stderr(), f"standard error lacks the message: {launcher.stderr()!r}")
    check(game.read("maj.txt") is None, "the launcher started an update check without settings")


def scenario_shaped_window(session):
    tree = session.server_tree()
    write_first_release(tree)
    tree.publish()
    session.nginx(tree.root)
    game = session.game_directory()
    launcher = session.start_launcher(game)
    window = launcher.launcher_window()
    desktop = launcher.desktop
    root = desktop.root_window()
    # The X server hands a click to the window under the pointer, as the window's shape says.
    for x, y in [(5, 5), (495, 5), (5, 595), (495, 595), (100, 20)]:
        under = desktop.window_under(window.x + x, window.y + y)
        check(under != window.id, f"window point ({x}, {y}) is transparent but belongs to the launcher window")
        check(under == root, f"window point ({x}, {y}) lies over window {under:#x}, not the empty screen")
    for x, y in [UPDATE_BUTTON, OPTIONS_BUTTON, (250, 100)]:
        under = desktop.window_under(window.x + x, window.y + y)
        check(under == window.id, f"window point ({x}, {y}) is opaque but lies over window {under:#x}")
    shape = run(["xwininfo", "-shape", "-id", str(window.id)], env=desktop.environment)
    check("Window shape extents:" in shape and "500x600+0+0" not in shape.split("Window shape extents:")[1],
          f"the window has no bounding shape of its own:\n{shape}")
    quit_with_status_zero(launcher)


# --- killed in the middle of an update ---------------------------------------------------------

KILLS = 20
KILLS_AT_RECORD_WRITES = 7


def scenario_killed_mid_update(session):
    seed = session.settings.seed if session.settings.seed is not None else time.time_ns() % 1_000_000
    say(f"random seed {seed} (rerun with --seed {seed})")
    rng = random.Random(seed)

    # Release 1: 60 files, installed. Release 2: 10 of them unchanged, 50 changed, 150 new;
    # most are small, a few large ones make the rate limit last.
    names = [f"Data/Region{k % 7}/fichier{k:03}.bin" for k in range(210)]
    large = {names[k] for k in (75, 120, 165, 205)}
    size = lambda name: 128 * 1024 if name in large else rng.randrange(1, 12 * 1024)
    tree = session.server_tree()
    for name in names[:60]:
        tree.write(name, rng.randbytes(size(name)))
    tree.publish()
    game = session.game_directory()
    game.lay_out_release(tree)
    published = {r.name: {r.version: tree.content(r.name)} for r in tree.records}
    first_order = [r.name for r in tree.records]
    for name in names[10:]:
        tree.write(name, rng.randbytes(size(name)))
    records = tree.publish()
    latest = {r.name: r.version for r in records}
    for record in records:
        published.setdefault(record.name, {})[record.version] = tree.content(record.name)
    to_fetch = [r.name for r in records if r.name not in first_order or published[r.name].keys() != {r.version}]
    check(len(to_fetch) == 200, f"the update should fetch 200 files, not {len(to_fetch)}")
    final_record = format_install_record(
        [(name, latest[name]) for name in first_order] + [(r.name, r.version) for r in records if r.name not in first_order])

    server = session.nginx(
        tree.root,
        http_directives="  limit_req_zone $binary_remote_addr zone=game_files:1m rate=40r/s;",
        server_directives="    location /Fichiers_jeu/Vellamoria/ { limit_req zone=game_files burst=1000; limit_rate 64k; }")

    def check_install_state():
        """maj.conf is whole and tells the truth; returns how many files have arrived, and how
        many arrived files are still on record at their old version."""
        data = game.install_record()
        check(data is not None, "maj.conf is missing")
        entries = parse_install_record(data)
        check(len({name for name, _ in entries}) == len(entries), "maj.conf names a file twice")
        arrived_unrecorded = 0
        for name, version in entries:
            check(version in published.get(name, {}), f"maj.conf records {name!r} at version {version}, "
                                                       "which the server never published")
            installed = game.read(local_name(name))
            if installed == published[name][version]:
                continue
            # rename() puts the new file in place before maj.conf records it.
            check(installed == published[name][latest[name]],
                  f"{local_name(name)} holds bytes of no published version; maj.conf says {version}")
            arrived_unrecorded += 1
        arrived = sum(game.read(local_name(name)) == published[name][latest[name]] for name in to_fetch)
        return arrived, arrived_unrecorded

    modes = ["at a record write"] * KILLS_AT_RECORD_WRITES + ["at a random point"] * (KILLS - KILLS_AT_RECORD_WRITES)
    rng.shuffle(modes)
    caught_in_write = arrived_unrecorded_seen = 0
    for round_number, mode in enumerate(modes, 1):
        arrived, arrived_unrecorded = check_install_state()
        arrived_unrecorded_seen += arrived_unrecorded
        check(arrived < len(to_fetch), f"the update ended after {round_number - 1} kills, before all {KILLS}")
        mark = server.mark()
        launcher = session.start_launcher(game)
        launcher.launcher_window()
        press_update(launcher, game, tree, server, mark)
        if mode == "at a record write":
            caught_in_write += kill_at_record_write(game, launcher)
        else:
            # Spread over what is left, so that every round finds work to interrupt.
            share = 2 * (len(to_fetch) - arrived) // (KILLS - round_number + 2)
            kill_at_random_point(server, mark, launcher, rng.randint(0, share), rng)
        now_arrived, _ = check_install_state()
        temporary = game.game_files() - tree.file_names()
        say(f"kill {round_number:2} {mode}: {now_arrived - arrived:3} files arrived in that run, "
            f"{now_arrived}/{len(to_fetch)} in all, {len(temporary)} temporary file(s)")

    check_install_state()
    say("last run: the update goes to its end")
    mark = server.mark()
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    press_update(launcher, game, tree, server, mark)
    wait_for_record(game, final_record, 90, "the update to end")
    quit_with_status_zero(launcher)

    check_files_equal_server(game, tree, records)
    check_same_files(game, tree)
    say(f"{caught_in_write} kills landed while maj.conf was being written; arrived files not yet on "
        f"record were seen {arrived_unrecorded_seen} times at restarts")
    leftovers = game.record_leftovers()
    if leftovers:
        say(f"NOTE: temporary files of interrupted maj.conf rewrites remain: {leftovers}")


def kill_at_random_point(server, mark, launcher, files, rng):
    """Kills the launcher once this run has fetched `files` more files, at a random moment of the
    next transfer or soon after."""
    def fetched():
        check(not launcher.exited(), "the launcher ended during the update")
        return len(game_file_requests(server, mark)) >= files
    wait_until(fetched, 60, f"{files} files to arrive")
    time.sleep(rng.uniform(0, 0.15))
    launcher.kill()


def kill_at_record_write(game, launcher, timeout=30):
    """Kills the launcher while it rewrites maj.conf if it is caught at it (the temporary file
    is there), else right after the rewrite. Returns whether it was caught in the middle."""
    record = game.file("maj.conf")

    def identity():
        status = record.stat()
        return status.st_ino, status.st_mtime_ns, status.st_size
    before = identity()
    leftovers = set(game.record_leftovers())
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if set(game.record_leftovers()) - leftovers:
            launcher.kill()
            return True
        if identity() != before:
            launcher.kill()
            return False
    raise Failure(f"maj.conf was not rewritten within {timeout} s of the update's start")


# --- HTTPS -------------------------------------------------------------------------------------


def scenario_https(session):
    settings = session.settings
    tls = session.work_dir / "tls"
    tls.mkdir()
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", tls / "key.pem", "-out", tls / "cert.pem"])
    tree = session.server_tree()
    write_first_release(tree)
    records = tree.publish()
    server = session.nginx(tree.root, port=settings.https_port,
                           tls_certificate=(tls / "cert.pem", tls / "key.pem"))

    say("a certificate that nobody trusts: nothing may be fetched")
    game = session.game_directory("game-untrusted")
    launcher = session.start_launcher(game, settings.https_launcher)
    launcher.launcher_window()
    # After its TLS handshake the client looks at the certificate, refuses it and hangs up.
    wait_until(lambda: "closed connection while waiting for request" in server.error_log(), 30,
               "the launcher to hang up on the untrusted server")
    for _ in range(4):
        launcher.click(UPDATE_BUTTON)
        time.sleep(0.4)
    check(game.read("maj.txt") == b"", f"the local manifest holds {game.read('maj.txt')!r}")
    check(game.read("maj.conf") is None, "maj.conf was written")
    check(game.game_files() == set(), f"game files were written: {sorted(game.game_files())}")
    check(server.requests() == [], f"the untrusted server served requests: {server.requests()}")
    quit_with_status_zero(launcher)

    say("the same certificate, trusted: the update succeeds")
    game = session.game_directory("game-trusted")
    launcher = session.start_launcher(game, settings.https_launcher, wrapper=trusting(tls / "cert.pem", session))
    launcher.launcher_window()
    press_update(launcher, game, tree, server, 0)
    expected = format_install_record((r.name, r.version) for r in records)
    wait_for_record(game, expected, 60, "maj.conf to record every file")
    check_files_equal_server(game, tree, records)
    quit_with_status_zero(launcher)
    # The web view has a trust store of its own, which the test leaves alone: no news page.
    check_requests(server, 0, [MANIFEST_REQUEST] + [game_file_request(r.name) for r in records], news=False)


def trusting(certificate, session):
    """A command prefix that runs a program with `certificate` in the system's trust store, in a
    private mount namespace: the machine's own store is left as it is. Qt's OpenSSL backend reads
    the store's directory itself (it ignores SSL_CERT_FILE and SSL_CERT_DIR)."""
    system_store = Path("/etc/ssl/certs")
    check(system_store.is_dir(), f"{system_store} is missing (Debian's ca-certificates package)")
    store = session.work_dir / "trust-store"
    store.mkdir()
    (store / "e2e-server.pem").write_bytes(certificate.read_bytes())
    run(["openssl", "rehash", store])
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace[1:1] = ["--user", "--map-root-user"]
    probe = subprocess.run([*namespace, "true"], capture_output=True, text=True)
    check(probe.returncode == 0, f"cannot make a private mount namespace for the trusted run: {probe.stderr}")
    return [*namespace, "sh", "-c", 'mount --bind "$0" /etc/ssl/certs && exec "$@"', str(store)]


SCENARIOS = {
    "first_install": scenario_first_install,
    "update": scenario_update,
    "missing_game_file": scenario_missing_game_file,
    "options": scenario_options,
    "missing_configuration": scenario_missing_configuration,
    "shaped_window": scenario_shaped_window,
    "killed_mid_update": scenario_killed_mid_update,
    "https": scenario_https,
}

if __name__ == "__main__":
    main(SCENARIOS)
