#!/usr/bin/env python3
"""The desktop shell against WebKitGTK's own browser, MiniBrowser, on the same pages in the same
run (`scripts/bench shell`): on an Xvfb screen of its own with openbox, each figure repeated
(--rounds, at least 5), each repetition interleaved with its reference, min and median printed,
with the load average it ran under.

1. start-up: exec of kesu-desktop-shell (through tools/peers/fake-launcher, with a launcher
   session, on tools/peers/chat-page served on loopback) to the chat page's first report reaching
   its server after the shell delivered "bootstrap"; the reference is `MiniBrowser CHAT-URL` from
   exec to that page's first report. In the same shell run: exec to the orb showing its companion
   (its middle painted on the screen's frame buffer).
2. memory: PSS (/proc/PID/smaps_rollup) summed over the program and every process it started, 5 s
   after both pages showed; the reference is `MiniBrowser CHAT-URL COMPANION-URL`, the official
   companion page (as the shell installed it) served over loopback.
3. idle: processor time (/proc/PID/stat, all threads, every process of the tree) and wake-ups
   (voluntary context switches of every thread, /proc/PID/task/TID/status) over --idle seconds
   (60 for the reported figure) right after the memory reading; the shell's own threads are listed
   by name with their wake-ups per second.
4. bridge: the chat page posts update_request (no launcher session) and awaits update_result,
   --trips times one after another; median and p99. The reference is bench/bridge_reference.cpp
   (one web view, a script message handler answering through
   webkit_web_view_call_async_javascript_function) on the same page, answering the same text.
   Each trip is timed in the program by bench/trip_clock.cpp, preloaded into both alike (the
   page's performance.now() counts whole milliseconds; its mean is printed as a cross-check),
   which also splits off the program's own part (from reading the post to answering).
   --variants runs the reference more times a round, taking one step of the shell's way each
   (the web extension's user messages in place of the script message handler; a main-loop hop
   before answering; both; both in a web context of its own with the shell's settings; both with
   a second window and web view beside, as the orb), to show what each step costs by itself.
   Each round also runs both programs once more with fixed placement: the program's process
   (every thread) on one processor and its web processes on another, the trips' four threads
   then sharing two processors. A round trip is six hand-overs between threads, four of them
   across processes; where the kernel spreads them over idle processors, each waits for its
   processor to wake, which on a virtual machine costs from about 10 to 50 us depending on how
   long that processor had been halted, so the free figure swings between rounds with the
   machine's state rather than with either program's work; the fixed one shows the work.
   With --variants, the reference with the extension channel runs with fixed placement too.
   bench/wake_ring measures the machine's own hand-over each round (a token around six processes,
   across processors, then on one), the floor under a trip's six hand-overs.

  bench/shell_bench.py [--bin DIR] [--rounds 5] [--idle 60] [--trips 1000] [--display 120]
                       [--only startup,bridge] [--variants] [--no-fixed] [--keep DIR]
"""
import argparse
import bisect
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
ORB_TITLE = "Tavren · 桌面伙伴"
TICK = os.sysconf("SC_CLK_TCK")
WAIT = 120  # seconds: at most, for anything a run waits on
# WebKit's performance.now() counts whole milliseconds, ten times a round trip: the page's own
# figure (groups of this many trips in a row, each group's mean one sample) is only the cross-check.
# The figure is bench/trip_clock.cpp's, preloaded into both programs: CLOCK_MONOTONIC at each
# answer the program hands WebKit, so that neighbouring stamps are one round trip apart.
GROUP = 10
ANSWER = "update_result"
# The reference with one step of the shell's own way each (bench/bridge_reference.cpp), for
# --variants: what the step costs by itself.
VARIANTS = (("ref + extension channel", ("--extension", "@EXTENSION")),
            ("ref + main-loop hop", ("--hop",)),
            ("ref + both", ("--extension", "@EXTENSION", "--hop")),
            ("ref + both, own context", ("--extension", "@EXTENSION", "--hop", "--context",
                                         "@CONTEXT")),
            # A page that only shows: the second web process exists, as the orb's does, but
            # does nothing during the trips (as the orb's page does not).
            ("ref + both, second view", ("--extension", "@EXTENSION", "--hop", "--second",
                                         "data:text/html,<p>orb</p>")))


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---- /proc readings ----------------------------------------------------------------------------

def stat_fields(pid, task=None):
    path = f"/proc/{pid}/stat" if task is None else f"/proc/{pid}/task/{task}/stat"
    with open(path) as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()  # from field 3 (state) on


def process_tree(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            children.setdefault(int(stat_fields(entry)[1]), []).append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def pss_kib(pid):
    for line in read_text(f"/proc/{pid}/smaps_rollup").splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    try:
        fields = stat_fields(pid)
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_switches(pid):
    """{tid: (name, voluntary switches)} of the process's threads."""
    found = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for tid in tasks:
        name = read_text(f"/proc/{pid}/task/{tid}/comm").strip()
        for line in read_text(f"/proc/{pid}/task/{tid}/status").splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                found[int(tid)] = (name, int(line.split()[1]))
    return found


def name_of(pid):
    return read_text(f"/proc/{pid}/comm").strip() or str(pid)


class Snapshot:
    """Processor time and wake-ups of a process tree at one moment."""

    def __init__(self, pid):
        self.at = time.monotonic()
        self.tree = process_tree(pid)
        self.cpu = {p: cpu_seconds(p) for p in self.tree}
        self.threads = {p: thread_switches(p) for p in self.tree}


def idle_cost(before, after, own_pid):
    seconds = after.at - before.at
    cpu = sum(after.cpu.get(p, 0) - before.cpu.get(p, 0) for p in after.tree)
    wakeups = 0
    own = {}
    for p in after.tree:
        for tid, (name, count) in after.threads.get(p, {}).items():
            start = before.threads.get(p, {}).get(tid, (name, 0))[1]
            wakeups += count - start
            if p == own_pid:
                own[name] = own.get(name, 0) + (count - start)
    parts = []
    for p in after.tree:
        woke = sum(count - before.threads.get(p, {}).get(tid, (name, 0))[1]
                   for tid, (name, count) in after.threads.get(p, {}).items())
        parts.append((name_of(p), after.cpu.get(p, 0) - before.cpu.get(p, 0), woke / seconds))
    return {"cpu_s": cpu, "wakeups_per_s": wakeups / seconds, "seconds": seconds,
            "own_threads": {k: v / seconds for k, v in own.items()}, "parts": parts}


def memory(pid):
    parts = [(name_of(p), pss_kib(p)) for p in process_tree(pid)]
    return sum(k for _, k in parts), parts


# ---- the screen --------------------------------------------------------------------------------

class Screen:
    """Xvfb with its frame buffer in a file (what the windows painted), and openbox."""

    def __init__(self, work, display):
        self.fbdir = os.path.join(work, "fb")
        os.makedirs(self.fbdir)
        self.display = f":{display}"
        self.xvfb = subprocess.Popen(
            ["Xvfb", self.display, "-nolisten", "tcp", "-fbdir", self.fbdir, "-screen", "0",
             "1440x900x24"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.fb = os.path.join(self.fbdir, "Xvfb_screen0")
        for _ in range(200):
            if os.path.exists(self.fb) and os.path.exists(f"/tmp/.X11-unix/X{display}"):
                break
            time.sleep(0.05)
        else:
            raise SystemExit(f"shell bench: Xvfb did not start on {self.display}")
        os.environ["DISPLAY"] = self.display
        # The desktop's session bus, which the launcher hands the shell: without one, GLib and
        # libdbus start a bus of their own (dbus-launch --autolaunch) in each program, at times
        # more than once, which a desktop never sees.
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.openbox = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        with open(self.fb, "rb") as f:
            header = f.read(100)
        fields = struct.unpack(">25I", header)
        self.offset = fields[0] + fields[19] * 12
        self.line = fields[12]
        time.sleep(0.5)

    def pixel(self, x, y):
        with open(self.fb, "rb") as f:
            f.seek(self.offset + y * self.line + x * 4)
            b, g, r, _ = f.read(4)
        return (r, g, b)

    def close(self):
        for p in (self.openbox, self.bus, self.xvfb):
            p.terminate()
            p.wait()


# ---- the chat page's server --------------------------------------------------------------------

class ChatPage:
    def __init__(self):
        self.proc = subprocess.Popen(
            ["node", os.path.join(ROOT, "tools/peers/chat-page/server.mjs"), "--port", "0",
             "--stamp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.port = int(self.proc.stdout.readline())
        self.reports = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                value = json.loads(line)
            except ValueError:
                continue
            with self.changed:
                self.reports.append(value)
                self.changed.notify_all()

    def url(self, path="/?device=dev-1&host=desktop"):
        return f"http://127.0.0.1:{self.port}{path}"

    def wait(self, test, timeout=WAIT):
        """The first report that passes the test, once there is one; None after the timeout."""
        deadline = time.monotonic() + timeout
        with self.changed:
            seen = 0
            while True:
                for report in self.reports[seen:]:
                    if test(report):
                        return report
                seen = len(self.reports)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)

    def command(self, value):
        self.proc.stdin.write(json.dumps(value) + "\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait()


def is_report(kind):
    return lambda r: r.get("report") == kind


def is_request(path):
    return lambda r: r.get("report") == "request" and r.get("path") == path


def is_received(kind):
    return lambda r: (r.get("report") == "received" and isinstance(r.get("data"), dict)
                      and r["data"].get("type") == kind)


def at(report):
    return int(report["at_ns"]) / 1e6  # milliseconds


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


CLOCK_CAPACITY = 1 << 20  # bench/trip_clock.cpp's kCapacity


def clock_trips(path, count):
    """The last `count` answers' stamps (bench/trip_clock.cpp) as count - 1 round trips, in
    milliseconds, and each trip's parts: {"inside": the program's own part (heard to answer),
    "web": the answer to the next post handed to WebKit in the web process, "to_ui": that
    post's way to the program's handler}; the last two only where the web process stamps."""
    def array(f, index):
        f.seek(8 * (CLOCK_CAPACITY + 1) * index)
        n = struct.unpack("<Q", f.read(8))[0]
        return struct.unpack(f"<{n}Q", f.read(8 * n))

    with open(path, "rb") as f:
        answers, heard, sent = array(f, 0), array(f, 1), array(f, 2)
    if len(answers) < count:
        raise RuntimeError(f"the trip clock saw {len(answers)} answers of {count}")
    at = answers[-count:]
    trips = [(b - a) / 1e6 for a, b in zip(at, at[1:])]
    parts = {"inside": [], "web": [], "to_ui": []}
    for before, answer in zip(at, at[1:]):
        # The last post heard before the answer; the last one sent before that.
        h = bisect.bisect_right(heard, answer) - 1
        if h < 0 or heard[h] <= before:
            continue
        parts["inside"].append((answer - heard[h]) / 1e6)
        s = bisect.bisect_right(sent, heard[h]) - 1
        if s >= 0 and sent[s] > before:
            parts["web"].append((sent[s] - before) / 1e6)
            parts["to_ui"].append((heard[h] - sent[s]) / 1e6)
    return trips, parts


def end_tree(pid):
    """Ends what a program started and left behind (its WebKit processes end with it)."""
    for _ in range(100):
        if len(process_tree(pid)) <= 1:
            return
        time.sleep(0.05)


def fixed_placement():
    """The two processors the fixed-placement runs use: the last two this bench may use."""
    allowed = sorted(os.sched_getaffinity(0))
    return (allowed[-2], allowed[-1]) if len(allowed) >= 2 else None


def wake_ring(bin_dir, cpus):
    """bench/wake_ring's median hand-over in microseconds around a ring on these processors."""
    done = subprocess.run([os.path.join(bin_dir, "wake_ring"), "2000", ",".join(map(str, cpus))],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)["hop_us"]


def pin(pid, placement):
    """The program's process (every thread) on the first processor, each of its web processes
    on the second."""
    ui_cpu, web_cpu = placement
    for p in process_tree(pid):
        cpu = ui_cpu if p == pid else web_cpu if name_of(p) == "WebKitWebProces" else None
        if cpu is None:
            continue
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                os.sched_setaffinity(int(tid), {cpu})
            except OSError:
                pass  # a thread that just ended


# ---- the runs ----------------------------------------------------------------------------------

class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.bin = args.bin
        self.shell_home = os.path.join(work, "shell-home")
        self.mini_home = os.path.join(work, "mini-home")
        os.makedirs(self.shell_home)
        os.makedirs(self.mini_home)
        self.bundle = os.path.join(work, "bundle")
        os.makedirs(os.path.join(self.bundle, "Contents"))
        self.companion_dir = None
        self.no_events = os.path.join(work, "no-events.jsonl")
        open(self.no_events, "w").close()
        self.reply = None

    def env(self, home, clock=None):
        env = {k: os.environ[k] for k in ("PATH", "LANG", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS")
               if k in os.environ}
        env["HOME"] = home
        if clock:
            env.update({"LD_PRELOAD": os.path.join(self.bin, "trip_clock.so"),
                        "KESU_TRIP_CLOCK": clock, "KESU_TRIP_CLOCK_ANSWER": ANSWER})
        return env

    def clock_file(self):
        path = os.path.join(self.work, "trip-clock")
        if os.path.exists(path):
            os.unlink(path)
        return path

    def orb_point(self):
        # The orb's place on a fresh profile (1440x900, right edge less 24, two thirds down), where
        # the companion's emblem sits in the middle.
        return (1381, 311)

    def shell_run(self, session=True, idle=0.0, trips=0, placement=None):
        page = ChatPage()
        started = os.path.join(self.work, "started")
        pid_file = os.path.join(self.work, "shell.pid")
        for f in (started, pid_file):
            if os.path.exists(f):
                os.unlink(f)
        config = json.dumps({"endpoint": page.url("/"), "device_id": "dev-1"})
        clock = self.clock_file() if trips else None
        point = self.orb_point()
        before = self.screen.pixel(*point)
        launcher = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools/peers/fake-launcher/fake_launcher.py"),
             "--bundle", self.bundle, "--child", os.path.join(self.bin, "kesu-desktop-shell"),
             "--frameworks", os.path.join(self.bin, "..", "Frameworks"),
             "--started", started, "--pid-file", pid_file, "--config-json", config]
            # As the launcher answers: the event subscription is "ready" and stays open.
            + ["--events", self.no_events, "--pass", "DBUS_SESSION_BUS_ADDRESS"]
            + ([] if session else ["--no-session"])
            + ([f"--pass={k}" for k in ("LD_PRELOAD", "KESU_TRIP_CLOCK", "KESU_TRIP_CLOCK_ANSWER")]
               if clock else [])
            + ["--", "--config", "@CONFIG", "--allow-loopback-development", "--show-chat"],
            env=self.env(self.shell_home, clock), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        result = {}
        try:
            # The orb: its middle painted something other than the desktop and the clear window.
            orb_at = None
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                shown = self.screen.pixel(*point)
                if shown != before and shown != (0, 0, 0):
                    orb_at = time.monotonic_ns() / 1e6
                    break
                time.sleep(0.002)
            boot = page.wait(is_received("bootstrap"))
            if boot is None or orb_at is None:
                raise RuntimeError("the shell's chat page or orb never showed")
            exec_at = int(open(started).read()) / 1e6
            shell_pid = int(open(pid_file).read())
            loaded = page.wait(is_report("loaded"))
            result["startup_ms"] = at(boot) - exec_at
            result["loaded_ms"] = at(loaded) - exec_at
            result["asked_ms"] = at(page.wait(is_request("/"))) - exec_at
            result["orb_ms"] = orb_at - exec_at
            if idle:
                # 5 s after both pages showed.
                time.sleep(max(0.0, max(at(boot), orb_at) / 1e3 + 5 - time.monotonic()))
                result["pss_kib"], result["pss_parts"] = memory(shell_pid)
                first = Snapshot(shell_pid)
                time.sleep(idle)
                result["idle"] = idle_cost(first, Snapshot(shell_pid), shell_pid)
            if trips:
                page.command({"do": "post", "message": {"type": "update_request"}})
                answer = page.wait(is_received("update_result"))
                self.reply = json.dumps(answer["data"], ensure_ascii=False, separators=(",", ":"))
                shell_pid = int(open(pid_file).read())
                if placement:
                    pin(shell_pid, placement)
                first = Snapshot(shell_pid)
                result["page_trips"] = self.round_trips(page, trips)
                result["trips"], result["parts"] = clock_trips(clock, trips)
                result["trip_cpu"] = idle_cost(first, Snapshot(shell_pid), shell_pid)["parts"]
            return result
        finally:
            stop(launcher)
            page.close()

    def round_trips(self, page, count):
        page.command({"do": "round_trips", "message": {"type": "update_request"},
                      "answer": "update_result", "count": count, "group": GROUP})
        done = page.wait(lambda r: r.get("report") == "done" and r.get("do") == "round_trips",
                         WAIT * 3)
        if done is None:
            raise RuntimeError("the round trips never ended")
        return done["times"]

    def mini_run(self, two_pages, idle=0.0):
        page = ChatPage()
        urls = [page.url()]
        companion = None
        if two_pages:
            companion = subprocess.Popen(
                [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "0", "--directory",
                 self.companion_dir], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                env=dict(os.environ, PYTHONUNBUFFERED="1"))
            line = companion.stdout.readline()  # "Serving HTTP on 127.0.0.1 port N ..."
            port = int(line.split(" port ")[1].split()[0])
            served = threading.Event()
            served_at = []

            def watch():
                for text in companion.stdout:
                    if "GET /" + self.companion_entry in text and not served.is_set():
                        served_at.append(time.monotonic())
                        served.set()
            threading.Thread(target=watch, daemon=True).start()
            urls.append(f"http://127.0.0.1:{port}/{self.companion_entry}")
        exec_at = time.monotonic_ns() / 1e6
        mini = subprocess.Popen([MINIBROWSER] + urls, env=self.env(self.mini_home),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        result = {}
        try:
            loaded = page.wait(is_report("loaded"))
            if loaded is None:
                raise RuntimeError("MiniBrowser's chat page never loaded")
            result["startup_ms"] = at(loaded) - exec_at
            result["asked_ms"] = at(page.wait(is_request("/"))) - exec_at
            if idle:
                if not served.wait(WAIT):
                    raise RuntimeError("MiniBrowser never asked for the companion page")
                # 5 s after both pages showed (the companion: after it was asked for).
                time.sleep(max(0.0, max(at(loaded) / 1e3, served_at[0]) + 5 - time.monotonic()))
                result["pss_kib"], result["pss_parts"] = memory(mini.pid)
                first = Snapshot(mini.pid)
                time.sleep(idle)
                result["idle"] = idle_cost(first, Snapshot(mini.pid), mini.pid)
            return result
        finally:
            stop(mini)
            page.close()
            if companion:
                companion.terminate()
                companion.wait()

    def reference_run(self, trips, variant=(), placement=None):
        page = ChatPage()
        clock = self.clock_file()
        given = {"@EXTENSION": os.path.join(self.bin, "..", "Frameworks", "WebExtensions"),
                 "@CONTEXT": os.path.join(self.mini_home, "reference-context")}
        ref = subprocess.Popen(
            [os.path.join(self.bin, "bridge_reference"), page.url(),
             os.path.join(ROOT, "apps/desktop-shell/web/bridge_shim.js"), self.reply]
            + [given.get(a, a) for a in variant],
            env=self.env(self.mini_home, clock), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        try:
            if page.wait(is_report("loaded")) is None:
                raise RuntimeError("the reference's page never loaded")
            if placement:
                pin(ref.pid, placement)
            first = Snapshot(ref.pid)
            page_times = self.round_trips(page, trips)
            times, parts = clock_trips(clock, trips)
            return {"page_trips": page_times, "trips": times, "parts": parts,
                    "trip_cpu": idle_cost(first, Snapshot(ref.pid), ref.pid)["parts"]}
        finally:
            stop(ref)
            page.close()

    def find_companion(self):
        """The official companion as the shell installed it: its folder and entry page."""
        plugins = os.path.join(self.shell_home, ".local/share/Vaxo2/plugins")
        for root, _, files in os.walk(plugins):
            if "vaxo-plugin.json" not in files:
                continue
            with open(os.path.join(root, "vaxo-plugin.json")) as f:
                manifest = json.load(f)
            entry = (manifest.get("companion") or {}).get("entry")
            if manifest.get("kind") == "companion" and entry:
                self.companion_dir = root
                self.companion_entry = entry
                return
        raise RuntimeError("the shell installed no companion page")


# ---- printing ----------------------------------------------------------------------------------

def summary(values):
    return min(values), statistics.median(values)


def row(name, ours, reference, unit, goal):
    o_min, o_med = summary(ours)
    r_min, r_med = summary(reference)
    ratio = o_med / r_med if r_med else float("inf")
    verdict = "met" if ratio <= goal else "MISSED"
    print(f"{name:<28}{o_min:>10.1f}{o_med:>10.1f}{r_min:>10.1f}{r_med:>10.1f}  {unit:<8}"
          f"{ratio:>6.2f}x  (goal <= {goal}x: {verdict})")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(ROOT, "build/release/bin"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=float, default=60.0)
    parser.add_argument("--trips", type=int, default=1000)
    parser.add_argument("--display", type=int, default=120)
    parser.add_argument("--only", default="startup,bridge")
    parser.add_argument("--variants", action="store_true",
                        help="also run the reference with each step of the shell's own way")
    parser.add_argument("--no-fixed", action="store_true",
                        help="leave out the fixed-placement runs of the bridge")
    parser.add_argument("--keep")
    args = parser.parse_args()
    only = set(args.only.split(","))
    for tool in ("Xvfb", "openbox", "node", "dbus-daemon"):
        if not shutil.which(tool):
            raise SystemExit(f"shell bench: {tool} is missing (scripts/install-deps)")
    for program in ("kesu-desktop-shell", "bridge_reference", "wake_ring"):
        if not os.access(os.path.join(args.bin, program), os.X_OK):
            raise SystemExit(f"shell bench: build {program} first (scripts/build release)")

    work = args.keep or tempfile.mkdtemp(prefix="shell-bench-")
    os.makedirs(work, exist_ok=True)
    screen = Screen(work, args.display)
    bench = Bench(args, work)
    bench.screen = screen
    load_before = os.getloadavg()
    affinity = sorted(os.sched_getaffinity(0))
    shell, mini_one, mini_two, shell_trips, ref_trips = [], [], [], [], []
    shell_page, ref_page, shell_parts, ref_parts = [], [], [], []
    variant_trips = {}
    fixed = None if args.no_fixed else fixed_placement()
    fixed_trips = ([], [], [])
    allowed = sorted(os.sched_getaffinity(0))
    ring = {"across": [], "one": []}
    try:
        # Warm-ups, not counted: the shell's first start installs its companion and makes its
        # folders; each program's data folders then exist as on a user's later starts.
        log("shell bench: warming up")
        bench.shell_run(session=True)
        bench.find_companion()
        bench.mini_run(two_pages=False)
        bench.shell_run(session=False, trips=10)
        bench.reference_run(10)
        for n in range(args.rounds):
            if "startup" in only:
                log(f"shell bench: round {n + 1}: start-up, memory, idle {args.idle:g} s")
                shell.append(bench.shell_run(session=True, idle=args.idle))
                mini_one.append(bench.mini_run(two_pages=False))
                mini_two.append(bench.mini_run(two_pages=True, idle=args.idle))
            if "bridge" in only:
                log(f"shell bench: round {n + 1}: bridge, {args.trips} round trips")
                ours = bench.shell_run(session=False, trips=args.trips)
                shell_trips.append(ours["trips"])
                shell_page.append(ours["page_trips"])
                shell_parts.append(ours["parts"])
                ref = bench.reference_run(args.trips)
                ref_trips.append(ref["trips"])
                ref_page.append(ref["page_trips"])
                ref_parts.append(ref["parts"])
                for name, variant in VARIANTS if args.variants else ():
                    variant_trips.setdefault(name, []).append(
                        bench.reference_run(args.trips, variant)["trips"])
                # The machine's own hand-over, without WebKit: six places as a trip has six
                # hand-overs, across the processors the bench may use, then all on one.
                ring["across"].append(wake_ring(args.bin, (allowed * 6)[:6]))
                ring["one"].append(wake_ring(args.bin, [allowed[-1]] * 6))
                if fixed:
                    fixed_trips[0].append(
                        bench.shell_run(session=False, trips=args.trips, placement=fixed)["trips"])
                    fixed_trips[1].append(bench.reference_run(args.trips, placement=fixed)["trips"])
                    if args.variants:
                        fixed_trips[2].append(bench.reference_run(
                            args.trips, VARIANTS[0][1], placement=fixed)["trips"])
                trip_cpu = (ours["trip_cpu"], ref["trip_cpu"])
    finally:
        screen.close()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    load_after = os.getloadavg()

    print(f"shell bench: {args.rounds} rounds, each interleaved with its reference; "
          f"Xvfb 1440x900 + openbox on {screen.display}; cpus {affinity[0]}-{affinity[-1]}")
    print(f"load average before {load_before[0]:.2f} {load_before[1]:.2f} {load_before[2]:.2f}, "
          f"after {load_after[0]:.2f} {load_after[1]:.2f} {load_after[2]:.2f}")
    print(f"{'figure':<28}{'ours min':>10}{'median':>10}{'ref min':>10}{'median':>10}  "
          f"{'unit':<8}{'ratio':>7}")
    if shell:
        row("start-up to usable chat", [r["startup_ms"] for r in shell],
            [r["startup_ms"] for r in mini_one], "ms", 1.3)
        o_min, o_med = summary([r["orb_ms"] for r in shell])
        l_min, l_med = summary([r["loaded_ms"] for r in shell])
        a_min, a_med = summary([r["asked_ms"] for r in shell])
        m_min, m_med = summary([r["asked_ms"] for r in mini_one])
        print(f"  (the shell asked for the chat page at {a_min:.1f} / {a_med:.1f} ms, MiniBrowser "
              f"at {m_min:.1f} / {m_med:.1f} ms; the shell's page loaded at {l_min:.1f} / "
              f"{l_med:.1f} ms; the orb showed its companion at {o_min:.1f} / {o_med:.1f} ms; "
              "min / median)")
        row("memory (PSS, both pages)", [r["pss_kib"] / 1024 for r in shell],
            [r["pss_kib"] / 1024 for r in mini_two], "MiB", 1.2)
        last = shell[-1]["pss_parts"]
        print("  (shell: " + ", ".join(f"{n} {k / 1024:.1f}" for n, k in last) + " MiB; "
              "MiniBrowser: " + ", ".join(f"{n} {k / 1024:.1f}" for n, k in mini_two[-1]["pss_parts"])
              + " MiB)")
        seconds = shell[0]["idle"]["seconds"]
        row(f"idle cpu over {seconds:.0f} s", [r["idle"]["cpu_s"] * 1000 for r in shell],
            [r["idle"]["cpu_s"] * 1000 for r in mini_two], "ms", 1.5)
        for who, runs in (("shell", shell), ("MiniBrowser", mini_two)):
            print(f"  ({who}, last round: " + ", ".join(
                f"{n} {c * 1000:.0f} ms {w:.1f}/s" for n, c, w in runs[-1]["idle"]["parts"]) + ")")
        row("idle wake-ups", [r["idle"]["wakeups_per_s"] for r in shell],
            [r["idle"]["wakeups_per_s"] for r in mini_two], "per s", float("inf"))
        own = {}
        for r in shell:
            for name, rate in r["idle"]["own_threads"].items():
                own.setdefault(name, []).append(rate)
        busy = sorted(((statistics.median(v), k) for k, v in own.items()), reverse=True)
        print("  (the shell's own threads, wake-ups per s, median: "
              + ", ".join(f"{k} {v:.2f}" for v, k in busy if v > 0) + ")")
    if shell_trips:
        medians = [statistics.median(t) for t in shell_trips]
        ref_medians = [statistics.median(t) for t in ref_trips]
        print(f"  (each trip timed in the program, CLOCK_MONOTONIC at each {ANSWER} it hands "
              f"WebKit, the same preloaded clock in both; {args.trips - 1} trips a round)")
        row("bridge round trip median", [m * 1000 for m in medians],
            [m * 1000 for m in ref_medians], "us", 1.5)
        print("  (each round's median, us: ours " + " ".join(f"{m * 1000:.0f}" for m in medians)
              + "; reference " + " ".join(f"{m * 1000:.0f}" for m in ref_medians) + ")")
        if fixed_trips[0]:
            ours_fixed = [statistics.median(t) * 1000 for t in fixed_trips[0]]
            ref_fixed = [statistics.median(t) * 1000 for t in fixed_trips[1]]
            row("  fixed placement", ours_fixed, ref_fixed, "us", float("inf"))
            print(f"  (the same trips with the program's process on processor {fixed[0]} and its "
                  f"web processes on {fixed[1]}: the six hand-overs of a trip no longer wait for "
                  "halted processors to wake, which sets the free figure's swings between "
                  "rounds; each round's median, us: ours "
                  + " ".join(f"{m:.0f}" for m in ours_fixed) + "; reference "
                  + " ".join(f"{m:.0f}" for m in ref_fixed) + ")")
            if fixed_trips[2]:
                row("  fixed, ref + ext channel", ours_fixed,
                    [statistics.median(t) * 1000 for t in fixed_trips[2]], "us", float("inf"))
        if ring["across"]:
            a_min, a_med = summary(ring["across"])
            o_min, o_med = summary(ring["one"])
            print(f"  (the machine without WebKit, bench/wake_ring, a token around six processes "
                  f"in each round: one hand-over across processors {a_min:.1f} / {a_med:.1f} us, "
                  f"on one processor {o_min:.1f} / {o_med:.1f} us, min / median of the rounds; a "
                  "trip is six hand-overs)")
        for who, parts in zip(("shell", "reference"), trip_cpu):
            print(f"  ({who}, last round, processor time of the {args.trips} trips: " + ", ".join(
                f"{n} {c * 1000:.0f} ms" for n, c, _ in parts) + ")")
        row("bridge round trip p99", [percentile(t, 99) * 1000 for t in shell_trips],
            [percentile(t, 99) * 1000 for t in ref_trips], "us", float("inf"))
        part = lambda runs, name: [statistics.median(r[name]) * 1000 for r in runs if r[name]]
        row("  of it in the program", part(shell_parts, "inside"), part(ref_parts, "inside"),
            "us", float("inf"))
        print("  (from the handler reading the post to the answer handed to WebKit; the rest of "
              "a trip is WebKit's: the post's and the answer's way between the processes and the "
              "page's script)")
        web, to_ui = part(shell_parts, "web"), part(shell_parts, "to_ui")
        if web and to_ui:
            print(f"  (ours, the rest, median of the rounds: from the answer to the page's next "
                  f"post handed to WebKit by the extension {statistics.median(web):.1f} us, that "
                  f"post's way to the shell's handler {statistics.median(to_ui):.1f} us)")
        for name, runs in variant_trips.items():
            row(f"  {name}"[:27], [statistics.median(t) * 1000 for t in shell_trips],
                [statistics.median(t) * 1000 for t in runs], "us", float("inf"))
        if variant_trips:
            print("  (the rows above: ours against the reference taking one step of the shell's "
                  "way: the posts through the shell's web extension as user messages in place of "
                  "WebKit's script message handler; the answer one main-loop turn later; both; "
                  "both in a web context of its own with the shell's settings; both beside a "
                  "second window whose web view shows a still page, as the orb)")
        # The page's clock over the same trips: its mean, which whole milliseconds do not blur.
        mean = lambda runs: statistics.median(statistics.mean(t) * 1000 for t in runs)
        print(f"  (cross-check, the mean trip, median of the rounds: the program's clock "
              f"{mean(shell_trips):.1f} us ours, {mean(ref_trips):.1f} us reference; the page's "
              f"performance.now() over groups of {GROUP}: {mean(shell_page):.1f} us ours, "
              f"{mean(ref_page):.1f} us reference)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
