#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The network figures of the benchmarks: the real launcher under Xvfb, clicked where a player
clicks, against nginx and side by side with curl, over loopback with a round trip that netdelay
sets. bench/run.sh runs it as root inside a network namespace of its own; it refuses to run in
the machine's own namespace, whose firewall it would change.

Progress goes to standard output. Each figure's rows (tab-separated: figure, launcher, peer,
ratio, target, met) go to --rows, the link's calibration table (markdown) to --calibration.
"""

import argparse
import contextlib
import ctypes
import os
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree

GAME_FILES_PATH = "/Fichiers_jeu/Vellamoria/"
# Figure 1's second row: the launcher clicked this long after its window appears, as a player
# clicks, whatever it and the machine are doing then.
EARLY_CLICK_SECONDS = 2
CLICKED_EARLY = f"launcher, clicked {EARLY_CLICK_SECONDS} s after its window"
# Figure 8: how long the window is watched after the refusal (or the offer) for the stalls and
# the memory that the manifest's end brings, and what the launcher says when it refuses.
AFTER_CHECK_SECONDS = 2
TOO_MANY_RECORDS = "records"  # in "… it has more than 1000000 records", on standard error
# Figure 9: what another process writes to the game's file system beside the update, and how
# much of it is written before the update starts.
BUSY_DISK_MIB = 3000
BUSY_DISK_HEAD_START_MIB = 256
NETDELAY_QUEUE = 7
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
MIB = 1024 * 1024
LIBC = ctypes.CDLL(None, use_errno=True)

# The end-to-end tests' harness: failures, logging, waiting and the manifest's records.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from e2e_harness import (  # noqa: E402
    SCREEN_SIZE, UPDATE_BUTTON, Failure, ManifestRecord, VirtualDisplay, WindowLayout, check, parse_manifest, say,
    wait_until)

# Where the launcher stands (a window centred on the screen) and where it is clicked: the
# window's own geometry, as draw-pictures --geometry prints it; set by main().
LAYOUT = None


def request_target(name):
    """The request target of a game file: the name as UTF-8, percent-encoded like the launcher."""
    encoded = urllib.parse.quote(name.decode("latin-1").encode("utf-8"), safe="!$&'()*+,;=:@/")
    return GAME_FILES_PATH + encoded


# --- data sets -----------------------------------------------------------------------------------


class Dataset:
    """A published server tree: its manifest and what a finished first install holds."""

    def __init__(self, key, root, label, manifest_only=False):
        self.key = key
        self.label = label
        self.root = Path(root)
        self.files_dir = self.root / "Fichiers_jeu" / "Vellamoria"
        manifest_path = self.root / "Fichiers_jeu" / "maj.txt"
        self.manifest_size = manifest_path.stat().st_size
        # A manifest beyond the launcher's limits, with no files: its records are never read here.
        self.manifest_only = manifest_only
        if manifest_only:
            return
        self.manifest = manifest_path.read_bytes()
        self.records = parse_manifest(self.manifest)
        self.expected = {(r.name, r.version) for r in self.records}
        # The smallest maj.conf that can name every file: a cheap test before a full parse.
        self.record_size = sum(len(b"* %s %d\n" % (r.name, r.version)) for r in self.records) + 1
        self.sizes = {r.name: (self.files_dir / r.name.decode("latin-1")).stat().st_size for r in self.records}
        self.total_bytes = sum(self.sizes.values())
        self.directories = sorted({r.path.rstrip(b"/").decode("latin-1") for r in self.records
                                   if r.path.endswith(b"/")})

    def urls(self, base):
        return [base + request_target(r.name) for r in self.records]

    def make_directories(self, target):
        for directory in self.directories:
            (target / directory).mkdir(parents=True, exist_ok=True)

    def check_copy(self, target, samples=40):
        """Every file at its size in `target`, and a sample of them byte for byte."""
        for record in self.records:
            path = target / record.name.decode("latin-1")
            size = path.stat().st_size if path.is_file() else None
            if size != self.sizes[record.name]:
                raise Failure(f"{path} holds {size} bytes, not {self.sizes[record.name]}")
        step = max(1, len(self.records) // samples)
        for record in self.records[::step]:
            name = record.name.decode("latin-1")
            check(same_content(target / name, self.files_dir / name), f"{target / name} differs from the server's")


def same_content(first, second, chunk=MIB, probes=8):
    """Compares small files whole and large ones at a few places (start, end, between)."""
    size = first.stat().st_size
    if size != second.stat().st_size:
        return False
    offsets = [0] if size <= probes * chunk else sorted({0, size - chunk, *range(0, size, size // probes)})
    with open(first, "rb") as a, open(second, "rb") as b:
        for offset in offsets:
            a.seek(offset)
            b.seek(offset)
            length = size if size <= probes * chunk else chunk
            if a.read(length) != b.read(length):
                return False
    return True


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
    check(not path.exists(), f"could not remove {path}")


# --- processes and the clock ---------------------------------------------------------------------


def run(command, timeout=60, **options):
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=timeout, **options)
    check(result.returncode == 0, f"{' '.join(map(str, command))} failed with status {result.returncode}: "
                                  f"{result.stderr.strip()[-1000:]}")
    return result.stdout


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def process_cpu(pid, split=False):
    """User and system CPU seconds of a process, all its threads, dead ones included: their sum,
    or both when `split`."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    user, system = int(fields[11]) / CLOCK_TICK, int(fields[12]) / CLOCK_TICK
    return (user, system) if split else user + system


def session_cpu(session):
    """CPU seconds of every process of a session: the launcher and its web engine's helpers."""
    total = 0
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            with contextlib.suppress(OSError, IndexError, ValueError):
                fields = Path(entry.path, "stat").read_text().rsplit(")", 1)[1].split()
                if int(fields[3]) == session:
                    total += int(fields[11]) + int(fields[12])
    return total / CLOCK_TICK


def status_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise Failure(f"no {field} in /proc/{pid}/status")


def context_switches(pid):
    """Times the process's live threads gave up or lost the processor: its wake-ups, roughly."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        with contextlib.suppress(OSError):
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
    return total


def settle():
    """What earlier runs wrote reaches the disk before the next run, not during it."""
    os.sync()


def cpu_busy(interval=0.5):
    """The share of every core's time spent working over `interval` seconds (0 to 1)."""
    def sample():
        fields = [int(v) for v in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
        return sum(fields), fields[3] + fields[4]  # all, idle + iowait
    total_before, idle_before = sample()
    time.sleep(interval)
    total_after, idle_after = sample()
    total = total_after - total_before
    return 1 - (idle_after - idle_before) / total if total else 0


def wait_for_idle(max_wait, threshold=0.3):
    """Waits, at most `max_wait` seconds, until the machine has been mostly idle for a second
    (others' work on a shared machine would land on one contender's run only). True when it is."""
    deadline = time.monotonic() + max_wait
    quiet = 0
    while quiet < 2:
        quiet = quiet + 1 if cpu_busy() < threshold else 0
        if quiet < 2 and time.monotonic() >= deadline:
            return False
    return True


class DirectoryWatch:
    """inotify on directories: files made in them, closed after writing or renamed into them."""

    IN_CLOSE_WRITE = 0x8
    IN_MOVED_TO = 0x80
    IN_CREATE = 0x100

    def __init__(self, directories):
        self.fd = LIBC.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        check(self.fd >= 0, f"inotify_init1: {os.strerror(ctypes.get_errno())}")
        for directory in directories:
            wd = LIBC.inotify_add_watch(self.fd, str(directory).encode(),
                                             self.IN_CREATE | self.IN_CLOSE_WRITE | self.IN_MOVED_TO)
            check(wd >= 0, f"inotify_add_watch {directory}: {os.strerror(ctypes.get_errno())}")

    def events(self, timeout):
        """(mask, name) of what happened within `timeout` seconds (none when nothing did)."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        events = []
        if not ready:
            return events
        with contextlib.suppress(BlockingIOError):
            while True:
                data = os.read(self.fd, 1 << 16)
                offset = 0
                while offset < len(data):
                    _, mask, _, length = struct.unpack_from("iIII", data, offset)
                    events.append((mask, data[offset + 16:offset + 16 + length].rstrip(b"\0")))
                    offset += 16 + length
        return events

    def close(self):
        os.close(self.fd)


# --- the display and the launcher ----------------------------------------------------------------


class Display(VirtualDisplay):
    """The end-to-end tests' Xvfb, and xdotool on it."""

    def __init__(self, log_path):
        super().__init__(log_path)
        self.environment = dict(os.environ, DISPLAY=self.name)

    def xdotool(self, *arguments, check_status=True):
        result = subprocess.run(["xdotool", *map(str, arguments)], capture_output=True, text=True,
                                env=self.environment, timeout=30)
        if check_status and result.returncode != 0:
            raise Failure(f"xdotool {' '.join(map(str, arguments))} failed: {result.stderr.strip()}")
        return result

    def window_id_of(self, pid, size):
        """The X id of the process's visible window of that size, or None."""
        for window in self.xdotool("search", "--onlyvisible", "--pid", pid, check_status=False).stdout.split():
            geometry = self.xdotool("getwindowgeometry", "--shell", window, check_status=False)
            values = dict(item.split("=", 1) for item in geometry.stdout.split() if "=" in item)
            if (values.get("WIDTH"), values.get("HEIGHT")) == tuple(map(str, size)):
                return int(window)
        return None

    def windows_of(self, pid):
        """(x, y, width, height) of each visible window of the process."""
        windows = []
        for window in self.xdotool("search", "--onlyvisible", "--pid", pid, check_status=False).stdout.split():
            geometry = self.xdotool("getwindowgeometry", "--shell", window, check_status=False)
            values = dict(item.split("=", 1) for item in geometry.stdout.split() if "=" in item)
            if geometry.returncode == 0 and {"X", "Y", "WIDTH", "HEIGHT"} <= values.keys():
                windows.append(tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")))
        return windows


class LauncherProcess:
    """One run of a launcher executable in a game directory, on the display, with a home of its
    own (the web view keeps no cache or profile from an earlier run)."""

    def __init__(self, executable, game_dir, display, home, log_prefix, wrapper=()):
        runtime = home / "runtime"
        runtime.mkdir(parents=True, mode=0o700)
        environment = dict(display.environment, HOME=str(home), XDG_RUNTIME_DIR=str(runtime),
                           XDG_CACHE_HOME=str(home / "cache"), XDG_CONFIG_HOME=str(home / "config"),
                           XDG_DATA_HOME=str(home / "data"), QT_QPA_PLATFORM="xcb")
        # Qt WebEngine refuses its sandbox as root.
        environment["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        environment.setdefault("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-first-run")
        self.display = display
        self.stderr_path = Path(f"{log_prefix}.err")
        with open(f"{log_prefix}.out", "wb") as out, open(self.stderr_path, "wb") as err:
            # Its own session and process group: the web engine's helpers go with it.
            self.process = subprocess.Popen([*wrapper, str(executable)], cwd=game_dir, env=environment, stdout=out,
                                            stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)
        self.pid = self.process.pid

    def exited(self):
        return self.process.poll() is not None

    def window(self, timeout=60):
        """Waits for the launcher's window and checks that it stands centred, where it is clicked."""
        def mapped():
            if self.exited():
                raise Failure(f"the launcher ended with status {self.process.returncode} before showing its "
                              f"window: {self.stderr_path.read_text(errors='replace')[-2000:]}")
            return next((w for w in self.display.windows_of(self.pid) if w[2:] == LAYOUT.window_size), None)
        window = wait_until(mapped, timeout, "the launcher window", interval=0.1)
        width, height = LAYOUT.window_size
        expected = (SCREEN_SIZE[0] // 2 - width // 2, SCREEN_SIZE[1] // 2 - height // 2)
        check(window[:2] == expected, f"the launcher window stands at {window[:2]}, not {expected}")
        return window

    def kill(self):
        if self.process.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.pid, signal.SIGKILL)
        self.process.wait()


# --- the link ------------------------------------------------------------------------------------


class Link:
    """The loopback's round trip: netdelay holds every TCP packet half of it on INPUT, which each
    packet crosses once, so a request and its answer take one whole round trip."""

    def __init__(self, netdelay, log_dir):
        self.netdelay = netdelay
        self.log_dir = Path(log_dir)
        self.rtt_ms = 0
        self.process = None
        self.reports = {}  # round trip -> netdelay's figures over every packet at that round trip
        self.rule = ["iptables", "-w", "5", "INPUT", "-i", "lo", "-p", "tcp", "-j", "NFQUEUE",
                     "--queue-num", str(NETDELAY_QUEUE)]

    def set_rtt(self, rtt_ms):
        if rtt_ms == self.rtt_ms:
            return
        self.stop()
        if rtt_ms > 0:
            self.error_path = self.log_dir / f"netdelay-{rtt_ms}ms.err"
            with open(self.error_path, "wb") as errors:
                self.process = subprocess.Popen(
                    [self.netdelay, "--queue", str(NETDELAY_QUEUE), "--hold-us", str(rtt_ms * 500),
                     "--realtime", "10"], stdout=subprocess.PIPE, stderr=errors, start_new_session=True)
            ready, _, _ = select.select([self.process.stdout], [], [], 10)
            line = self.process.stdout.readline() if ready else b""
            if line != b"ready\n":
                self.process.kill()
                self.process.wait()
                self.process = None
                raise Failure(f"netdelay did not start: {self.error_path.read_text(errors='replace')}")
            run([*self.rule[:3], "-A", *self.rule[3:]])
        self.rtt_ms = rtt_ms
        say(f"round trip on loopback: {rtt_ms} ms")

    def check_alive(self):
        if self.process is not None:
            if self.process.poll() is not None:
                raise Failure(f"netdelay ended: {self.error_path.read_text(errors='replace')}")

    def stop(self):
        if self.process is None:
            return
        # The rule first: a queue without its reader drops packets.
        subprocess.run([*self.rule[:3], "-D", *self.rule[3:]], capture_output=True)
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        report = self.error_path.read_text(errors="replace").strip().splitlines()
        self.reports[self.rtt_ms] = report[-1] if report else "(no report)"
        say(self.reports[self.rtt_ms])
        self.process = None
        self.rtt_ms = 0


# --- the server ----------------------------------------------------------------------------------


class Server:
    """nginx serving the current data set: HTTP/1.1 on one port, HTTPS with HTTP/2 on another.
    The root is a symbolic link, so a data set is swapped in without a restart."""

    def __init__(self, run_dir, http_port, https_port, certificate, key):
        self.run_dir = Path(run_dir)
        self.run_dir.mkdir(parents=True, exist_ok=True)
        self.http_port, self.https_port = http_port, https_port
        self.root_link = self.run_dir / "root"
        self.access_log = self.run_dir / "access.log"
        self.access_log.touch()
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        build_options = subprocess.run([nginx, "-V"], capture_output=True, text=True).stderr
        temp_paths = "\n".join(f'  {module}_temp_path "{self.run_dir}/{module}";'
                               for module in ["proxy", "fastcgi", "uwsgi", "scgi"]
                               if f"--without-http_{module}_module" not in build_options)
        # Every peer and the launcher see the same server: one worker, files by sendfile, every
        # request logged (with its connection and protocol, which say how a client fetched).
        config = f"""# Generated by bench/netbench.py
daemon off;
user root;
worker_processes 1;
pid "{self.run_dir}/nginx.pid";
error_log "{self.run_dir}/error.log" notice;
events {{
  worker_connections 1024;
}}
http {{
  types {{
    text/html php html htm;
  }}
  default_type application/octet-stream;
  log_format bench '$connection $server_protocol $status $body_bytes_sent "$request"';
  access_log "{self.access_log}" bench;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65;
  keepalive_requests 100000;
  http2_max_concurrent_streams 128;
  client_body_temp_path "{self.run_dir}/client_body";
{temp_paths}
  server {{
    listen 127.0.0.1:{http_port};
    root "{self.root_link}";
  }}
  server {{
    listen 127.0.0.1:{https_port} ssl http2;
    ssl_certificate "{certificate}";
    ssl_certificate_key "{key}";
    root "{self.root_link}";
  }}
}}
"""
        (self.run_dir / "nginx.conf").write_text(config)
        self.serve(self.run_dir)  # an empty root until a data set comes
        with open(self.run_dir / "nginx.out", "wb") as out:
            self.process = subprocess.Popen([nginx, "-p", self.run_dir, "-c", self.run_dir / "nginx.conf",
                                             "-e", self.run_dir / "error.log"], stdout=out, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        for port in (http_port, https_port):
            wait_until(lambda: self._listening(port), 10, f"nginx to listen on port {port}")

    def _listening(self, port):
        if self.process.poll() is not None:
            error_log = self.run_dir / "error.log"
            raise Failure(f"nginx ended: {error_log.read_text()[-2000:] if error_log.exists() else '(no error log)'}")
        with socket.socket() as probe:
            probe.settimeout(1)
            return probe.connect_ex(("127.0.0.1", port)) == 0

    def serve(self, root):
        staged = self.run_dir / "root.new"
        with contextlib.suppress(FileNotFoundError):
            staged.unlink()
        staged.symlink_to(root)
        os.replace(staged, self.root_link)

    def mark(self):
        return self.access_log.stat().st_size

    def requests_since(self, mark):
        """(connection, protocol, status, request line) of every request logged after `mark`."""
        with open(self.access_log, "rb") as log:
            log.seek(mark)
            text = log.read().decode("latin-1")
        entries = []
        for line in text.splitlines():
            match = re.fullmatch(r'(\d+) (\S+) (\d{3}) \d+ "(.*)"', line)
            if match:
                entries.append((int(match.group(1)), match.group(2), int(match.group(3)), match.group(4)))
        return entries

    def hold(self, held):
        """Stops nginx (its requests wait in the kernel's queues) or lets it go on."""
        os.killpg(self.process.pid, signal.SIGSTOP if held else signal.SIGCONT)

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def how_fetched(requests):
    """The protocol and number of connections of the game-file requests, e.g. "HTTP/1.1, 8 conn"."""
    files = [r for r in requests if f"GET {GAME_FILES_PATH}" in r[3]]
    protocols = sorted({r[1] for r in files})
    connections = len({r[0] for r in files})
    return f"{'/'.join(protocols) or '?'}, {connections} conn", len(files), sum(r[2] != 200 for r in files)


# --- one bench session ---------------------------------------------------------------------------


class Bench:
    def __init__(self, settings, cleanups):
        self.settings = settings
        self.work = Path(settings.work)
        remove_tree(self.work)
        self.work.mkdir(parents=True)
        self.cleanups = cleanups
        self.tls = self.work / "tls"
        self.tls.mkdir()
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-keyout", self.tls / "key.pem", "-out", self.tls / "cert.pem"])
        # The launcher's trust store for HTTPS: the bench's certificate alone, in place of the
        # system's, in a mount namespace of the launcher's own. Both the file (libcurl's default
        # CA bundle) and the hashed directory (Qt's OpenSSL backend) are there.
        self.trust_store = self.work / "trust-store"
        self.trust_store.mkdir()
        shutil.copy(self.tls / "cert.pem", self.trust_store / "ca-certificates.crt")
        run(["openssl", "rehash", self.trust_store])
        self.server = Server(self.work / "nginx", settings.http_port, settings.https_port,
                             self.tls / "cert.pem", self.tls / "key.pem")
        cleanups.callback(self.server.stop)
        self.link = Link(settings.netdelay, self.work)
        cleanups.callback(self.link.stop)
        self.display = Display(self.work / "xvfb.log")
        cleanups.callback(self.display.stop)
        self.launcher_runs = 0
        self.launchers = []
        cleanups.callback(lambda: [launcher.kill() for launcher in self.launchers])
        self.datasets = {}
        self.lists = {}

    def dataset(self, key, label, manifest_only=False):
        if key not in self.datasets:
            self.datasets[key] = Dataset(key, Path(self.settings.data) / key, label, manifest_only)
        return self.datasets[key]

    def base_url(self, scheme):
        port = self.settings.https_port if scheme == "https" else self.settings.http_port
        return f"{scheme}://127.0.0.1:{port}"

    # --- peers ---

    def curl_list(self, dataset, scheme):
        """curl's configuration for every file of the data set, in manifest order."""
        key = (dataset.key, scheme)
        if key not in self.lists:
            out = self.work / "peer"
            path = self.work / f"{dataset.key}-{scheme}.curl"
            with open(path, "w") as config:
                for record, url in zip(dataset.records, dataset.urls(self.base_url(scheme))):
                    config.write(f'url = "{url}"\noutput = "{out / record.name.decode("latin-1")}"\n')
            self.lists[key] = path
        return self.lists[key]

    def run_peer(self, dataset, scheme, options, whole_list=True, sync_after=False):
        """One curl process over the data set; its wall and CPU seconds."""
        out = self.work / "peer"
        remove_tree(out)
        out.mkdir()
        dataset.make_directories(out)
        settle()
        command = ["curl", "--silent", "--show-error", "--fail", *options]
        if scheme == "https":
            command += ["--cacert", self.tls / "cert.pem"]
        if whole_list:
            command += ["--config", self.curl_list(dataset, scheme)]
        else:
            record = dataset.records[0]
            command += ["--output", out / record.name.decode("latin-1"), dataset.urls(self.base_url(scheme))[0]]
        cpu_before = children_cpu()
        started = time.monotonic()
        result = subprocess.run([str(c) for c in command], capture_output=True, text=True,
                                timeout=self.settings.run_timeout)
        if sync_after:
            # As the launcher makes its files durable before it records them: syncfs(2).
            descriptor = os.open(out, os.O_RDONLY)
            try:
                check(LIBC.syncfs(descriptor) == 0, f"syncfs: {os.strerror(ctypes.get_errno())}")
            finally:
                os.close(descriptor)
        seconds = time.monotonic() - started
        cpu = children_cpu() - cpu_before
        check(result.returncode == 0, f"curl ended with status {result.returncode}: {result.stderr.strip()[-500:]}")
        dataset.check_copy(out, samples=4)
        self.link.check_alive()
        return {"seconds": seconds, "cpu": cpu}

    # --- update-game beside a busy disk ---

    def run_update_game(self, dataset, scheme, writes_to=None):
        """`update-game apply` over the data set into a fresh game directory: its wall and CPU
        seconds. With `writes_to` "disk", another process writes BUSY_DISK_MIB to the same file
        system without syncing (as a game being copied would), started just before; with
        "memory", the same to a tmpfs, which costs the processor as much and the disk nothing."""
        game_dir = self.fresh_game_directory()
        settle()
        writer = None
        big_file = self.work / "busy-disk" if writes_to == "disk" else Path("/dev/shm/launcher-bench-busy")
        if writes_to:
            with contextlib.suppress(FileNotFoundError):
                big_file.unlink()
            writer = subprocess.Popen(["dd", "if=/dev/zero", f"of={big_file}", "bs=1M", f"count={BUSY_DISK_MIB}",
                                       "status=none"], start_new_session=True)
            # The writer is in full flow, its dirty data piling up, when the update starts.
            wait_until(lambda: big_file.exists() and big_file.stat().st_size >= BUSY_DISK_HEAD_START_MIB * MIB,
                       30, f"dd to write {BUSY_DISK_HEAD_START_MIB} MiB")
        try:
            cpu_before = children_cpu()
            started = time.monotonic()
            result = subprocess.run([str(self.settings.update_game), "apply", "--quiet", "--server",
                                     self.base_url(scheme), "--dir", str(game_dir)], capture_output=True, text=True,
                                    timeout=self.settings.run_timeout)
            seconds = time.monotonic() - started
            cpu = children_cpu() - cpu_before
            written_mib = big_file.stat().st_size / MIB if writer else 0
        finally:
            if writer is not None:
                try:
                    writer.wait(self.settings.run_timeout)
                except subprocess.TimeoutExpired:
                    os.killpg(writer.pid, signal.SIGKILL)
                    writer.wait()
                big_file.unlink(missing_ok=True)
        check(result.returncode == 0, f"update-game apply ended with status {result.returncode}: "
                                      f"{result.stderr.strip()[-1000:]}")
        check(self._complete(game_dir / "maj.conf", dataset), "maj.conf does not name every file at its version")
        dataset.check_copy(game_dir, samples=4)
        flushed_after = None
        if writer is not None:
            check(writer.returncode == 0, f"dd ended with status {writer.returncode}")
            # The writer's data reaches the disk here, not in the next run.
            started = time.monotonic()
            settle()
            flushed_after = time.monotonic() - started
        return {"seconds": seconds, "cpu": cpu, "written_mib": written_mib, "flushed_after": flushed_after}

    # --- the window while a manifest is checked ---

    def run_window_check(self, dataset, scheme):
        """The launcher's update check of the data set's manifest, in its window: how long its
        event loop went without answering a ping (windowping) and how much its peak memory grew,
        from the moment the manifest starts to flow (nginx is held until the window has appeared
        and gone quiet) until AFTER_CHECK_SECONDS after the check ended: refused for too many
        records, or the update offered."""
        game_dir = self.fresh_game_directory()
        settle()
        self.launcher_runs += 1
        home = self.work / "home"
        remove_tree(home)
        refused_expected = dataset.manifest_only
        self.server.hold(True)
        launcher = probe = None
        try:
            launcher = LauncherProcess(self.settings.http_launcher, game_dir, self.display, home,
                                       self.work / f"launcher-{self.launcher_runs}")
            self.launchers.append(launcher)
            launcher.window()
            window_id = wait_until(lambda: self.display.window_id_of(launcher.pid, LAYOUT.window_size), 10,
                                   "the launcher window's id")
            self._wait_quiet(launcher.pid, timeout=10)
            probe = subprocess.Popen([str(self.settings.windowping), "--window", str(window_id)],
                                     env=self.display.environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
            if probe.stdout.readline() != "ready\n":
                raise Failure(f"windowping did not start: {probe.stderr.read()}")
            rss_before = status_kib(launcher.pid, "VmRSS")
            Path(f"/proc/{launcher.pid}/clear_refs").write_text("5")
            started = time.monotonic()
            self.server.hold(False)
            deadline = started + self.settings.run_timeout

            def ended():
                check(not launcher.exited(), f"the launcher ended with status {launcher.process.returncode}")
                check(time.monotonic() < deadline, f"the check did not end within {self.settings.run_timeout} s")
                if refused_expected:
                    return TOO_MANY_RECORDS in launcher.stderr_path.read_text(errors="replace")
                return (game_dir / dataset.directories[-1]).is_dir()
            wait_until(ended, self.settings.run_timeout + 1, "the end of the check", interval=0.01)
            seconds = time.monotonic() - started
            time.sleep(AFTER_CHECK_SECONDS)  # the stalls and memory of what follows the check's end
            peak = status_kib(launcher.pid, "VmHWM")
            check(not launcher.exited(), f"the launcher ended with status {launcher.process.returncode}")
            probe.send_signal(signal.SIGTERM)
            out, errors = probe.communicate(timeout=10)
            check(probe.returncode == 0, f"windowping failed: {errors}")
            pings = dict(item.split("=", 1) for item in out.split())
            if refused_expected:
                # A refused manifest leaves nothing of itself on disk.
                check((game_dir / "maj.txt").stat().st_size == 0, "the refused manifest stays in maj.txt")
        finally:
            self.server.hold(False)
            if probe is not None and probe.poll() is None:
                probe.kill()
                probe.wait()
            if launcher is not None:
                launcher.kill()
                self.launchers.remove(launcher)
        return {"seconds": seconds, "cpu": 0, "growth_kib": peak - rss_before, "rss_kib": rss_before,
                "longest_ms": float(pings["longest_ms"]), "p99_ms": float(pings["p99_ms"]),
                "pings": int(pings["pings"]), "over_100ms": int(pings["over_100ms"]),
                "longest_after": float(pings["longest_sent_at"]) - started}

    def run_line_count(self, dataset, scheme):
        """wc -l over the data set's manifest, as served: a time reference for reading it."""
        cpu_before = children_cpu()
        started = time.monotonic()
        run(["wc", "-l", dataset.root / "Fichiers_jeu" / "maj.txt"], timeout=self.settings.run_timeout)
        return {"seconds": time.monotonic() - started, "cpu": children_cpu() - cpu_before}

    # --- the launcher ---

    def fresh_game_directory(self):
        """A game directory as `cmake --install` lays it out, without a manifest: a first install."""
        game = self.work / "game"
        remove_tree(game)
        pictures = game / "Data" / "Menus" / "Launcher"
        shutil.copytree(self.settings.pictures, pictures)
        for settings_file in ["configuration.conf", "liste_resolution.conf"]:
            shutil.copy(Path(self.settings.repo) / "game-defaults" / settings_file, game / settings_file)
        return game

    def run_launcher(self, dataset, scheme, click_after=None):
        """The launcher's first install of the data set, from the click on « Télécharger et
        installer » to the moment maj.conf names every file at its version. The click comes once
        the launcher has gone quiet, or with `click_after`, that many seconds after its window
        appeared, whatever it is doing then."""
        game_dir = self.fresh_game_directory()
        settle()
        executable = self.settings.https_launcher if scheme == "https" else self.settings.http_launcher
        wrapper = []
        if scheme == "https":
            wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount --bind "$0" /etc/ssl/certs && exec "$@"', str(self.trust_store)]
        mark = self.server.mark()
        self.launcher_runs += 1
        home = self.work / "home"
        remove_tree(home)
        launcher = LauncherProcess(executable, game_dir, self.display, home,
                                   self.work / f"launcher-{self.launcher_runs}", wrapper)
        self.launchers.append(launcher)
        try:
            return self._measure(launcher, dataset, scheme, game_dir, mark, click_after)
        finally:
            launcher.kill()
            self.launchers.remove(launcher)

    def _measure(self, launcher, dataset, scheme, game_dir, mark, click_after):
        window = launcher.window()
        window_seen = time.monotonic()
        # Ready for the click: the manifest is in and the directories are made (which the
        # launcher does just before it offers the update: a click before that does nothing).
        wait_until(lambda: (game_dir / "maj.txt").read_bytes() == dataset.manifest
                   if (game_dir / "maj.txt").exists() else False, 60, "the launcher to fetch the manifest")
        if dataset.directories:
            wait_until(lambda: (game_dir / dataset.directories[-1]).is_dir(), 30, "the game directories")
        offered_after = time.monotonic() - window_seen
        if click_after is None:
            # Then the news page is served (HTTP only: the web view keeps its own trust store and
            # refuses the bench's certificate) and the launcher with its helpers goes quiet.
            if scheme == "http":
                with contextlib.suppress(Failure):
                    wait_until(lambda: any("/pages/news.php" in r[3] for r in self.server.requests_since(mark)),
                               15, "the news page")
            self._wait_quiet(launcher.pid)
        else:
            # As a player clicks: a moment after the window appears, while the launcher, its web
            # view and the machine go on with whatever they are doing.
            time.sleep(max(0.0, window_seen + click_after - time.monotonic()))

        # The update has begun when a file is made where the first game file goes (nginx logs a
        # request only once it is answered, too late for a large file); it has ended when maj.conf
        # names every file.
        first_file_dir = (game_dir / dataset.records[0].name.decode("latin-1")).parent
        watch = DirectoryWatch({game_dir, first_file_dir})
        try:
            rss_before = status_kib(launcher.pid, "VmRSS")
            # The peak resident size starts again from here (VmHWM); the update's peak is read
            # at its end, with no sampling to miss it.
            Path(f"/proc/{launcher.pid}/clear_refs").write_text("5")
            user_before, system_before = process_cpu(launcher.pid, split=True)
            record_writes = 0
            switches_before = context_switches(launcher.pid)
            button = LAYOUT.place(UPDATE_BUTTON)
            self.display.xdotool("mousemove", window[0] + button[0], window[1] + button[1])
            profile = self._start_profile(launcher.pid)
            click_mark = self.server.mark()
            started_at = time.monotonic()
            clicked_after = started_at - window_seen
            self.display.xdotool("click", "1")
            deadline = started_at + self.settings.run_timeout
            update_seen = False
            while True:
                events = watch.events(0.25)
                now = time.monotonic()
                writes = sum(1 for mask, name in events
                             if name == b"maj.conf" and mask & (watch.IN_MOVED_TO | watch.IN_CLOSE_WRITE))
                record_writes += writes
                if writes and self._complete(game_dir / "maj.conf", dataset):
                    break
                check(not launcher.exited(), f"the launcher ended with status {launcher.process.returncode}")
                check(now < deadline, f"the update did not end within {self.settings.run_timeout} s")
                update_seen = update_seen or any(mask & watch.IN_CREATE for mask, _ in events)
                # A click that came before the launcher offered the update does nothing: click
                # again, and count from there.
                if not update_seen and now - started_at > 5:
                    say("nothing written 5 s after the click: clicking again")
                    click_mark = self.server.mark()
                    started_at = time.monotonic()
                    clicked_after = started_at - window_seen
                    self.display.xdotool("click", "1")
                    deadline = started_at + self.settings.run_timeout
            # From the click to the moment the record's last rewrite was seen.
            seconds = now - started_at
            user, system = process_cpu(launcher.pid, split=True)
            user, system = user - user_before, system - system_before
            switches = context_switches(launcher.pid) - switches_before
            peak = status_kib(launcher.pid, "VmHWM")
        finally:
            watch.close()
            self._stop_profile(profile)
        self.link.check_alive()
        dataset.check_copy(game_dir)
        fetched, requests, failed = how_fetched(self.server.requests_since(click_mark))
        check(failed == 0, f"{failed} game-file requests did not answer 200")
        if requests != len(dataset.records):
            say(f"note: {requests} game-file requests for {len(dataset.records)} files")
        return {"seconds": seconds, "cpu": user + system, "user": user, "system": system, "switches": switches,
                "record_writes": record_writes, "growth_kib": peak - rss_before, "rss_kib": rss_before,
                "fetched": fetched, "offered_after": offered_after, "clicked_after": clicked_after}

    def _start_profile(self, pid):
        """With --profile: perf samples the launcher's threads from the click to the end."""
        if not self.settings.profile:
            return None
        directory = Path(self.settings.profile)
        directory.mkdir(parents=True, exist_ok=True)
        output = directory / f"launcher-{self.launcher_runs}.perf.data"
        with open(directory / f"launcher-{self.launcher_runs}.perf.log", "wb") as log:
            process = subprocess.Popen(["perf", "record", "--quiet", "-e", "cpu-clock", "-F", "2000", "-g",
                                        "-p", str(pid), "-o", str(output)], stdout=log, stderr=log,
                                       start_new_session=True)
        # perf opens its events before it samples anything; a short wait for that costs the
        # profiled run nothing that it measures.
        wait_until(lambda: output.exists() or process.poll() is not None, 10, "perf to start")
        return process

    @staticmethod
    def _stop_profile(process):
        if process is None:
            return
        process.send_signal(signal.SIGINT)
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def _wait_quiet(self, pid, timeout=20):
        """Until the launcher's session uses less than 4 % of a core over a quarter second, twice."""
        deadline = time.monotonic() + timeout
        quiet = 0
        last = session_cpu(pid)
        while quiet < 2 and time.monotonic() < deadline:
            time.sleep(0.25)
            now = session_cpu(pid)
            quiet = quiet + 1 if now - last <= 0.01 else 0
            last = now
        if quiet < 2:
            say("note: the launcher did not go quiet before the click")

    @staticmethod
    def _complete(record_path, dataset):
        try:
            if record_path.stat().st_size < dataset.record_size:
                return False
            data = record_path.read_bytes()
        except FileNotFoundError:
            return False
        recorded = {(m.group(1), int(m.group(2))) for m in re.finditer(rb"^\* (\S+) (-?\d+)$", data, re.M)}
        return dataset.expected <= recorded

    def connect_times(self, count=10):
        """TCP handshake times that curl measures against the HTTP port, in seconds."""
        times = []
        for _ in range(count):
            out = run(["curl", "--silent", "--output", "/dev/null", "--write-out", "%{time_connect}",
                       self.base_url("http") + "/pages/news.php"], timeout=30)
            times.append(float(out))
        return times


# --- figures -------------------------------------------------------------------------------------


def median(values):
    return statistics.median(values)


def seconds_text(value):
    return f"{value:.2f} s" if value >= 1 else f"{value * 1000:.0f} ms"


def launcher_text(runs):
    return (f"{seconds_text(median([r['seconds'] for r in runs]))} "
            f"(cpu {median([r['cpu'] for r in runs]):.2f} s, +{median([r['growth_kib'] for r in runs]) / 1024:.1f} MiB; "
            f"{runs[-1]['fetched']})")


def peer_text(name, runs):
    return f"{name} {seconds_text(median([r['seconds'] for r in runs]))} (cpu {median([r['cpu'] for r in runs]):.2f} s)"


def clicks_text(runs):
    """When the clicks came after the window appeared, and when the update was offered."""
    clicked = [r["clicked_after"] for r in runs]
    offered = [r["offered_after"] for r in runs]
    return (f"clicked {min(clicked):.1f}–{max(clicked):.1f} s after the window appeared, the update offered "
            f"{min(offered):.1f}–{max(offered):.1f} s after it")


def met(value, operator, limit):
    return "yes" if (value <= limit if operator == "<=" else value >= limit) else "**no**"


class Figures:
    def __init__(self, bench, settings, rows_path):
        self.bench = bench
        self.runs = settings.runs
        self.rows_path = rows_path
        self.results = {}  # (contender, data set, scheme, round trip) -> list of runs
        self.calibrated = {}  # round trip -> (handshake times, curl --parallel-max 8 median)
        self.idle_wait = settings.idle_wait
        self.started_runs = self.busy_runs = 0
        self.notes = []  # a few words on the run's conditions, under the table

    def row(self, *cells):
        with open(self.rows_path, "a") as rows:
            rows.write("\t".join(cells) + "\n")

    def contenders(self):
        bench = self.bench
        return {
            "launcher": lambda d, s: bench.run_launcher(d, s),
            CLICKED_EARLY: lambda d, s: bench.run_launcher(d, s, click_after=EARLY_CLICK_SECONDS),
            "curl -K": lambda d, s: bench.run_peer(d, s, []),
            "curl --parallel-max 8": lambda d, s: bench.run_peer(d, s, ["--parallel", "--parallel-max", "8"]),
            "curl --http2 --parallel-max 100":
                lambda d, s: bench.run_peer(d, s, ["--http2", "--parallel", "--parallel-max", "100"]),
            "curl": lambda d, s: bench.run_peer(d, s, ["--http2"] if s == "https" else [], whole_list=False),
            "curl, then syncfs": lambda d, s: bench.run_peer(d, s, [], whole_list=False, sync_after=True),
            "window check": lambda d, s: bench.run_window_check(d, s),
            "wc -l": lambda d, s: bench.run_line_count(d, s),
            "update-game": lambda d, s: bench.run_update_game(d, s),
            "update-game, disk busy": lambda d, s: bench.run_update_game(d, s, writes_to="disk"),
            "update-game, dd to tmpfs": lambda d, s: bench.run_update_game(d, s, writes_to="memory"),
        }

    def measure(self, dataset, scheme, rtt_ms, names, wait_idle=True):
        """`runs` runs of each contender, their order reversed every other run; results kept, so
        that a figure needing a measurement made by another reuses it. Without `wait_idle`, each
        run starts at once, however busy the machine is."""
        self.bench.link.set_rtt(rtt_ms)
        self.bench.server.serve(dataset.root)
        key = lambda name: (name, dataset.key, scheme, rtt_ms, wait_idle)  # noqa: E731
        wanted = [n for n in names if key(n) not in self.results]
        contenders = self.contenders()
        for i in range(self.runs):
            order = wanted if i % 2 == 0 else wanted[::-1]
            for name in order:
                if wait_idle:
                    self.started_runs += 1
                    if self.idle_wait > 0 and not wait_for_idle(self.idle_wait):
                        self.busy_runs += 1
                        say(f"note: the machine was still busy after {self.idle_wait:g} s; running anyway")
                result = contenders[name](dataset, scheme)
                self.results.setdefault(key(name), []).append(result)
                extra = (f" (user {result['user']:.2f} s, system {result['system']:.2f} s) growth={result['growth_kib']} KiB"
                         f" context_switches={result['switches']} record_writes={result['record_writes']}"
                         f" {result['fetched']}" if "switches" in result else "")
                if "longest_ms" in result:
                    extra += (f" growth={result['growth_kib']} KiB longest_ping={result['longest_ms']:.1f} ms"
                              f" ({result['longest_after']:.2f} s in) p99={result['p99_ms']:.1f} ms"
                              f" pings={result['pings']} over_100ms={result['over_100ms']}")
                if "written_mib" in result and result["flushed_after"] is not None:
                    extra += f" dd_written={result['written_mib']:.0f} MiB sync_after={result['flushed_after']:.1f} s"
                if "clicked_after" in result:
                    extra += (f" clicked {result['clicked_after']:.2f} s after the window appeared"
                              f" (offered after {result['offered_after']:.2f} s)")
                say(f"{dataset.label} {scheme} {rtt_ms} ms, {name}{'' if wait_idle else ' (no idle wait)'}, run {i + 1}: "
                    f"{result['seconds']:.3f} s cpu {result['cpu']:.2f} s{extra}")
        return {n: self.results[key(n)] for n in names}

    def small_loopback(self):
        data = self.bench.dataset("small5000", "5,000 × 4 KiB")
        r = self.measure(data, "http", 0, ["launcher", "curl -K", "curl --parallel-max 8"])
        launcher = median([x["seconds"] for x in r["launcher"]])
        sequential = median([x["seconds"] for x in r["curl -K"]])
        parallel = median([x["seconds"] for x in r["curl --parallel-max 8"]])
        self.row("1 5,000 × 4 KiB, loopback, HTTP/1.1", launcher_text(r["launcher"]), peer_text("curl -K", r["curl -K"]),
                 f"{launcher / sequential:.2f}", "≤ 1.0", met(launcher / sequential, "<=", 1.0))
        self.cpu_row("1 CPU time of the same", r["launcher"], r["curl -K"])
        self.row("1 same, beside curl --parallel-max 8", "", peer_text("curl --parallel-max 8", r["curl --parallel-max 8"]),
                 f"{launcher / parallel:.2f}", "(reported)", "—")
        # As a player clicks: early, while the window's web view may still be loading, and
        # without waiting for the machine; curl -K runs in the same conditions beside it.
        early = self.measure(data, "http", 0, [CLICKED_EARLY, "curl -K"], wait_idle=False)
        launcher = median([x["seconds"] for x in early[CLICKED_EARLY]])
        sequential = median([x["seconds"] for x in early["curl -K"]])
        self.row(f"1 same, clicked {EARLY_CLICK_SECONDS:g} s after the window appeared, no idle wait",
                 launcher_text(early[CLICKED_EARLY]), peer_text("curl -K", early["curl -K"]),
                 f"{launcher / sequential:.2f}", "≤ 1.0", met(launcher / sequential, "<=", 1.0))
        self.cpu_row("1 CPU time of the same", early[CLICKED_EARLY], early["curl -K"])
        self.notes.append(f"Figure 1, clicked early: {clicks_text(early[CLICKED_EARLY])}.")

    def cpu_row(self, label, launcher_runs, peer_runs):
        """The launcher's CPU time (every thread, click to end) beside curl's."""
        launcher = median([x["cpu"] for x in launcher_runs])
        peer = median([x["cpu"] for x in peer_runs])
        self.row(label, f"cpu {launcher:.2f} s (user {median([x['user'] for x in launcher_runs]):.2f} s, "
                        f"system {median([x['system'] for x in launcher_runs]):.2f} s)",
                 f"curl -K cpu {peer:.2f} s", f"{launcher / peer:.2f}", "≤ 1.0", met(launcher / peer, "<=", 1.0))

    def small_rtt(self, rtt_ms):
        data = self.bench.dataset("small5000", "5,000 × 4 KiB")
        r = self.measure(data, "http", rtt_ms, ["launcher", "curl --parallel-max 8"])
        launcher = median([x["seconds"] for x in r["launcher"]])
        parallel = median([x["seconds"] for x in r["curl --parallel-max 8"]])
        self.row(f"2 5,000 × 4 KiB, {rtt_ms} ms RTT, HTTP/1.1", launcher_text(r["launcher"]),
                 peer_text("curl --parallel-max 8", r["curl --parallel-max 8"]), f"{launcher / parallel:.2f}", "≤ 1.15",
                 met(launcher / parallel, "<=", 1.15))

    def small_https(self):
        data = self.bench.dataset("small5000", "5,000 × 4 KiB")
        name = "curl --http2 --parallel-max 100"
        r = self.measure(data, "https", 20, ["launcher", name])
        launcher = median([x["seconds"] for x in r["launcher"]])
        peer = median([x["seconds"] for x in r[name]])
        self.row("3 5,000 × 4 KiB, 20 ms RTT, HTTPS + HTTP/2", launcher_text(r["launcher"]), peer_text(name, r[name]),
                 f"{launcher / peer:.2f}", "≤ 1.5", met(launcher / peer, "<=", 1.5))

    def large(self):
        data = self.bench.dataset("large", "1 GiB")
        for scheme, label in [("http", "HTTP/1.1"), ("https", "HTTPS + HTTP/2")]:
            names = ["launcher", "curl"] + (["curl, then syncfs"] if scheme == "http" else [])
            r = self.measure(data, scheme, 0, names)
            launcher = median([x["seconds"] for x in r["launcher"]])
            peer = median([x["seconds"] for x in r["curl"]])
            speed = lambda seconds: f"{data.total_bytes / MIB / seconds:.0f} MiB/s"  # noqa: E731
            self.row(f"4 1 GiB, loopback, {label}: speed", f"{speed(launcher)}; {launcher_text(r['launcher'])}",
                     f"{speed(peer)}; {peer_text('curl --http2' if scheme == 'https' else 'curl', r['curl'])}", f"{peer / launcher:.2f}", "≥ 0.95",
                     met(peer / launcher, ">=", 0.95))
            growth = median([x["growth_kib"] for x in r["launcher"]]) / 1024
            self.row(f"4 1 GiB, loopback, {label}: peak memory growth", f"+{growth:.1f} MiB "
                     f"(from {median([x['rss_kib'] for x in r['launcher']]) / 1024:.0f} MiB)", "", "", "≤ 32 MiB",
                     met(growth, "<=", 32))
            if "curl, then syncfs" in r:
                durable = median([x["seconds"] for x in r["curl, then syncfs"]])
                self.row(f"4 1 GiB, loopback, {label}: beside a durable copy", "",
                         f"{speed(durable)}; {peer_text('curl, then syncfs', r['curl, then syncfs'])}",
                         f"{durable / launcher:.2f}", "(reported)", "—")

    def growth(self):
        small = self.bench.dataset("small5000", "5,000 × 4 KiB")
        big = self.bench.dataset("small20000", "20,000 × 4 KiB")
        r5 = self.measure(small, "http", 0, ["launcher", "curl -K"])
        r20 = self.measure(big, "http", 0, ["launcher", "curl -K"])
        l5, l20 = (median([x["seconds"] for x in r["launcher"]]) for r in (r5, r20))
        c5, c20 = (median([x["seconds"] for x in r["curl -K"]]) for r in (r5, r20))
        self.row("5 20,000 × 4 KiB, loopback, HTTP/1.1", launcher_text(r20["launcher"]), peer_text("curl -K", r20["curl -K"]),
                 f"{l20 / c20:.2f}", "(reported)", "—")
        self.row("5 growth 5,000 → 20,000 files", f"{l20 / l5:.2f} ×", f"curl -K {c20 / c5:.2f} ×", "", "≤ 4.4",
                 met(l20 / l5, "<=", 4.4))

    def many_records(self):
        huge = self.bench.dataset("records14m", "14,000,000 records", manifest_only=True)
        r = self.measure(huge, "http", 0, ["window check", "wc -l"])
        control = self.measure(self.bench.dataset("small5000", "5,000 × 4 KiB"), "http", 0,
                               ["window check"])["window check"]
        runs = r["window check"]
        refused = median([x["seconds"] for x in runs])
        line_count = median([x["seconds"] for x in r["wc -l"]])
        size = f"{huge.manifest_size / 1e6:.0f} MB"
        self.row(f"8 manifest of 14,000,000 records of 18 bytes ({size}), loopback: refusal",
                 f"refused {seconds_text(refused)} after the manifest began to flow",
                 peer_text("wc -l", r["wc -l"]), f"{refused / line_count:.2f}", "(reported)", "—")
        growth = median([x["growth_kib"] for x in runs]) / 1024
        self.row("8 same: peak memory growth, manifest's start to 2 s after the refusal",
                 f"+{growth:.1f} MiB (from {median([x['rss_kib'] for x in runs]) / 1024:.0f} MiB)",
                 f"5,000 records, checked: +{median([x['growth_kib'] for x in control]) / 1024:.1f} MiB", "",
                 "≤ 64 MiB", met(growth, "<=", 64))
        longest = median([x["longest_ms"] for x in runs])
        self.row("8 same: longest the window's event loop went without answering",
                 f"{longest:.0f} ms (worst run {max(x['longest_ms'] for x in runs):.0f} ms; "
                 f"p99 {median([x['p99_ms'] for x in runs]):.1f} ms of {median([x['pings'] for x in runs]):.0f} pings)",
                 f"5,000 records, checked: {median([x['longest_ms'] for x in control]):.0f} ms "
                 f"(worst {max(x['longest_ms'] for x in control):.0f} ms)", "",
                 "≤ 100 ms", met(max(x["longest_ms"] for x in runs), "<=", 100))
        self.notes.append("Figure 8: the longest unanswered pings came "
                          + ", ".join(f"{x['longest_after']:.2f} s" for x in runs)
                          + " after the manifest began to flow (refused after "
                          + ", ".join(f"{x['seconds']:.2f} s" for x in runs) + "); the 5,000-record check ended after "
                          + ", ".join(f"{x['seconds']:.2f} s" for x in control) + ".")

    def busy_disk(self):
        data = self.bench.dataset("small5000", "5,000 × 4 KiB")
        r = self.measure(data, "http", 0, ["update-game", "update-game, disk busy", "update-game, dd to tmpfs"])
        idle = median([x["seconds"] for x in r["update-game"]])
        busy = median([x["seconds"] for x in r["update-game, disk busy"]])
        self.row("9 5,000 × 4 KiB by update-game apply, loopback, disk idle", peer_text("update-game", r["update-game"]),
                 "", "", "(reference)", "—")
        written = [x["written_mib"] for x in r["update-game, disk busy"]]
        self.row(f"9 same while dd writes {BUSY_DISK_MIB:,} MiB to the same file system, unsynced",
                 peer_text("update-game", r["update-game, disk busy"]), f"update-game, disk idle {seconds_text(idle)}",
                 f"{busy / idle:.2f}", "≤ 1.3", met(busy / idle, "<=", 1.3))
        memory = median([x["seconds"] for x in r["update-game, dd to tmpfs"]])
        self.row(f"9 same while dd writes {BUSY_DISK_MIB:,} MiB to a tmpfs (its processor time alone)",
                 peer_text("update-game", r["update-game, dd to tmpfs"]), f"update-game, disk idle {seconds_text(idle)}",
                 f"{memory / idle:.2f}", "(reported)", "—")
        flushed = [x["flushed_after"] for x in r["update-game, disk busy"]]
        self.notes.append(f"Figure 9: dd had written {min(written):,.0f}–{max(written):,.0f} MiB when update-game "
                          f"ended (it starts once dd has written {BUSY_DISK_HEAD_START_MIB} MiB); the sync after "
                          f"each busy run took {min(flushed):.1f}–{max(flushed):.1f} s.")

    def calibrate(self, rtt_ms):
        """Whether the link is what it claims: curl's handshake time at this round trip, and
        5,000 × 4 KiB by curl --parallel-max 8 next to the 625 round trips it needs at least."""
        data = self.bench.dataset("small5000", "5,000 × 4 KiB")
        self.bench.link.set_rtt(rtt_ms)
        times = self.bench.connect_times()
        runs = self.measure(data, "http", rtt_ms, ["curl --parallel-max 8"])["curl --parallel-max 8"]
        self.calibrated[rtt_ms] = (times, median([r["seconds"] for r in runs]))
        say(f"{rtt_ms} ms: time_connect median {median(times) * 1000:.2f} ms")

    def write_calibration(self, path):
        """The calibration table, once netdelay has reported on each round trip."""
        self.bench.link.stop()
        lines = ["| Round trip set | curl time_connect, median of 10 (min–max) | curl --parallel-max 8, "
                 "5,000 × 4 KiB (median) | 625 × RTT | netdelay, over every packet at that round trip |",
                 "|---|---|---|---|---|"]
        for rtt_ms, (times, parallel) in sorted(self.calibrated.items()):
            report = netdelay_summary(self.bench.link.reports.get(rtt_ms))
            lines.append(f"| {rtt_ms} ms | {median(times) * 1000:.2f} ms ({min(times) * 1000:.2f}–"
                         f"{max(times) * 1000:.2f}) | {seconds_text(parallel)} | "
                         f"{seconds_text(625 * rtt_ms / 1000) if rtt_ms else '—'} | {report} |")
        Path(path).write_text("\n".join(lines) + "\n")
        say("link calibration:\n" + "\n".join(lines))


def netdelay_summary(report):
    """netdelay's closing line in a few words."""
    if report is None:
        return "none (plain loopback)"
    values = dict(field.split("=", 1) for field in report.split() if "=" in field)
    try:
        return (f"{int(values['packets']):,} packets, up to {values['max_held']} held; released late by "
                f"{float(values['late_mean_us']):.0f} µs on average, {values['late_p99_us']} µs at the 99th "
                f"percentile, {float(values['late_max_us']) / 1000:.1f} ms at most; read "
                f"{float(values['pickup_mean_us']):.0f} µs after arrival (counted in the hold); "
                f"{values['overflow']} overflows, {values['no_buffer']} lost notices")
    except (KeyError, ValueError):
        return report


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repo", required=True)
    parser.add_argument("--data", required=True, help="the data sets' directory (small5000, small20000, large)")
    parser.add_argument("--work", required=True, help="scratch directory, emptied first")
    parser.add_argument("--pictures", required=True, help="the launcher's pictures (Data/Menus/Launcher)")
    parser.add_argument("--pictures-tool", required=True, help="draw-pictures, which tells the window's geometry")
    parser.add_argument("--http-launcher", required=True)
    parser.add_argument("--https-launcher", required=True)
    parser.add_argument("--netdelay", required=True)
    parser.add_argument("--update-game", required=True, help="update-game, for figure 9")
    parser.add_argument("--windowping", required=True, help="windowping, for figure 8")
    parser.add_argument("--http-port", type=int, required=True)
    parser.add_argument("--https-port", type=int, required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--figures", default="0 1 2 3 4 5")
    parser.add_argument("--run-timeout", type=float, default=900, help="seconds allowed to one run of one contender")
    parser.add_argument("--idle-wait", type=float, default=60,
                        help="seconds a run waits at most for the machine to be idle first (0: never waits)")
    parser.add_argument("--notes", required=True, help="where a few words on the run's conditions go")
    parser.add_argument("--profile", help="a directory for a perf profile of each launcher run (click to end); "
                                          "the profiler's own cost lands on the figures")
    parser.add_argument("--rows", required=True)
    parser.add_argument("--calibration", required=True)
    return parser.parse_args()


def main():
    global LAYOUT
    settings = parse_arguments()
    LAYOUT = WindowLayout(settings.pictures_tool)
    # `ip netns exec` shows the namespace's own interfaces in /sys: the bench's has loopback only.
    interfaces = sorted(os.listdir("/sys/class/net"))
    if interfaces != ["lo"]:
        sys.exit(f"netbench.py: this namespace has the interfaces {interfaces}; it runs only in one with loopback "
                 "alone, which bench/run.sh makes (its firewall is changed)")
    figures = set(settings.figures.split())
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    with contextlib.ExitStack() as cleanups:
        bench = Bench(settings, cleanups)
        run_figures = Figures(bench, settings, settings.rows)
        try:
            # Grouped by round trip, so that the link changes as seldom as it can.
            for rtt_ms, steps in [(0, [("1", run_figures.small_loopback), ("5", run_figures.growth),
                                       ("4", run_figures.large), ("8", run_figures.many_records),
                                       ("9", run_figures.busy_disk)]),
                                  (20, [("2", lambda: run_figures.small_rtt(20)), ("3", run_figures.small_https)]),
                                  (50, [("2", lambda: run_figures.small_rtt(50))])]:
                for figure, step in steps:
                    if figure in figures:
                        step()
                if "0" in figures:
                    run_figures.calibrate(rtt_ms)
            if "0" in figures:
                run_figures.write_calibration(settings.calibration)
            if run_figures.busy_runs:
                run_figures.notes.append(
                    f"{run_figures.busy_runs} of {run_figures.started_runs} runs that wait for an idle machine "
                    f"started while it was busy with other work after a wait of {settings.idle_wait:g} s.")
            if run_figures.notes:
                Path(settings.notes).write_text("".join(note + "\n" for note in run_figures.notes))
        except Failure as failure:
            say(f"FAILED: {failure}")
            sys.exit(1)


if __name__ == "__main__":
    main()
