#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Delta updates of one large file, side by side: `update-game apply` against `casync extract
--seed` on the same chunk store over HTTP and `zsync` with 4 KiB blocks, all three served by the
same nginx, for three edits of a file of random bytes. bench/DELTA.md says what is measured and how.

Run as root: it makes a network namespace of its own (the delay line of netbench.py changes its
firewall), runs itself inside it and removes it when it ends.

    sudo bench/delta_bench.py --build build/bench [--data DIR] [--runs 3] [--size-mib 2048]
                              [--no-edits] [--no-peers] [--no-rtt] [--no-first-install] [--profile DIR]
"""

import argparse
import contextlib
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import netbench  # noqa: E402
from netbench import Failure, check, median, run, say, settle  # noqa: E402

MIB = 1024 * 1024
NAMESPACE_VARIABLE = "DELTA_BENCH_NAMESPACE"
GAME_FILE = "pack.bin"
# The edits, each made on the previous version (the installed copy) in the file's middle or
# spread over it.
OVERWRITE_BYTES = MIB
INSERTED_BYTES = 1_000_000
SCATTERED_BLOCKS = 16
SCATTERED_BLOCK_BYTES = 64 * 1024
EDITS = {
    "overwrite": "1 MiB overwritten in the middle",
    "insert": "1,000,000 bytes inserted in the middle",
    "scattered": "16 × 64 KiB overwritten at spread offsets",
}
RTT_MS = 20
WRITE_BLOCK = 8 * MIB


# --- the data ------------------------------------------------------------------------------------


class HashedWriter:
    """Writes a file and its SHA-256 at once."""

    def __init__(self, path):
        self.file = open(path, "wb")
        self.hash = hashlib.sha256()

    def write(self, data):
        self.file.write(data)
        self.hash.update(data)

    def copy_from(self, source, length):
        while length > 0:
            block = source.read(min(WRITE_BLOCK, length))
            check(block, "the previous version ended early")
            self.write(block)
            length -= len(block)

    def close(self):
        self.file.close()
        return self.hash.hexdigest()


def write_random(writer, generator, length):
    while length > 0:
        step = min(WRITE_BLOCK, length)
        writer.write(generator.randbytes(step))
        length -= step


def make_version(edit, old_path, new_path, size, generator):
    """The new version of the file after one edit of the old one; its SHA-256."""
    writer = HashedWriter(new_path)
    middle = size // 2
    with open(old_path, "rb") as old:
        if edit == "overwrite":
            writer.copy_from(old, middle)
            write_random(writer, generator, OVERWRITE_BYTES)
            old.seek(middle + OVERWRITE_BYTES)
            writer.copy_from(old, size - middle - OVERWRITE_BYTES)
        elif edit == "insert":
            writer.copy_from(old, middle)
            write_random(writer, generator, INSERTED_BYTES)
            writer.copy_from(old, size - middle)
        else:
            position = 0
            for block in range(SCATTERED_BLOCKS):
                offset = (2 * block + 1) * size // (2 * SCATTERED_BLOCKS)
                writer.copy_from(old, offset - position)
                write_random(writer, generator, SCATTERED_BLOCK_BYTES)
                old.seek(offset + SCATTERED_BLOCK_BYTES)
                position = offset + SCATTERED_BLOCK_BYTES
            writer.copy_from(old, size - position)
    return writer.close()


def timed(what, command, timeout=3600):
    started = time.monotonic()
    run(command, timeout=timeout)
    say(f"{what}: {time.monotonic() - started:.1f} s")


class Data:
    """The versions of the file, the chunk store and indexes that casync make writes for them,
    the .zsync files, and one published server tree per version."""

    def __init__(self, root, size, tools):
        self.root = Path(root)
        self.size = size
        self.tools = tools
        self.files = self.root / "files"
        self.store = self.root / "store"
        self.indexes = self.root / "index"
        self.trees = self.root / "trees"
        self.hashes = {}

    def tree(self, name):
        return self.trees / name

    def file(self, name):
        return self.files / f"{name}.bin"

    def file_size(self, name):
        return self.file(name).stat().st_size

    def prepare(self, publish=True):
        """Each step once, a stamp telling that it is whole; the trees are published again each
        time (what the publishing tool writes may have changed)."""
        stamp = self.root / "versions"
        if stamp.exists() and stamp.read_text().split("\n", 1)[0] == str(self.size):
            for line in stamp.read_text().splitlines()[1:]:
                name, digest = line.split()
                self.hashes[name] = digest
        else:
            netbench.remove_tree(self.root)
            for directory in (self.files, self.store, self.indexes):
                directory.mkdir(parents=True)
            generator = random.Random(20261216)
            writer = HashedWriter(self.file("v0"))
            started = time.monotonic()
            # AES in counter mode over zeros: random bytes ten times as fast as Python's.
            with open("/dev/zero", "rb") as zeros, subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", "6d" * 16, "-iv", "00" * 16],
                                  stdin=zeros,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as stream:
                writer.copy_from(stream.stdout, self.size)
                stream.kill()
            self.hashes["v0"] = writer.close()
            for edit in EDITS:
                self.hashes[edit] = make_version(edit, self.file("v0"), self.file(edit), self.size, generator)
            say(f"versions written: {time.monotonic() - started:.1f} s")
            stamp.write_text("\n".join([str(self.size), *(f"{k} {v}" for k, v in self.hashes.items())]) + "\n")
        for name in ["v0", *EDITS]:
            # casync's store and index, laid out as publish-update lays them out; the launcher reads them.
            index = self.indexes / f"{self.hashes[name]}.caibx"
            if not index.exists():
                timed(f"casync make {name}", ["casync", "make", f"--store={self.store}", index, self.file(name)])
            zsync_file = self.files / f"{name}.zsync"
            if name != "v0" and not zsync_file.exists():
                timed(f"zsyncmake {name}", ["zsyncmake", "-b", "4096", "-u",
                                            f"../Fichiers_jeu/Vellamoria/{GAME_FILE}", "-o", zsync_file,
                                            self.file(name)])
        if not publish:
            return
        netbench.remove_tree(self.trees)
        for serie, name in enumerate(["v0", *EDITS], start=1):
            tree = self.publish(name, name, serie, with_store=True)
            if name != "v0":
                (tree / "zsync").mkdir()
                os.link(self.files / f"{name}.zsync", tree / "zsync" / f"{GAME_FILE}.zsync")
        self.publish("v0-without-store", "v0", 1, with_store=False)
        settle()

    def publish(self, tree_name, version, serie, with_store):
        tree = self.tree(tree_name)
        games = tree / "Fichiers_jeu" / "Vellamoria"
        games.mkdir(parents=True)
        os.link(self.file(version), games / GAME_FILE)
        command = [self.tools.publish, tree, "--serie", str(serie)]
        if self.tools.publish_has_store:
            command.append("--sans-blocs")  # the store is casync's, shared by every tree
        timed(f"publish-update {tree_name}", command)
        if with_store:
            (tree / "Fichiers_jeu" / "blocs").symlink_to(self.store)
            (tree / "Fichiers_jeu" / "index").symlink_to(self.indexes)
        return tree


# --- one measured process ------------------------------------------------------------------------


def process_io(pid):
    return dict((key, int(value)) for key, value in
                (line.split(": ") for line in Path(f"/proc/{pid}/io").read_text().splitlines()))


def measure(command, log_prefix, timeout, cwd=None, profile=None):
    """Runs `command` to its end: wall seconds, CPU seconds (user + system of all its threads and
    of the children it waited for, from wait4's rusage), bytes written (write_bytes of
    /proc/PID/io read once it has ended but before it is reaped: every thread's and waited-for
    child's count is in it then), and the seconds a sync then takes (what it left unwritten)."""
    settle()
    if profile:
        command = ["perf", "record", "-g", "-q", "-o", profile, "--", *command]
    with open(f"{log_prefix}.out", "wb") as out, open(f"{log_prefix}.err", "wb") as err:
        started = time.monotonic()
        process = subprocess.Popen([str(c) for c in command], cwd=cwd, stdout=out, stderr=err,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
    timer = threading.Timer(timeout, lambda: os.killpg(process.pid, signal.SIGKILL))
    timer.start()
    try:
        os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
        seconds = time.monotonic() - started
        io = process_io(process.pid)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
    finally:
        timer.cancel()
    check(process.returncode == 0, f"{' '.join(map(str, command))} ended with status {process.returncode}: "
                                   f"{Path(f'{log_prefix}.err').read_text(errors='replace')[-1500:]}")
    sync_started = time.monotonic()
    os.sync()
    return {"seconds": seconds, "cpu": usage.ru_utime + usage.ru_stime, "written": io["write_bytes"],
            "sync": time.monotonic() - sync_started}


# --- the bench -----------------------------------------------------------------------------------


class Tools:
    def __init__(self, build):
        self.update_game = build / "src" / "app" / "update-game"
        self.publish = build / "tools" / "publish" / "publish-update"
        self.netdelay = build / "bench" / "netdelay"
        for tool in (self.update_game, self.publish):
            check(tool.is_file(), f"{tool} is not built")
        self.publish_has_store = "--sans-blocs" in run([self.publish, "--help"])


class DeltaBench:
    def __init__(self, settings, cleanups):
        self.settings = settings
        self.tools = Tools(Path(settings.build))
        self.data = Data(Path(settings.data), settings.size_mib * MIB, self.tools)
        self.data.prepare()
        self.work = Path(settings.data) / "run"
        netbench.remove_tree(self.work)
        self.work.mkdir(parents=True)
        tls = self.work / "tls"
        tls.mkdir()
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-keyout", tls / "key.pem", "-out", tls / "cert.pem"])
        # update-game's libcurl reads the system's bundle only: a mount namespace of its own
        # replaces /etc/ssl/certs with the bench's certificate (netbench.py does the same).
        self.trust_store = self.work / "trust-store"
        self.trust_store.mkdir()
        shutil.copy(tls / "cert.pem", self.trust_store / "ca-certificates.crt")
        run(["openssl", "rehash", self.trust_store])
        self.server = netbench.Server(self.work / "nginx", settings.http_port, settings.https_port,
                                      tls / "cert.pem", tls / "key.pem")
        cleanups.callback(self.server.stop)
        self.link = netbench.Link(self.tools.netdelay, self.work)
        cleanups.callback(self.link.stop)
        self.template = self.work / "installed"
        self.old = self.data.file("v0")
        self.old_stat = self.old.stat()
        self.results = {}  # (figure, contender) -> runs
        self.count = 0

    def base(self, scheme="http"):
        port = self.settings.https_port if scheme == "https" else self.settings.http_port
        return f"{scheme}://127.0.0.1:{port}"

    def sent_since(self, mark):
        """Bytes of bodies nginx sent after `mark`, once its log has stopped growing."""
        def stable():
            first = self.server.mark()
            time.sleep(0.2)
            return first == self.server.mark()
        netbench.wait_until(stable, 10, "nginx's log to settle")
        with open(self.server.access_log, "rb") as log:
            log.seek(mark)
            lines = log.read().decode("latin-1").splitlines()
        total = 0
        for line in lines:
            match = re.fullmatch(r'\d+ \S+ (\d{3}) (\d+) "(.*)"', line)
            check(match, f"unreadable access log line: {line}")
            total += int(match.group(2))
        return total, len(lines)

    def contender(self, figure, name, command, check_result, cwd=None, profile=None):
        self.count += 1
        mark = self.server.mark()
        result = measure(command, self.work / f"{self.count}-{name}", self.settings.run_timeout, cwd=cwd,
                         profile=profile)
        result["sent"], result["requests"] = self.sent_since(mark)
        check_result()
        check(self.old.stat().st_mtime_ns == self.old_stat.st_mtime_ns and self.old.stat().st_size == self.old_stat.st_size,
              f"{self.old} changed")
        self.results.setdefault((figure, name), []).append(result)
        say(f"{figure} {name}: {result['seconds']:.2f} s, cpu {result['cpu']:.2f} s, sent {result['sent']:,} B in "
            f"{result['requests']} requests, written {result['written']:,} B, sync after {result['sync']:.2f} s")

    def fresh_game_directory(self, with_old):
        game = self.work / "game"
        netbench.remove_tree(game)
        if with_old:
            shutil.copytree(self.template, game, ignore=shutil.ignore_patterns(GAME_FILE))
            # The installed copy: a link to the previous version, which update-game replaces by
            # renaming its new file over it and so leaves as it is (checked after each run).
            os.link(self.old, game / GAME_FILE)
        else:
            game.mkdir()
        return game

    def update_game(self, figure, version, scheme="http", with_old=True, profile=None):
        game = self.fresh_game_directory(with_old)
        command = [self.tools.update_game, "--dir", game, "--server", self.base(scheme), "--quiet", "apply"]
        if scheme == "https":
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount --bind "$0" /etc/ssl/certs && exec "$@"', self.trust_store, *command]
        self.contender(figure, "update-game", command, lambda: self.check_copy(game / GAME_FILE, version),
                       profile=profile)
        return game

    def check_copy(self, path, version):
        check(netbench.same_content(path, self.data.file(version)), f"{path} differs from {version}")

    def casync(self, figure, version):
        out = self.work / "casync-out.bin"
        out.unlink(missing_ok=True)
        base = self.base() + "/Fichiers_jeu"
        self.contender(figure, "casync", ["casync", "extract", f"--seed={self.old}", f"--store={base}/blocs",
                                          f"{base}/index/{self.data.hashes[version]}.caibx", out],
                       lambda: self.check_copy(out, version))
        out.unlink()

    def zsync(self, figure, version):
        directory = self.work / "zsync"
        netbench.remove_tree(directory)
        directory.mkdir()
        out = directory / GAME_FILE
        self.contender(figure, "zsync", ["zsync", "-q", "-i", self.old, "-o", out,
                                         f"{self.base()}/zsync/{GAME_FILE}.zsync"],
                       lambda: self.check_copy(out, version), cwd=directory)
        netbench.remove_tree(directory)

    def idle(self):
        if not netbench.wait_for_idle(self.settings.idle_wait):
            say("the machine was not idle")

    # --- figures ---

    def install_template(self):
        self.server.serve(self.data.tree("v0"))
        netbench.remove_tree(self.template)
        self.template.mkdir()
        run([self.tools.update_game, "--dir", self.template, "--server", self.base(), "--quiet", "apply"], timeout=900)
        self.check_copy(self.template / GAME_FILE, "v0")
        (self.template / GAME_FILE).unlink()
        say(f"installed state: {sorted(p.name for p in self.template.iterdir())}")

    def edits(self):
        for edit in self.settings.edits.split(","):
            check(edit in EDITS, f"no edit {edit!r}: {', '.join(EDITS)}")
            self.server.serve(self.data.tree(edit))
            for i in range(self.settings.runs):
                contenders = [lambda e=edit, n=i: self.update_game(e, e, profile=self.profile_path(e, n))]
                if not self.settings.no_peers:
                    contenders += [lambda e=edit: self.casync(e, e), lambda e=edit: self.zsync(e, e)]
                self.idle()
                for contender in (contenders if i % 2 == 0 else contenders[::-1]):
                    contender()

    def profile_path(self, edit, run_index):
        if not self.settings.profile or run_index != 0:
            return None
        Path(self.settings.profile).mkdir(parents=True, exist_ok=True)
        return Path(self.settings.profile) / f"update-game-{edit}.perf.data"

    def first_install(self):
        for i in range(self.settings.runs):
            self.idle()
            for tree, figure in [("v0", "first install, store published"),
                                 ("v0-without-store", "first install, no store")][::1 if i % 2 == 0 else -1]:
                self.server.serve(self.data.tree(tree))
                self.update_game(figure, "v0", with_old=False)

    def rtt(self):
        self.server.serve(self.data.tree("overwrite"))
        if not self.results.get(("overwrite", "update-game")):
            # The row compares with the loopback time of the same run.
            self.idle()
            self.update_game("overwrite", "overwrite")
        self.link.set_rtt(RTT_MS)
        try:
            for _ in range(self.settings.runs):
                self.idle()
                self.update_game(f"overwrite, {RTT_MS} ms, HTTPS", "overwrite", scheme="https")
        finally:
            self.link.stop()

    # --- the table ---

    def medians(self, figure, name):
        runs = self.results.get((figure, name))
        if not runs:
            return None
        return {key: median([r[key] for r in runs]) for key in runs[0]}

    def table(self):
        rows = ["| Edit | Figure | update-game | casync | zsync | Target | Met |", "|---|---|---|---|---|---|---|"]

        def mark(ok):
            return "yes" if ok else "**no**"

        for edit, label in EDITS.items():
            ug, ca, zs = (self.medians(edit, n) for n in ("update-game", "casync", "zsync"))
            if not ug:
                continue
            if not (ca and zs):
                rows.append(f"| {label} | update-game alone | {ug['seconds']:.2f} s, cpu {ug['cpu']:.2f} s, "
                            f"sent {ug['sent']:,} B, written {ug['written']:,} B | | | | |")
                continue
            size = self.data.file_size(edit)
            rows.append(f"| {label} | bytes nginx sent | {ug['sent']:,} | {ca['sent']:,} | {zs['sent']:,} | "
                        f"≤ casync and ≤ size/500 ({size // 500:,}) | "
                        f"{mark(ug['sent'] <= ca['sent'] and ug['sent'] <= size / 500)} |")
            rows.append(f"| | wall time (loopback) | {ug['seconds']:.2f} s | {ca['seconds']:.2f} s | "
                        f"{zs['seconds']:.2f} s | ≤ 0.5 × casync and ≤ 1.0 × zsync "
                        f"({ug['seconds'] / ca['seconds']:.2f} ×, {ug['seconds'] / zs['seconds']:.2f} ×) | "
                        f"{mark(ug['seconds'] <= 0.5 * ca['seconds'] and ug['seconds'] <= zs['seconds'])} |")
            rows.append(f"| | sync after the run | {ug['sync']:.2f} s | {ca['sync']:.2f} s | {zs['sync']:.2f} s | "
                        f"(update-game syncs its file before recording it; the peers do not) | |")
            rows.append(f"| | client CPU (user + sys) | {ug['cpu']:.2f} s | {ca['cpu']:.2f} s | {zs['cpu']:.2f} s | "
                        f"≤ 8 s | {mark(ug['cpu'] <= 8)} |")
            rows.append(f"| | bytes written to disk | {ug['written']:,} | {ca['written']:,} | {zs['written']:,} | "
                        f"≤ 1.05 × size ({int(1.05 * size):,}) | {mark(ug['written'] <= 1.05 * size)} |")
        rtt = self.medians(f"overwrite, {RTT_MS} ms, HTTPS", "update-game")
        loop = self.medians("overwrite", "update-game")
        if rtt and loop:
            rows.append(f"| {EDITS['overwrite']} | wall at {RTT_MS} ms RTT, HTTPS + HTTP/2 | {rtt['seconds']:.2f} s "
                        f"(cpu {rtt['cpu']:.2f} s, sent {rtt['sent']:,} B) | | | ≤ 2 × loopback "
                        f"({rtt['seconds'] / loop['seconds']:.2f} ×) | {mark(rtt['seconds'] <= 2 * loop['seconds'])} |")
        with_store = self.medians("first install, store published", "update-game")
        without = self.medians("first install, no store", "update-game")
        if with_store and without:
            for label, runs in (("store published", with_store), ("no store", without)):
                rows.append(f"| first install, {label} | wall, cpu, sent, written | {runs['seconds']:.2f} s, "
                            f"cpu {runs['cpu']:.2f} s, {runs['sent']:,} B, {runs['written']:,} B | | | | |")
            ratio = with_store["seconds"] / without["seconds"]
            rows.append(f"| first install | published ÷ not | {ratio:.2f} × | | | no slower (≤ 1.05 ×, noise) | "
                        f"{mark(ratio <= 1.05)} |")
        rows.append(f"\nMedians of {self.settings.runs} run(s); a file of {self.data.size:,} bytes of random bytes. "
                    "The window under Xvfb was not measured.")
        return "\n".join(rows)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a build tree with update-game, publish-update (and "
                                                       "netdelay for the round trip figure)")
    parser.add_argument("--data", help="where the data and the run's logs go (default: <build>/delta-data)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--http-port", type=int, default=18851)
    parser.add_argument("--https-port", type=int, default=18852)
    parser.add_argument("--run-timeout", type=int, default=900)
    parser.add_argument("--idle-wait", type=int, default=30)
    parser.add_argument("--no-first-install", action="store_true")
    parser.add_argument("--no-rtt", action="store_true")
    parser.add_argument("--no-edits", action="store_true")
    parser.add_argument("--edits", default=",".join(EDITS), help="the edits to measure, comma-separated")
    parser.add_argument("--no-peers", action="store_true", help="update-game alone on the edits (for --profile)")
    parser.add_argument("--profile", help="a directory: perf record -g of update-game's first run of each edit "
                                          "(the profiler's cost then lands on that run's figures)")
    settings = parser.parse_args()
    settings.build = str(Path(settings.build).resolve())
    settings.data = str(Path(settings.data or Path(settings.build) / "delta-data").resolve())
    repository = Path(__file__).resolve().parent.parent
    check(not Path(settings.data).is_relative_to(repository) or Path(settings.data).is_relative_to(repository / "build"),
          "the data must stay under build/ or outside the repository")
    return settings


def in_namespace():
    """Runs this script again inside a network namespace of its own, which it removes after."""
    namespace = f"delta-bench-{os.getpid()}"
    run(["ip", "netns", "add", namespace])
    try:
        run(["ip", "-n", namespace, "link", "set", "lo", "up"])
        result = subprocess.run(["ip", "netns", "exec", namespace, sys.executable, __file__, *sys.argv[1:]],
                                env=dict(os.environ, **{NAMESPACE_VARIABLE: namespace}))
        return result.returncode
    finally:
        for pid in subprocess.run(["ip", "netns", "pids", namespace], capture_output=True, text=True).stdout.split():
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(pid), signal.SIGKILL)
        subprocess.run(["ip", "netns", "delete", namespace])


def main():
    settings = parse_arguments()
    if os.environ.get(NAMESPACE_VARIABLE) is None:
        check(os.geteuid() == 0, "run as root: the bench makes a network namespace")
        return in_namespace()
    with contextlib.ExitStack() as cleanups:
        try:
            bench = DeltaBench(settings, cleanups)
            bench.install_template()
            stages = [(settings.no_edits, bench.edits), (settings.no_rtt, bench.rtt),
                      (settings.no_first_install, bench.first_install)]
            for skipped, stage in stages:
                if not skipped:
                    stage()
                    # What is measured so far, should a later stage fail or be interrupted.
                    (Path(settings.data) / "last-table.md").write_text(bench.table() + "\n")
        except Failure as failure:
            say(f"failed: {failure}")
            if "bench" in locals():
                print(bench.table())
            return 1
        table = bench.table()
        print(table)
        (Path(settings.data) / "last-table.md").write_text(table + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
