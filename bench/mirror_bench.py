#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Game files from the origin and three mirrors, side by side: `update-game apply` against
`aria2c --uri-selector=feedback` given the same four base URLs for every file, each host an nginx
of its own on loopback capped at 40 MB/s, healthy and with faults (a mirror that answers 404 for a
fifth of the files, one at 1 MB/s, one killed at a third of the run), and `update-game
--limit-rate` held to its rate. bench/MIRRORS.md says what is measured and how.

Run as root: it runs itself in a network namespace of its own, whose loopback gets the per-host
caps (tc), and which disappears with it.

    sudo bench/mirror_bench.py --build build/bench [--data DIR] [--runs 1] [--files 64]
"""

import argparse
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

MIB = 1024 * 1024
NAMESPACE_VARIABLE = "MIRROR_BENCH_NAMESPACE"
FILE_BYTES = 16 * MIB
HOST_RATE = 40_000_000  # bytes a second, each host
SLOW_RATE = 1_000_000  # bytes a second, the slow mirror
MIRRORS = 3
ORIGIN_PORT = 18480  # mirrors on the next ports
LIMIT_RATE = "20M"  # as update-game takes it: 20 MiB/s
LIMIT_RATE_BYTES = 20 * MIB
LIMIT_WINDOW_SECONDS = 10
LIMIT_TOLERANCE = 0.05
ARIA2_OPTIONS = ["-j", "8", "-x", "4", "-s", "4", "-k", "1M", "--uri-selector=feedback",
                 "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
                 "--max-tries=5", "--retry-wait=1", "--connect-timeout=5", "--timeout=30",
                 "--summary-interval=0", "--console-log-level=warn", "--check-integrity=false"]


def say(text):
    print(time.strftime("%H:%M:%S"), text, flush=True)


def check(condition, message):
    if not condition:
        raise SystemExit(f"mirror_bench: {message}")


def run(command, **options):
    return subprocess.run([str(c) for c in command], check=True, capture_output=True, text=True, **options).stdout


def port(host):
    return ORIGIN_PORT + host


def base_url(host):
    return f"http://127.0.0.1:{port(host)}"


# --- the data ------------------------------------------------------------------------------------


def prepare(data, count, tools):
    """`count` files of random bytes, published twice: without mirrors (the origin alone) and
    with the three mirrors. The files are hard links shared by both trees."""
    files = data / "files"
    stamp = data / "hashes"
    hashes = {}
    if stamp.exists() and len(stamp.read_text().splitlines()) == count:
        hashes = dict(line.split() for line in stamp.read_text().splitlines())
    else:
        subprocess.run(["rm", "-rf", data], check=True)
        files.mkdir(parents=True)
        for index in range(count):
            name = f"f{index:02d}.bin"
            # AES in counter mode over zeros, a key per file: random bytes at disk speed.
            key = hashlib.sha256(name.encode()).hexdigest()[:32]
            with open("/dev/zero", "rb") as zeros, subprocess.Popen(
                    ["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv", "00" * 16],
                    stdin=zeros, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as stream:
                content = stream.stdout.read(FILE_BYTES)
                stream.kill()
            (files / name).write_bytes(content)
            hashes[name] = hashlib.sha256(content).hexdigest()
        stamp.write_text("".join(f"{n} {h}\n" for n, h in hashes.items()))
    key = data / "key"
    if not key.exists():
        key.mkdir()
        run(["minisign", "-G", "-W", "-p", key / "maj.pub", "-s", key / "maj.key"])
    trees = {tree: publish(data / tree, [files / name for name in hashes], tools, key, mirrored)
             for tree, mirrored in (("origin-alone", False), ("mirrored", True))}
    return hashes, trees


def publish(root, paths, tools, key, mirrored):
    """A signed server tree of `paths` (hard links) and the update key, as an operator publishes
    it; launchers only take mirrors from a checksum file whose signature they checked."""
    subprocess.run(["rm", "-rf", root], check=True)
    games = root / "Fichiers_jeu" / "Vellamoria"
    games.mkdir(parents=True)
    for path in [*paths, key / "maj.pub"]:
        os.link(path, games / path.name)
    # First installs only: chunks would not be used.
    command = [tools.publish, root, "--sans-blocs"]
    if mirrored:
        for host in range(1, MIRRORS + 1):
            command += ["--miroir", base_url(host)]
    run(command)
    run(["minisign", "-S", "-s", key / "maj.key", "-m", root / "Fichiers_jeu" / "maj.sha256"])
    return root


# --- the hosts -----------------------------------------------------------------------------------


class Hosts:
    """The origin (host 0) and the mirrors (hosts 1 to 3) serving the same tree at the same
    paths (a launcher asks a mirror for the path it would ask the server for), each one nginx with a configuration of its own, each capped by a class of
    the loopback's HTB qdisc that matches its source port."""

    def __init__(self, work):
        self.work = work
        self.processes = {}
        run(["ip", "link", "set", "lo", "up"])
        run(["tc", "qdisc", "replace", "dev", "lo", "root", "handle", "1:", "htb", "default", "99"])
        run(["tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:99", "htb", "rate", "100gbit"])
        for host in range(MIRRORS + 1):
            run(["tc", "class", "add", "dev", "lo", "parent", "1:", "classid", f"1:{host + 1}", "htb",
                 "rate", f"{HOST_RATE * 8}bit", "burst", "256k", "cburst", "256k"])
            run(["tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
                 "match", "ip", "sport", str(port(host)), "0xffff", "flowid", f"1:{host + 1}"])

    def set_rate(self, host, rate):
        run(["tc", "class", "change", "dev", "lo", "parent", "1:", "classid", f"1:{host + 1}", "htb",
             "rate", f"{rate * 8}bit", "burst", "256k", "cburst", "256k"])

    def start(self, tree, missing=()):
        """Every host, afresh; `missing`: names that the first mirror answers 404 for."""
        self.stop()
        for host in range(MIRRORS + 1):
            directory = self.work / f"nginx-{host}"
            directory.mkdir(parents=True, exist_ok=True)
            log = directory / "access.log"
            log.write_text("")
            refused = ""
            if host == 1 and missing:
                names = "|".join(n.replace(".", r"\.") for n in missing)
                refused = f"location ~ ^/Fichiers_jeu/Vellamoria/({names})$ {{ return 404; }}"
            (directory / "nginx.conf").write_text(f"""
daemon off;
worker_processes 1;
pid {directory}/nginx.pid;
error_log {directory}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log {log};
    client_body_temp_path {directory}/body;
    proxy_temp_path {directory}/proxy;
    fastcgi_temp_path {directory}/fastcgi;
    uwsgi_temp_path {directory}/uwsgi;
    scgi_temp_path {directory}/scgi;
    default_type application/octet-stream;
    sendfile on;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{port(host)} reuseport;
        root {tree};
        {refused}
    }}
}}
""")
            self.processes[host] = subprocess.Popen(["nginx", "-p", directory, "-c", directory / "nginx.conf"],
                                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                    start_new_session=True)
        for host in range(MIRRORS + 1):
            deadline = time.monotonic() + 10
            while subprocess.run(["curl", "-s", "-o", "/dev/null", base_url(host) + "/"]).returncode == 7:
                check(time.monotonic() < deadline, f"nginx {host} does not answer")
                time.sleep(0.05)

    def kill(self, host):
        process = self.processes.pop(host, None)
        if process:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()

    def stop(self):
        for host in list(self.processes):
            self.kill(host)

    def log(self, host):
        return self.work / f"nginx-{host}" / "access.log"

    def mark(self, host):
        return self.log(host).stat().st_size

    def served(self, host, mark):
        """Body bytes and failed (4xx, 5xx) requests in the host's access log after `mark`."""
        sent, failed = 0, 0
        with open(self.log(host), "rb") as log:
            log.seek(mark)
            lines = log.read().decode("latin-1").splitlines()
        for line in lines:
            fields = line.split('"')[2].split()
            sent += int(fields[1])
            failed += fields[0][0] in "45"
        return sent, failed


# --- the contenders ------------------------------------------------------------------------------


class Bench:
    def __init__(self, settings):
        self.settings = settings
        data = Path(settings.data)
        build = Path(settings.build)
        self.update_game = build / "src" / "app" / "update-game"
        self.publish = build / "tools" / "publish" / "publish-update"
        for tool in (self.update_game, self.publish):
            check(tool.is_file(), f"{tool} is not built")
        started = time.monotonic()
        self.hashes, self.trees = prepare(data, settings.files, self)
        say(f"data ready: {time.monotonic() - started:.1f} s")
        self.work = data / "run"
        subprocess.run(["rm", "-rf", self.work], check=True)
        self.work.mkdir()
        self.hosts = Hosts(self.work)
        self.results = {}
        self.count = 0
        # One file in five is missing on the first mirror in the faulty rows.
        self.missing = [name for index, name in enumerate(self.hashes) if index % 5 == 0]

    def fresh(self, name):
        directory = self.work / name
        subprocess.run(["rm", "-rf", directory], check=True)
        directory.mkdir()
        return directory

    def complete(self, directory):
        """The names whose bytes are not the published ones."""
        wrong = []
        for name, digest in self.hashes.items():
            path = directory / name
            if not path.exists() or hashlib.file_digest(open(path, "rb"), "sha256").hexdigest() != digest:
                wrong.append(name)
        return wrong

    def timed(self, row, contender, command, output, faults, sampler=None):
        self.count += 1
        os.sync()
        log = self.work / f"{self.count}-{contender}.log"
        killer = None
        marks = [self.hosts.mark(h) for h in range(MIRRORS + 1)]
        started = time.monotonic()
        with open(log, "wb") as out:
            process = subprocess.Popen([str(c) for c in command], stdout=out, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL)
            if faults:
                # The third mirror dies at a third of this contender's healthy time.
                healthy = statistics.median(r["seconds"] for r in self.results[("healthy", contender)])
                killer = threading.Timer(healthy / 3, self.hosts.kill, args=(3,))
                killer.start()
            samples = sampler(process) if sampler else None
            status = process.wait(timeout=self.settings.run_timeout)
        seconds = time.monotonic() - started
        if killer:
            killer.join()
        served = [self.hosts.served(h, marks[h]) for h in range(MIRRORS + 1)]
        wrong = self.complete(output) if status == 0 else list(self.hashes)
        result = {"seconds": seconds, "status": status, "wrong": len(wrong), "served": served,
                  "samples": samples}
        self.results.setdefault((row, contender), []).append(result)
        say(f"{row} {contender}: {seconds:.2f} s, status {status}, {len(wrong)} files wrong, served "
            + ", ".join(f"{s / MIB:.0f} MiB ({f} failed)" for s, f in served))
        return result

    def run_update_game(self, row, tree, faults=False, limit=None, sampler=None):
        game = self.fresh("game")
        # The installed launcher's key, as a game holds it before its first update.
        shutil.copy(Path(self.settings.data) / "key" / "maj.pub", game)
        command = [self.update_game, "--dir", game, "--server", base_url(0), "--quiet"]
        if limit:
            command += ["--limit-rate", limit]
        self.timed(row, "update-game", command + ["apply"], game, faults, sampler)

    def run_aria2(self, row, faults=False):
        out = self.fresh("aria2")
        listing = self.work / "aria2-input.txt"
        with open(listing, "w") as text:
            for name, digest in self.hashes.items():
                uris = [f"{base_url(h)}/Fichiers_jeu/Vellamoria/{name}" for h in range(MIRRORS + 1)]
                text.write("\t".join(uris) + f"\n out={name}\n checksum=sha-256={digest}\n")
        self.timed(row, "aria2c", ["aria2c", *ARIA2_OPTIONS, "-d", out, "-i", listing], out, faults)

    def start_faulty(self):
        self.hosts.start(self.trees["mirrored"], missing=self.missing)
        self.hosts.set_rate(2, SLOW_RATE)

    def start_healthy(self, tree):
        self.hosts.start(self.trees[tree])
        self.hosts.set_rate(2, HOST_RATE)

    def speeds(self, process):
        """Bytes on disk below the game directory, each second while the process runs."""
        game = self.work / "game"
        samples = []
        started = time.monotonic()
        while process.poll() is None:
            total = 0
            for directory, _, names in os.walk(game):
                for name in names:
                    try:
                        total += os.stat(os.path.join(directory, name)).st_size
                    except FileNotFoundError:
                        pass
            samples.append((time.monotonic() - started, total))
            time.sleep(max(0.0, len(samples) - (time.monotonic() - started)))
        return samples

    def measure(self):
        for i in range(self.settings.runs):
            order = [0, 1] if i % 2 == 0 else [1, 0]
            self.start_healthy("origin-alone")
            self.run_update_game("origin alone", self.trees["origin-alone"])
            self.start_healthy("mirrored")
            for which in order:
                self.run_update_game("healthy", None) if which == 0 else self.run_aria2("healthy")
            for which in order:
                self.start_faulty()
                self.run_update_game("faults", None, faults=True) if which == 0 else self.run_aria2("faults", faults=True)
        if self.settings.limit_files:
            # A tree of the first files only, so that the capped run stays short.
            names = list(self.hashes)[:self.settings.limit_files]
            data = Path(self.settings.data)
            root = publish(self.work / "limited", [data / "files" / name for name in names], self, data / "key",
                           mirrored=True)
            self.hashes = {name: self.hashes[name] for name in names}
            self.hosts.start(root)
            self.hosts.set_rate(2, HOST_RATE)
            self.run_update_game("limit", None, limit=LIMIT_RATE, sampler=self.speeds)
        self.hosts.stop()

    # --- the table ---

    def median(self, row, contender):
        runs = self.results.get((row, contender))
        return statistics.median(r["seconds"] for r in runs) if runs else None

    def table(self):
        def seconds(value):
            return "—" if value is None else f"{value:.1f} s"

        def served(row, contender):
            runs = self.results.get((row, contender))
            if not runs:
                return "—"
            last = runs[-1]
            return " / ".join(f"{s / MIB:.0f}" for s, _ in last["served"])

        def failed(row, contender):
            runs = self.results.get((row, contender))
            return "—" if not runs else str(max(r["wrong"] for r in runs))

        alone = self.median("origin alone", "update-game")
        healthy = self.median("healthy", "update-game")
        healthy_aria2 = self.median("healthy", "aria2c")
        faults = self.median("faults", "update-game")
        faults_aria2 = self.median("faults", "aria2c")
        lines = [
            f"| Row | update-game | aria2c | MiB served by origin / m1 / m2 / m3 (update-game; aria2c) "
            f"| files wrong or missing (update-game; aria2c) | Target | Ratio |",
            "|---|---|---|---|---|---|---|",
            f"| origin alone (no miroir line) | {seconds(alone)} | — | {served('origin alone', 'update-game')} | "
            f"{failed('origin alone', 'update-game')} | — | — |",
            f"| four hosts, healthy | {seconds(healthy)} | {seconds(healthy_aria2)} | "
            f"{served('healthy', 'update-game')}; {served('healthy', 'aria2c')} | "
            f"{failed('healthy', 'update-game')}; {failed('healthy', 'aria2c')} | "
            f"≤ 0.30 × origin alone; ≤ 1.0 × aria2c | "
            f"{'—' if not (healthy and alone) else f'{healthy / alone:.2f} of origin alone'}"
            f"{'' if not (healthy and healthy_aria2) else f', {healthy / healthy_aria2:.2f} of aria2c'} |",
            f"| four hosts, faults (m1 404 for 1/5, m2 at 1 MB/s, m3 killed at 1/3) | {seconds(faults)} | "
            f"{seconds(faults_aria2)} | {served('faults', 'update-game')}; {served('faults', 'aria2c')} | "
            f"{failed('faults', 'update-game')}; {failed('faults', 'aria2c')} | "
            f"≤ 1.2 × healthy; ≤ 1.0 × aria2c; no file failed | "
            f"{'—' if not (faults and healthy) else f'{faults / healthy:.2f} of healthy'}"
            f"{'' if not (faults and faults_aria2) else f', {faults / faults_aria2:.2f} of aria2c'} |",
        ]
        limited = self.results.get(("limit", "update-game"))
        if limited:
            samples = limited[-1]["samples"]
            rates = []
            for start in range(0, len(samples) - LIMIT_WINDOW_SECONDS, LIMIT_WINDOW_SECONDS):
                (t0, b0), (t1, b1) = samples[start], samples[start + LIMIT_WINDOW_SECONDS]
                rates.append((b1 - b0) / (t1 - t0))
            worst = max((abs(r / LIMIT_RATE_BYTES - 1) for r in rates), default=None)
            rate_text = ", ".join(f"{r / MIB:.2f}" for r in rates)
            total = sum(FILE_BYTES for _ in self.hashes)
            lines.append(
                f"| `--limit-rate {LIMIT_RATE}`, {total // MIB} MiB, four hosts | {seconds(limited[-1]['seconds'])} | — | "
                f"{' / '.join(f'{s / MIB:.0f}' for s, _ in limited[-1]['served'])} | {limited[-1]['wrong']} | "
                f"each 10 s window within ±5 % of 20 MiB/s | windows: {rate_text} MiB/s; worst "
                f"{'—' if worst is None else f'{worst * 100:.1f} %'} "
                f"{'✓' if worst is not None and worst <= LIMIT_TOLERANCE else '✗'} |")
        return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build directory holding update-game and publish-update")
    parser.add_argument("--data", help="where the files, trees and logs go (default: <build>/mirror-data)")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--files", type=int, default=64, help="files of 16 MiB")
    parser.add_argument("--limit-files", type=int, default=32,
                        help="files fetched with --limit-rate (0: no such row)")
    parser.add_argument("--run-timeout", type=float, default=900)
    settings = parser.parse_args()
    settings.build = str(Path(settings.build).resolve())
    settings.data = str(Path(settings.data or Path(settings.build) / "mirror-data").resolve())
    if os.environ.get(NAMESPACE_VARIABLE) != "1":
        check(os.geteuid() == 0, "run as root: the per-host caps need a network namespace of its own")
        environment = dict(os.environ, **{NAMESPACE_VARIABLE: "1"})
        sys.exit(subprocess.run(["unshare", "--net", sys.executable, __file__, *sys.argv[1:]],
                                env=environment).returncode)
    load = os.getloadavg()
    bench = Bench(settings)
    try:
        bench.measure()
    finally:
        bench.hosts.stop()
    table = bench.table()
    after = os.getloadavg()
    print(table)
    (Path(settings.data) / "last-table.md").write_text(
        f"Load average {', '.join(f'{v:.2f}' for v in load)} before, "
        f"{', '.join(f'{v:.2f}' for v in after)} after\n\n" + table)


if __name__ == "__main__":
    main()
