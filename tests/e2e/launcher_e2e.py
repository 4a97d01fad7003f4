#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""End-to-end scenarios of the launcher: the real executable under Xvfb, clicked where a user
would click, against nginx serving a tree that publish-update built, in a game directory laid
out by `cmake --install`. What the launcher shows cannot be read from outside, so every check
looks at what a user's machine keeps: files on disk, nginx's access log, windows and the exit
status.

    launcher_e2e.py <scenario> --build-dir ... (see --help; CTest passes everything)
"""

import contextlib
import hashlib
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree

from e2e_harness import (CHECKSUM_URL_PATH, MANIFEST_URL_PATH, NEWS_URL_PATH, OPTIONS_BUTTON, PLAY_BUTTON,
                         QUIT_BUTTON, SAVE_BUTTON, SIGNATURE_URL_PATH, UPDATE_BUTTON, Failure, check,
                         check_files_equal_server, format_install_record, local_name, main, parse_install_record,
                         request_target, run, say, wait_until)

MANIFEST_REQUEST = (f"GET {MANIFEST_URL_PATH} HTTP/1.1", 200)
NEWS_REQUEST = (f"GET {NEWS_URL_PATH} HTTP/1.1", 200)
CHECKSUM_REQUEST = (f"GET {CHECKSUM_URL_PATH} HTTP/1.1", 200)
SIGNATURE_REQUEST = (f"GET {SIGNATURE_URL_PATH} HTTP/1.1", 200)
# The first keys document, which a server that publishes none answers with a 404.
NO_KEYS_REQUEST = ("GET /Fichiers_jeu/cles/1.txt HTTP/1.1", 404)
# What the update check asks for after the manifest: the checksum file, and when the game holds
# the update key its signature and the next keys document (all at once, so nginx may log them in
# any order).
UNSIGNED_CHECK = [CHECKSUM_REQUEST]
SIGNED_CHECK = [CHECKSUM_REQUEST, SIGNATURE_REQUEST, NO_KEYS_REQUEST]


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
    written or replaced, or a game file was requested. What the update check itself writes (the
    manifest, the accepted checksum file) does not count: under load it may land after a click
    that came too early and did nothing."""
    check_files = ("maj.txt", "maj.sha256")
    states_before = game.file_states(check_files)
    return lambda: game_file_requests(server, mark) or game.file_states(check_files) != states_before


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


def check_requests(server, mark, game_files, checks=UNSIGNED_CHECK, news=True, may_follow=()):
    """The requests since `mark`: the manifest, then the update check's `checks` in any order, then
    each of `game_files` once in any order (several are requested at once and nginx logs each as it
    ends), and the news page once anywhere. `may_follow` are files that may have been fetched ahead
    of a failed one, each at most once."""
    requests = server.requests_since(mark)
    news_requests = [r for r in requests if r[0] == NEWS_REQUEST[0]]
    others = [r for r in requests if r[0] != NEWS_REQUEST[0]]
    check(news_requests == ([NEWS_REQUEST] if news else []),
          f"the news page was requested as {news_requests}, expected {'once' if news else 'never'}")
    head, update_check, fetched = others[:1], others[1:1 + len(checks)], others[1 + len(checks):]
    ahead = [r for r in fetched if r in may_follow]
    described = ("\n  served:   " + "\n            ".join(map(str, others))
                 + "\n  expected: " + "\n            ".join(map(str, [MANIFEST_REQUEST, *checks, *game_files]))
                 + "".join(f"\n            and perhaps {r}" for r in may_follow))
    check(head == [MANIFEST_REQUEST] and sorted(update_check) == sorted(checks)
          and sorted(r for r in fetched if r not in may_follow) == sorted(game_files)
          and len(set(ahead)) == len(ahead), "nginx served other requests than expected:" + described)


def check_same_files(game, tree):
    """The game directory holds the server's game files and nothing else (no temporary file)."""
    check(game.game_files() == tree.file_names(),
          f"the game files differ from the server's: {sorted(game.game_files() ^ tree.file_names())}")


def quit_with_status_zero(launcher):
    status = launcher.quit()
    check(status == 0, f"the launcher ended with status {status} after « Quitter »")


def first_install(session, tree, server, game, checks=UNSIGNED_CHECK):
    """A first run that installs everything `tree` publishes, then « Quitter »."""
    mark = server.mark()
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    if launcher.accessibility:
        launcher.wait_for_button(UPDATE_BUTTON, "Télécharger et installer", enabled=True)
    press_update(launcher, game, tree, server, mark)
    expected = format_install_record((r.name, r.version) for r in tree.records)
    wait_for_record(game, expected, 60, "maj.conf to record every file")
    check_files_equal_server(game, tree, tree.records)
    check_same_files(game, tree)
    wait_for_news(server, mark)
    quit_with_status_zero(launcher)
    check_requests(server, mark, [game_file_request(r.name) for r in tree.records], checks)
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
    check_requests(server, mark, fetched)


def missing_game_file(session, missing, other):
    """Two files change and `missing` is not on the server: the update stops on it with the
    "Mise à jour impossible." box, wherever it stands in the manifest. A file before it is put in
    place and recorded; a file after it may have been fetched ahead, but is thrown away."""
    tree = session.server_tree()
    write_first_release(tree)
    first_records = tree.publish()
    game = session.game_directory()
    game.lay_out_release(tree)
    installed_files = game.game_files()

    old_missing, old_other = game.read(local_name(missing)), game.read(local_name(other))
    tree.write(local_name(missing), b"nouvelle version\n")
    tree.write(local_name(other), b"nouveau texte\n")
    records = tree.publish()
    order = [r.name for r in records]
    check(order[-1] == missing or order.index(missing) < order.index(other),
          "the missing file must be the last of the manifest or come before the other changed file")
    other_first = order.index(other) < order.index(missing)
    tree.remove(local_name(missing))
    versions = {r.name: r.version for r in (records if other_first else first_records)}
    versions[missing] = {r.name: r.version for r in first_records}[missing]
    expected_record = format_install_record((r.name, versions[r.name]) for r in first_records)

    server = session.nginx(tree.root)
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    press_update(launcher, game, tree, server, 0)
    box = launcher.window_named("Erreur")
    say("the message box « Erreur » is shown")

    def check_disk():
        check(game.read(local_name(missing)) == old_missing, "the installed copy of the missing file changed")
        if other_first:
            check(game.read(local_name(other)) == tree.content(other), "the file before the failed one was not installed")
        else:
            check(game.read(local_name(other)) == old_other, "the file after the failed one changed")
        check(game.game_files() == installed_files,
              f"files came or went in the game directory: {sorted(game.game_files() ^ installed_files)}")
        check(game.install_record() == expected_record,
              f"maj.conf holds {game.install_record()!r}, expected {expected_record!r}")
    check_disk()

    launcher.desktop.press_key_in(box, "Return")
    wait_until(lambda: box.id not in [w.id for w in launcher.desktop.windows_of(launcher.pid)], 10,
               "the message box to close")
    wait_for_news(server, 0)
    quit_with_status_zero(launcher)
    fetched = [game_file_request(missing, 404)] + ([game_file_request(other)] if other_first else [])
    check_requests(server, 0, fetched, may_follow=[] if other_first else [game_file_request(other)])
    check_disk()


def scenario_missing_game_file(session):
    missing_game_file(session, missing=b"Data/Maps/carte.map", other=b"LISEZMOI.txt")


def scenario_missing_last_game_file(session):
    missing_game_file(session, missing=b"version.txt", other=b"LISEZMOI.txt")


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
    launcher.click_until(OPTIONS_BUTTON, launcher.dialogs, 30, "the options dialog")
    dialog = launcher.dialogs()[0]
    say(f"options dialog at ({dialog.x}, {dialog.y})")
    check(settings_file.read_bytes() == hand_written, "opening the options dialog changed configuration.conf")

    def saved():
        return settings_file.read_bytes() != hand_written
    launcher.click_until(SAVE_BUTTON, saved, 30, "« Sauvegarder et quitter » to save", window=dialog)
    check(settings_file.read_bytes() == expected,
          f"configuration.conf after saving:\n{settings_file.read_bytes().decode()}\nexpected:\n{expected.decode()}")
    wait_until(lambda: not launcher.dialogs(), 10, "the options dialog to close")
    wait_for_news(server, 0)
    quit_with_status_zero(launcher)
    check(settings_file.read_bytes() == expected, "configuration.conf changed at the end of the run")
    check_requests(server, 0, [])


def scenario_missing_configuration(session):
    game = session.game_directory()
    game.file("configuration.conf").unlink()
    launcher = session.start_launcher(game)
    box = launcher.window_named("Erreur")
    say("the message box « Erreur » is shown")
    windows = launcher.desktop.windows_of(launcher.pid, visible_only=False)
    check(all((w.width, w.height) != session.layout.window_size for w in windows),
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
    for x, y in map(launcher.layout.place, [UPDATE_BUTTON, OPTIONS_BUTTON, (250, 100)]):
        under = desktop.window_under(window.x + x, window.y + y)
        check(under == window.id, f"window point ({x}, {y}) is opaque but lies over window {under:#x}")
    shape = run(["xwininfo", "-shape", "-id", str(window.id)], env=desktop.environment)
    check("Window shape extents:" in shape and "500x600+0+0" not in shape.split("Window shape extents:")[1],
          f"the window has no bounding shape of its own:\n{shape}")
    quit_with_status_zero(launcher)


# A news page whose script does nothing but raise alerts, as fast as the web view lets it.
ALERT_LOOP_PAGE = (
    b'<!DOCTYPE html>\n<html lang="fr"><head><meta charset="utf-8">'
    b'<link rel="icon" href="data:,"><title>Nouvelles</title></head>\n'
    b"<body><p>Nouvelles du jeu.</p><script>for (;;) alert('Nouvelles');</script></body></html>\n"
)


def scenario_news_alerts(session):
    """A news page that raises alerts without end: no box shows, and one press of « Quitter »
    ends the launcher at once."""
    tree = session.server_tree()
    write_first_release(tree)
    tree.publish()
    (tree.root / "pages" / "news.php").write_bytes(ALERT_LOOP_PAGE)
    server = session.nginx(tree.root)
    game = session.game_directory()
    launcher = session.start_launcher(game)
    window = launcher.launcher_window()
    wait_for_news(server, 0)

    def other_windows():
        return [w for w in launcher.desktop.windows_of(launcher.pid) if w.id != window.id]
    # The page's script runs from now on; a box would show within this time.
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        check(not other_windows(), f"the news page put a window in front of the launcher: {other_windows()}")
        time.sleep(0.2)

    pressed = time.monotonic()
    launcher.click(QUIT_BUTTON)
    status = launcher.wait_exit(timeout=10)
    say(f"the launcher ended {time.monotonic() - pressed:.2f} s after one press of « Quitter »")
    check(status == 0, f"the launcher ended with status {status} after « Quitter »")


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
        # Spread over what is left, so that every round finds work to interrupt.
        share = 2 * (len(to_fetch) - arrived) // (KILLS - round_number + 2)
        if mode == "at a record write":
            # Paced rewrites may be seconds apart while the disk is busy: a round that waits for
            # one takes no more than its share of the files either.
            caught_in_write += kill_at_record_write(game, launcher, server, mark, max(1, share))
        else:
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


def kill_at_record_write(game, launcher, server, mark, most_files, timeout=30):
    """Kills the launcher while it rewrites maj.conf if it is caught at it (the temporary file
    is there), else right after the rewrite, or once this run has fetched `most_files` files,
    whichever comes first. Returns whether it was caught in the middle of a rewrite."""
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
        if identity() != before or len(game_file_requests(server, mark)) >= most_files:
            launcher.kill()
            return False
    raise Failure(f"maj.conf was not rewritten within {timeout} s of the update's start")


def game_file_transfers(server, mark, name):
    """(status, body bytes sent) of each request for game file `name` since `mark`."""
    target = f"GET {request_target(name)} HTTP/1.1"
    lines = server.access_log.read_text(encoding="latin-1").splitlines()[mark:]
    return [(int(m.group(2)), int(m.group(3))) for m in (re.fullmatch(r'\S+ "(.*)" (\d{3}) (\d+)', line) for line in lines)
            if m and m.group(1) == target]


def nginx_processes(server):
    """The pids of the nginx master of `server` and of its workers."""
    master = int((server.run_dir / "nginx.pid").read_text())
    pids = [master]
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == master:
            pids.append(int(stat.parent.name))
    return pids


@contextlib.contextmanager
def stopped(pids):
    """The processes `pids` stopped (SIGSTOP) for the length of the block."""
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)


def kill_during_download(session, game, tree, server, name, least):
    """Starts the launcher, presses the update button and kills it once at least `least` bytes of
    `name` have arrived and the note that lets them be continued is written. Returns how many bytes
    the killed run left."""
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    mark = server.mark()
    press_update(launcher, game, tree, server, mark)
    directory = game.file(local_name(name)).parent

    def partly_arrived():
        check(not launcher.exited(), "the launcher ended during the update")
        parts = list(directory.glob(".maj-*.part"))
        notes = list(directory.glob(".maj-*.resume"))
        return len(parts) == 1 and notes and parts[0].stat().st_size >= least
    wait_until(partly_arrived, 60, f"{least} bytes of {name} and their note")
    # nginx held still across the kill, as a loaded machine may hold it: it sees the connection
    # closed, and logs the request, only once it runs again.
    with stopped(nginx_processes(server)):
        launcher.kill()
    # nginx logs a request when it ends, and it sees the killed run's connection closed only when
    # it next writes to it: under load that line may come after the next run's mark, where it
    # reads as that run's download having started (update_started), so an early click that did
    # nothing is not repeated and the update never starts. Wait for it here.
    wait_until(lambda: game_file_transfers(server, mark, name), 30, f"nginx to log the killed run's request for {name}")
    [part] = directory.glob(".maj-*.part")
    note = part.with_suffix(".resume").read_bytes().split(b"\n")
    check(note[0] == name and len(note) == 5, f"the note beside {part.name} reads {note}")
    return part.stat().st_size


def scenario_resumed_after_kill(session):
    """A killed launcher continues a large file at its next start: nginx sends only the rest (206),
    and the installed file is whole. When the file changed on the server in between, the new file
    comes whole (200)."""
    rng = random.Random(11)
    size = 16 << 20
    name = b"Data/Archives/grand.pak"
    tree = session.server_tree()
    write_first_release(tree)
    tree.write(local_name(name), rng.randbytes(size))
    tree.publish()
    game = session.game_directory()
    # Slow enough to be caught halfway: 16 MiB take 8 s.
    server = session.nginx(tree.root, server_directives="    location /Fichiers_jeu/Vellamoria/ { limit_rate 2m; }")

    kept = kill_during_download(session, game, tree, server, name, size // 4)
    check(kept < size, f"the whole of {name} arrived before the kill")
    say(f"killed with {kept} of {size} bytes of {name} on disk")
    mark = server.mark()
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    # No game file is asked for before the click: a line here is the killed run's, logged late.
    check(not game_file_requests(server, mark),
          f"game-file requests logged before the click: {game_file_requests(server, mark)}")
    press_update(launcher, game, tree, server, mark)
    wait_for_record(game, format_install_record((r.name, r.version) for r in tree.records), 60, "the update to end")
    quit_with_status_zero(launcher)
    transfers = game_file_transfers(server, mark, name)
    check(transfers == [(206, size - kept)], f"{name} was sent as {transfers}, expected once the {size - kept} "
                                             "bytes the killed run had not received (206)")
    check_files_equal_server(game, tree, tree.records)
    check_same_files(game, tree)

    say("the same, with the file changed on the server after the kill")
    tree.write(local_name(name), rng.randbytes(size))
    tree.publish()
    kept = kill_during_download(session, game, tree, server, name, size // 4)
    tree.write(local_name(name), rng.randbytes(size))
    records = tree.publish()
    mark = server.mark()
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    press_update(launcher, game, tree, server, mark)
    wait_for_record(game, format_install_record((r.name, r.version) for r in records), 60, "the update to end")
    quit_with_status_zero(launcher)
    transfers = game_file_transfers(server, mark, name)
    check(transfers == [(200, size)], f"{name} was sent as {transfers}, expected whole once (200): the "
                                      f"{kept} bytes kept were of another version")
    check_files_equal_server(game, tree, records)
    check_same_files(game, tree)


# --- HTTPS -------------------------------------------------------------------------------------


def scenario_https(session):
    tls = session.work_dir / "tls"
    tls.mkdir()
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", tls / "key.pem", "-out", tls / "cert.pem"])
    tree = session.server_tree()
    write_first_release(tree)
    records = tree.publish()
    server = session.nginx(tree.root, tls_certificate=(tls / "cert.pem", tls / "key.pem"))

    say("a certificate that nobody trusts: nothing may be fetched")
    game = session.game_directory("game-untrusted")
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    # OpenSSL refuses the certificate during the handshake with an "unknown CA" alert (the web
    # view's own alert is "certificate unknown").
    wait_until(lambda: "alert unknown ca" in server.error_log(), 30,
               "the launcher to refuse the untrusted server's certificate")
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
    launcher = session.start_launcher(game, wrapper=trusting(tls / "cert.pem", session))
    launcher.launcher_window()
    press_update(launcher, game, tree, server, 0)
    expected = format_install_record((r.name, r.version) for r in records)
    wait_for_record(game, expected, 60, "maj.conf to record every file")
    check_files_equal_server(game, tree, records)
    quit_with_status_zero(launcher)
    # The news page is fetched like the update files, with the same trust store.
    check_requests(server, 0, [game_file_request(r.name) for r in records])


def trusting(certificate, session):
    """A command prefix that runs a program with `certificate` in the system's trust store, in a
    private mount namespace: the machine's own store is left as it is. The store is both a
    directory of hashed names and the bundle ca-certificates.crt in it, which libcurl reads by
    default; the test certificate goes into both."""
    system_store = Path("/etc/ssl/certs")
    system_bundle = system_store / "ca-certificates.crt"
    check(system_bundle.is_file(), f"{system_bundle} is missing (Debian's ca-certificates package)")
    store = session.work_dir / "trust-store"
    store.mkdir()
    (store / "e2e-server.pem").write_bytes(certificate.read_bytes())
    run(["openssl", "rehash", store])
    (store / "ca-certificates.crt").write_bytes(system_bundle.read_bytes() + certificate.read_bytes())
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace[1:1] = ["--user", "--map-root-user"]
    probe = subprocess.run([*namespace, "true"], capture_output=True, text=True)
    check(probe.returncode == 0, f"cannot make a private mount namespace for the trusted run: {probe.stderr}")
    return [*namespace, "sh", "-c", 'mount --bind "$0" /etc/ssl/certs && exec "$@"', str(store)]


# --- signed updates ----------------------------------------------------------------------------


def signed_game(session, key):
    """A game directory that holds the update key, as `cmake --install` lays it out from a build
    configured with CLE_PUBLIQUE_MAJ."""
    game = session.game_directory()
    shutil.copyfile(key.public, game.file("maj.pub"))
    return game


def forged(data):
    """The same number of bytes with one changed: only the hash can tell."""
    changed = bytearray(data)
    changed[len(changed) // 2] ^= 0xFF
    return bytes(changed)


def wait_for_text(launcher, text, timeout=30):
    """Waits until a widget of the launcher (a message box's label, say) reads `text`."""
    wait_until(lambda: any(w.name == text for w in launcher.widgets()), timeout, f"a widget that reads {text!r}",
               interval=0.2)


def close_message_box(launcher, box):
    launcher.desktop.press_key_in(box, "Return")
    wait_until(lambda: box.id not in [w.id for w in launcher.desktop.windows_of(launcher.pid)], 10,
               "the message box to close")


def scenario_signed_update(session):
    key = session.signing_key()
    tree = session.server_tree()
    write_first_release(tree)
    first_records = tree.publish()
    tree.sign(key)
    first_release = {path: path.read_bytes() for path in (tree.manifest_file, tree.checksum_file, tree.signature_file)}
    server = session.nginx(tree.root)
    session.enable_accessibility()
    game = signed_game(session, key)

    say("first run: a signed first install")
    first_install(session, tree, server, game, SIGNED_CHECK)
    check(game.read("maj.sha256") == tree.checksum_file.read_bytes(),
          "the game directory does not hold the accepted checksum file")

    say("second run: a signed release, one file of which is then changed on the server")
    before, tampered, after = b"Data/Maps/carte.map", b"Data/Textures/herbe.tex", b"version.txt"
    tree.write(local_name(before), b"~~~~PP~~~~~~=~~~\n" * 40)
    tree.write(local_name(tampered), bytes(range(255, -1, -1)) * 1300)
    tree.write(local_name(after), b"1.4.2\n")
    second_records = tree.publish()
    tree.sign(key)
    order = [r.name for r in second_records]
    check(order.index(before) < order.index(tampered) < order.index(after), "unexpected manifest order")
    genuine = tree.content(tampered)
    tree.write(local_name(tampered), forged(genuine))
    second_versions = {r.name: r.version for r in second_records}
    first_versions = {r.name: r.version for r in first_records}
    kept = {name: game.read(local_name(name)) for name in (tampered, after)}
    files_before = game.game_files()

    mark = server.mark()
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    launcher.wait_for_button(UPDATE_BUTTON, "Mise à jour disponible.", enabled=True)
    press_update(launcher, game, tree, server, mark)
    box = launcher.window_named("Erreur")
    wait_for_text(launcher, "Mise à jour impossible.")
    say("the message box « Mise à jour impossible. » is shown")
    # The file before the forged one is in place and recorded; the forged one and the one after it
    # (perhaps fetched ahead) are not.
    expected_record = format_install_record(
        (r.name, second_versions[r.name] if r.name == before else first_versions[r.name]) for r in first_records)

    def check_disk():
        check(game.read(local_name(before)) == tree.content(before), "the file before the forged one was not installed")
        for name, data in kept.items():
            check(game.read(local_name(name)) == data, f"{local_name(name)} changed")
        check(game.game_files() == files_before,
              f"files came or went in the game directory: {sorted(game.game_files() ^ files_before)}")
        check(game.install_record() == expected_record,
              f"maj.conf holds {game.install_record()!r}, expected {expected_record!r}")
        check(game.read("maj.sha256") == tree.checksum_file.read_bytes(),
              "the game directory does not hold the checksum file accepted at the check")
    check_disk()
    close_message_box(launcher, box)
    wait_for_news(server, mark)
    quit_with_status_zero(launcher)
    check_disk()
    check_requests(server, mark, [game_file_request(before), game_file_request(tampered)], SIGNED_CHECK,
                   may_follow=[game_file_request(after)])
    told = [line for line in launcher.stderr().decode(errors="replace").splitlines() if local_name(tampered) in line]
    say(f"the launcher said: {told}")

    say("the server is mended and publishes a new file; refused variants of it come first")
    tree.write(local_name(tampered), genuine)
    added = b"Data/Quetes/marais.lua"
    tree.write(local_name(added), b"quete('Les Marais de Brumeval')\n")
    third_records = tree.publish()
    tree.sign(key)
    third_release = {path: path.read_bytes() for path in (tree.manifest_file, tree.checksum_file, tree.signature_file)}
    second_release = {tree.checksum_file: game.read("maj.sha256")}
    intruder = session.signing_key("intruder")

    def signed_by_intruder():
        intruder.sign(tree.checksum_file)

    def without_signature():
        tree.signature_file.unlink()

    def expired():
        text = re.sub(rb"(?m)^expire .*$", b"expire 2020-01-01T00:00:00Z", third_release[tree.checksum_file])
        check(text != third_release[tree.checksum_file], "publish-update wrote no expiry")
        tree.checksum_file.write_bytes(text)
        key.sign(tree.checksum_file)

    def first_release_again():
        for path, data in first_release.items():
            path.write_bytes(data)

    def older_checksums_for_new_manifest():
        # A genuine, signed checksum file of the last release beside the new manifest.
        tree.checksum_file.write_bytes(second_release[tree.checksum_file])
        key.sign(tree.checksum_file)

    signature_missing = (f"GET {SIGNATURE_URL_PATH} HTTP/1.1", 404)
    refusals = [
        ("signed with another key", signed_by_intruder, "signature invalide", SIGNED_CHECK),
        ("no signature", without_signature, "signature absente",
         [CHECKSUM_REQUEST, signature_missing, NO_KEYS_REQUEST]),
        ("signed, but expired", expired, "signature expirée", SIGNED_CHECK),
        ("the first release again", first_release_again, "version plus ancienne", SIGNED_CHECK),
        # A checksum file made for another manifest may be a publication caught half-way: the
        # manifest and its checksum files are asked for once more before the refusal.
        ("the last checksum file beside the new manifest", older_checksums_for_new_manifest,
         "liste des fichiers altérée", SIGNED_CHECK + [MANIFEST_REQUEST] + SIGNED_CHECK),
    ]
    for what, change, reason, checks in refusals:
        for path, data in third_release.items():
            path.write_bytes(data)
        change()
        say(f"refused at the check: {what}")
        states = game.file_states()
        mark = server.mark()
        launcher = session.start_launcher(game)
        launcher.launcher_window()
        launcher.wait_for_button(UPDATE_BUTTON, f"Mise à jour refusée : {reason}.", enabled=False)
        play = launcher.button_at(PLAY_BUTTON)
        check(play is not None and play.enabled, f"« Jouer » is not usable after a refused check: {play}")
        for _ in range(3):
            launcher.click(UPDATE_BUTTON)
            time.sleep(0.3)
        wait_for_news(server, mark)
        quit_with_status_zero(launcher)
        check(game.file_states() == states, "files of the game directory were written after a refused check")
        check(b"update refused: " in launcher.stderr(), f"no reason on standard error: {launcher.stderr()[-400:]!r}")
        check_requests(server, mark, [], checks)

    say("last run: the mended release installs")
    for path, data in third_release.items():
        path.write_bytes(data)
    third_versions = {r.name: r.version for r in third_records}
    mark = server.mark()
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    launcher.wait_for_button(UPDATE_BUTTON, "Mise à jour disponible.", enabled=True)
    press_update(launcher, game, tree, server, mark)
    expected = format_install_record([(r.name, third_versions[r.name]) for r in first_records]
                                     + [(added, third_versions[added])])
    wait_for_record(game, expected, 60, "maj.conf to record the update")
    check_files_equal_server(game, tree, third_records)
    check_same_files(game, tree)
    check(game.read("maj.sha256") == third_release[tree.checksum_file], "the new checksum file was not stored")
    wait_for_news(server, mark)
    quit_with_status_zero(launcher)
    check_requests(server, mark, [game_file_request(name) for name in (tampered, after, added)], SIGNED_CHECK)


# --- keys documents ----------------------------------------------------------------------------


def keys_requests(documents, next_absent):
    """What the walk asks for: each document and its signature, then the next one, absent."""
    requests = []
    for number in documents:
        requests += [(f"GET /Fichiers_jeu/cles/{number}.txt HTTP/1.1", 200),
                     (f"GET /Fichiers_jeu/cles/{number}.txt.minisig HTTP/1.1", 200)]
    return requests + [(f"GET /Fichiers_jeu/cles/{next_absent}.txt HTTP/1.1", 404)]


def scenario_keys_rotation(session):
    """The real window through a release key's rotation and its revocation: the root of maj.pub
    signs keys documents that publish-update writes, release keys sign the releases."""
    root = session.signing_key("root")
    release_keys = [session.signing_key("release-1"), session.signing_key("release-2")]
    tree = session.server_tree()

    def keys_document(*keys):
        arguments = [session.settings.publish, "cles", "--racine", root.public]
        for key in keys:
            arguments += ["--cle", key.public]
        run([*arguments, tree.root])
        number = len(list((tree.root / "Fichiers_jeu" / "cles").glob("*.txt")))
        root.sign(tree.root / "Fichiers_jeu" / "cles" / f"{number}.txt")
        return (tree.root / "Fichiers_jeu" / "cles" / f"{number}.txt").read_bytes()

    write_first_release(tree)
    first = keys_document(release_keys[0])
    tree.publish()
    tree.sign(release_keys[0])
    server = session.nginx(tree.root)
    session.enable_accessibility()
    game = signed_game(session, root)
    changed = b"version.txt"

    say("first run: document 1 names release key 1, which signed the release")
    first_install(session, tree, server, game, SIGNED_CHECK[:2] + keys_requests([1], 2))
    check(game.read("maj.cles") == first, "maj.cles is not document 1")

    def start_and_check(button_text):
        launcher = session.start_launcher(game)
        launcher.launcher_window()
        launcher.wait_for_button(UPDATE_BUTTON, button_text, enabled=button_text == "Mise à jour disponible.")
        play = launcher.button_at(PLAY_BUTTON)
        check(play is not None and play.enabled, f"« Jouer » is not usable: {play}")
        return launcher

    def install_update(records, walk):
        """A start that offers the update of `changed`, which the update button installs."""
        mark = server.mark()
        launcher = start_and_check("Mise à jour disponible.")
        press_update(launcher, game, tree, server, mark)
        expected = format_install_record((r.name, r.version) for r in records)
        wait_for_record(game, expected, 60, "maj.conf to record the update")
        wait_for_news(server, mark)
        quit_with_status_zero(launcher)
        check_requests(server, mark, [game_file_request(changed)], SIGNED_CHECK[:2] + walk)

    say("rotation: document 2 names both release keys; release key 2 signs the next release")
    overlap = keys_document(*release_keys)
    tree.write(local_name(changed), b"1.4.2\n")
    records = tree.publish()
    tree.sign(release_keys[1])
    install_update(records, keys_requests([2], 3))
    check(game.read("maj.cles") == overlap, "maj.cles is not document 2")

    say("revocation: document 3 leaves release key 1 out; a release that key 1 signs is refused")
    revoked = keys_document(release_keys[1])
    tree.write(local_name(changed), b"1.4.3\n")
    records = tree.publish()
    tree.sign(release_keys[0])
    # The walk keeps document 3; nothing else may change.
    states = game.file_states(ignored=("maj.txt", "maj.cles"))
    mark = server.mark()
    launcher = start_and_check("Mise à jour refusée : signature invalide.")
    wait_for_news(server, mark)
    quit_with_status_zero(launcher)
    check(b"update refused: " in launcher.stderr(), f"no reason on standard error: {launcher.stderr()[-400:]!r}")
    check_requests(server, mark, [], SIGNED_CHECK[:2] + keys_requests([3], 4))
    check(game.file_states(ignored=("maj.txt", "maj.cles")) == states,
          "files of the game directory were written after a refused check")
    check(game.read("maj.cles") == revoked, "the revocation was not kept")

    say("the same release signed by release key 2 installs")
    tree.sign(release_keys[1])
    install_update(records, keys_requests([], 4))


def scenario_verify_repair(session):
    key = session.signing_key()
    tree = session.server_tree()
    write_first_release(tree)
    records = tree.publish()
    tree.sign(key)
    server = session.nginx(tree.root)
    game = signed_game(session, key)
    tool = game.file("update-game")
    check(tool.is_file(), "cmake --install laid out no update-game beside the launcher")
    first_install(session, tree, server, game, SIGNED_CHECK)
    record = game.install_record()

    def update_game(command):
        result = subprocess.run([tool, "--dir", game.path, "--server", server.url,
                                 command], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        output = (result.stdout + result.stderr).decode("utf-8", errors="replace")
        say(f"update-game {command}: exit {result.returncode}\n    " + "\n    ".join(output.splitlines()))
        return result.returncode, output

    damaged, deleted = b"Data/Textures/herbe.tex", b"Data/Objets/\xe9p\xe9e.def"
    game.file(local_name(damaged)).write_bytes(forged(tree.content(damaged)))
    game.file(local_name(deleted)).unlink()

    status, output = update_game("verify")
    check(status == 4, f"verify ended with status {status}, expected 4 (files damaged)")
    listed = {r.name for r in records if local_name(r.name) in output}
    check(listed == {damaged, deleted}, f"verify named {sorted(listed)}, expected the damaged and the deleted file")

    mark = server.mark()
    status, output = update_game("repair")
    check(status == 0, f"repair ended with status {status}")
    check_requests(server, mark, [game_file_request(damaged), game_file_request(deleted)], SIGNED_CHECK, news=False)

    status, output = update_game("verify")
    check(status == 0, f"verify after the repair ended with status {status}")
    check_files_equal_server(game, tree, records)
    check_same_files(game, tree)
    check(game.install_record() == record, f"maj.conf changed: {game.install_record()!r}")
    check(game.read("maj.sha256") == tree.checksum_file.read_bytes(), "the stored checksum file changed")


def release_with_pack(session, older, game=None):
    """The first release with a pack of the bytes `older`, published and laid out in `game` (a new
    game directory when none is given)."""
    tree = session.server_tree()
    write_first_release(tree)
    pack = b"Data/Packs/monde.pak"
    tree.write(local_name(pack), older)
    tree.publish()
    game = game or session.game_directory()
    game.lay_out_release(tree)
    return tree, pack, older, game


def update_pack(session, game, tree, server, records, timeout):
    """The window started on `game` and its update button pressed, until every file of `records`
    is on record and in place as `tree` holds it; the launcher, still running."""
    launcher = session.start_launcher(game)
    launcher.launcher_window()
    press_update(launcher, game, tree, server, 0)
    wait_for_record(game, format_install_record((r.name, r.version) for r in records), timeout,
                    "maj.conf to record the new pack")
    check_files_equal_server(game, tree, records)
    return launcher


def scenario_chunked_update(session):
    """A 64 MiB pack changed by 1 MiB in its middle, published with its chunks: the window fetches
    the pack's index and the few chunks the installed copy lacks, never the pack itself, and puts
    the new pack in place byte for byte."""
    tree, pack, older, game = release_with_pack(session, random.Random(7).randbytes(64 << 20))

    newer = bytearray(older)
    middle = len(older) // 2
    newer[middle:middle + (1 << 20)] = random.Random(8).randbytes(1 << 20)
    tree.write(local_name(pack), bytes(newer))
    records = tree.publish()
    check(any((tree.root / "Fichiers_jeu" / "index").glob("*.caibx")), "publish-update wrote no index")

    server = session.nginx(tree.root)
    launcher = update_pack(session, game, tree, server, records, 60)
    quit_with_status_zero(launcher)

    entries = [re.fullmatch(r'\S+ "GET (\S+) HTTP/[\d.]+" (\d{3}) (\d+)', line)
               for line in server.access_log.read_text(encoding="latin-1").splitlines()]
    check(all(entries), "unexpected access log lines")
    served = [(m.group(1), int(m.group(2)), int(m.group(3))) for m in entries]
    check(not [s for s in served if s[0] == request_target(pack)], "the whole pack was requested")
    indexes = [s for s in served if s[0].startswith("/Fichiers_jeu/index/")]
    chunks = [s for s in served if s[0].startswith("/Fichiers_jeu/blocs/")]
    check(len(indexes) == 1 and indexes[0][1] == 200, f"the pack's index was served as {indexes}")
    check(chunks and all(s[1] == 200 for s in chunks), f"chunks were served as {chunks}")
    chunk_bytes = sum(s[2] for s in chunks)
    say(f"{len(chunks)} chunks, {chunk_bytes} bytes, and an index of {indexes[0][2]} bytes "
        f"fetched for a pack of {len(newer)} bytes")
    # The changed MiB and the chunks it straddles, at most four chunks of the largest size more.
    check(chunk_bytes <= (1 << 20) + 4 * (256 << 10), f"{chunk_bytes} bytes of chunks for 1 MiB changed")


def scenario_mirrors(session):
    """An origin and three mirrors named in the signed checksum file, each an nginx of its own: one
    lacks a fifth of the packs, one sends 1 MB/s a connection, one is killed while the window
    updates. Every file arrives byte for byte and no box is shown; the mirrors served game files,
    and only the origin the manifest, the checksum file and its signature."""
    key = session.signing_key()
    tree = session.server_tree()
    write_first_release(tree)
    rng = random.Random(19)
    packs = [f"Data/Packs/part{number:02}.pak".encode() for number in range(20)]
    for pack in packs:
        tree.write(local_name(pack), rng.randbytes(3 << 20))
    # Capped a connection, so that the killed mirror has transfers under way when it dies.
    capped = "    limit_rate 2m;"
    missing = [pack for pack in packs if pack[-5:-4] in b"05"]
    lagging = session.nginx(tree.root, server_directives=capped + "\n"
                            '    location ~ "^/Fichiers_jeu/Vellamoria/Data/Packs/part[0-9][05]\\.pak$" { return 404; }')
    throttled = session.nginx(tree.root, server_directives="    limit_rate 1m;")
    killed = session.nginx(tree.root, server_directives=capped)
    origin = session.nginx(tree.root, server_directives=capped)  # the last started: the launcher's server
    mirrors = (lagging, throttled, killed)
    records = tree.publish(*(word for mirror in mirrors for word in ("--miroir", mirror.url)))
    tree.sign(key)
    game = signed_game(session, key)

    launcher = session.start_launcher(game)
    launcher.launcher_window()
    press_update(launcher, game, tree, origin, 0)
    packs_directory = game.path / "Data" / "Packs"
    packs_size = sum(len(tree.content(pack)) for pack in packs)

    def arrived():
        with contextlib.suppress(FileNotFoundError):
            return sum(path.stat().st_size for path in packs_directory.iterdir())
        return 0
    wait_until(lambda: arrived() >= packs_size // 4, 60, "a quarter of the packs to arrive")
    os.killpg(int((killed.run_dir / "nginx.pid").read_text()), signal.SIGKILL)
    say(f"one mirror killed with {arrived()} of {packs_size} bytes of packs on disk")

    wait_for_record(game, format_install_record((r.name, r.version) for r in records), 90,
                    "maj.conf to record every file")
    check_files_equal_server(game, tree, records)
    check_same_files(game, tree)
    boxes = [launcher.desktop.window_name(w) for w in launcher.desktop.windows_of(launcher.pid)
             if w.id != launcher.window.id]
    check(not boxes, f"the launcher showed {boxes} while mirrors failed")
    quit_with_status_zero(launcher)

    update_files = {MANIFEST_REQUEST[0], CHECKSUM_REQUEST[0], SIGNATURE_REQUEST[0]}
    for mirror in mirrors:
        asked = {line for line, _ in mirror.requests()}
        check(not asked & update_files, f"the mirror {mirror.url} was asked for {sorted(asked & update_files)}")
    check(update_files <= {line for line, _ in origin.requests()}, "the origin did not serve the update check")
    served = {}
    for name, server in (("origin", origin), ("lagging", lagging), ("throttled", throttled)):
        served[name] = [line for line, status in game_file_requests(server, 0) if status == 200]
        say(f"{name}: {len(served[name])} game files served")
    check(served["lagging"], "the lagging mirror served no game file")
    check(served["origin"], "the origin served no game file")
    lagging_missing = {line for line, status in lagging.requests() if status == 404}
    check(lagging_missing <= {game_file_request(pack)[0] for pack in missing},
          f"the lagging mirror answered 404 for files it has: {sorted(lagging_missing)}")


def crafted_longer_index(index, content, older):
    """The genuine casync index `index` of `content`, its last position made 1 byte shorter and
    followed by a 1-byte position that names a genuine chunk the older copy lacks and whose first
    byte is the file's last: a file written at each position with its chunk's first size would be
    longer than signed, its first bytes right. None when no such chunk exists."""
    header, table_header, item, tail = 48, 16, 40, 40
    count = (len(index) - header - table_header - tail) // item
    items = [struct.unpack_from("<Q32s", index, header + table_header + i * item) for i in range(count)]
    older_ids = set()
    starts = [0] + [end for end, _ in items[:-1]]
    candidates = [i for i, (end, chunk_id) in enumerate(items)
                  if content[starts[i]] == content[-1] and older.find(content[starts[i]:end]) < 0]
    if not candidates:
        return None
    named = items[candidates[0]][1]
    crafted = items[:-1] + [(items[-1][0] - 1, items[-1][1]), (len(content), named)]
    body = bytearray(index[:header])
    struct.pack_into("<Q", body, 40, 4 << 20)  # a maximum that lets the longer chunk through
    body += index[header:header + table_header]
    for end, chunk_id in crafted:
        body += struct.pack("<Q32s", end, chunk_id)
    tail_marker = struct.unpack_from("<Q", index, len(index) - 8)[0]
    body += struct.pack("<QQQQQ", 0, 0, header, table_header + len(crafted) * item + tail, tail_marker)
    return bytes(body)


def scenario_hostile_mirror(session):
    """A mirror named in the signed checksum file serves, for a changed pack, an index whose last
    position is 1 byte long and names a genuine chunk, every chunk genuine, and the pack itself
    with other bytes; the origin serves no index. The window shows no box and puts the pack in
    place exactly as signed."""
    key = session.signing_key()
    tree, pack, older, game = release_with_pack(session, random.Random(23).randbytes(4 << 20),
                                                signed_game(session, key))

    mirror_root = session.work_dir / "mirror"
    mirror_root.mkdir()
    mirror = session.nginx(mirror_root)
    # The last started: the launcher's server.
    origin = session.nginx(tree.root, server_directives='    location ^~ /Fichiers_jeu/index/ { return 404; }')
    newer = bytearray(older)
    newer[len(older) // 2:len(older) // 2 + (1 << 20)] = random.Random(24).randbytes(1 << 20)
    crafted = None
    for _ in range(2):
        # The second time, a chunk to fetch starts with the pack's last byte (cuts do not move:
        # a chunk's first byte only sways the cuts of the next 48 bytes).
        tree.write(local_name(pack), bytes(newer))
        records = tree.publish("--miroir", mirror.url)
        index_path = tree.root / "Fichiers_jeu" / "index" / (hashlib.sha256(newer).hexdigest() + ".caibx")
        crafted = crafted_longer_index(index_path.read_bytes(), bytes(newer), older)
        if crafted:
            break
        header, table_header, item = 48, 16, 40
        first_end = struct.unpack_from("<Q", index_path.read_bytes(), header + table_header)[0]
        ends = [first_end]
        index = index_path.read_bytes()
        for i in range(1, (len(index) - header - table_header - 40) // item):
            ends.append(struct.unpack_from("<Q", index, header + table_header + i * item)[0])
        changed = next(start for start, end in zip([0] + ends[:-1], ends)
                       if older.find(bytes(newer[start:end])) < 0)
        newer[changed] = newer[-1]
    newer = bytes(newer)
    check(crafted is not None, "no chunk of the new pack starts with its last byte")
    tree.sign(key)
    # The mirror: the release's tree, its index for the pack crafted and the pack itself spoiled.
    shutil.rmtree(mirror_root, ignore_errors=True)
    shutil.copytree(tree.root, mirror_root, copy_function=os.link)
    mirrored_index = mirror_root / index_path.relative_to(tree.root)
    mirrored_index.unlink()
    mirrored_index.write_bytes(crafted)
    mirrored_pack = mirror_root / "Fichiers_jeu" / "Vellamoria" / local_name(pack)
    mirrored_pack.unlink()
    mirrored_pack.write_bytes(bytes(b ^ 0x5a for b in newer))

    launcher = update_pack(session, game, tree, origin, records, 90)
    boxes = [launcher.desktop.window_name(w) for w in launcher.desktop.windows_of(launcher.pid)
             if w.id != launcher.window.id]
    check(not boxes, f"the launcher showed {boxes} against a hostile mirror")
    quit_with_status_zero(launcher)
    asked = {line for line, _ in mirror.requests()}
    check(any("/Fichiers_jeu/index/" in line for line in asked), "the mirror's index was never asked for")
    say(f"the hostile mirror was asked {len(asked)} things; the pack arrived as signed")


SCENARIOS = {
    "first_install": scenario_first_install,
    "update": scenario_update,
    "missing_game_file": scenario_missing_game_file,
    "missing_last_game_file": scenario_missing_last_game_file,
    "options": scenario_options,
    "missing_configuration": scenario_missing_configuration,
    "shaped_window": scenario_shaped_window,
    "news_alerts": scenario_news_alerts,
    "killed_mid_update": scenario_killed_mid_update,
    "resumed_after_kill": scenario_resumed_after_kill,
    "https": scenario_https,
    "signed_update": scenario_signed_update,
    "keys_rotation": scenario_keys_rotation,
    "verify_repair": scenario_verify_repair,
    "chunked_update": scenario_chunked_update,
    "mirrors": scenario_mirrors,
    "hostile_mirror": scenario_hostile_mirror,
}

if __name__ == "__main__":
    main(SCENARIOS)
