"""See startup.sh."""
import collections
import http.server
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
os.environ.setdefault("QUILLFEN_BIN", os.path.join(ROOT, "build", "bin"))
import desktop  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screen_watch import READ_EVERY_S, Screen  # noqa: E402

PEER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
DIST = os.path.join(ROOT, "ui", "dist")
RUNS = int(os.environ.get("BENCH_RUNS", "10"))
# Memory is read this long after each program was started.
MEMORY_AT_S = 5.0
PSS_GOAL = 0.65
PAINTED_GOAL = 0.7
# How many of each process's largest mapping groups the breakdown names.
BREAKDOWN = 8
# A start is over once the screen has not changed for SETTLE_S and a while
# has passed since the exec: the peer as it starts by default shows a blank
# page for seconds before the page, which would pass for settled on
# stillness alone. That while is WARM_WATCH_S for the first start of each
# program, then twice the time that start took to paint (at least
# MIN_WATCH_S), and later starts wait for the frame the first settled on.
# The settled frame is the screen as it then stands; the start's figure is
# the first moment the screen showed it.
SETTLE_S = 1.0
WARM_WATCH_S = 20.0
MIN_WATCH_S = 6.0
TIMEOUT_S = 60
WATCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "screen_watch.py")
# The switches a process of ours may start with (what WebKit's processes of
# ours hold of these is what the peer gets for "the same switches").
SWITCH_NAMES = ("GDK_BACKEND", "GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE",
                "WEBKIT_DISABLE_COMPOSITING_MODE", "JSC_useJIT")


def page_assets():
    """The files the built page asks for as it loads: its scripts and styles."""
    names = sorted(os.listdir(os.path.join(DIST, "assets")))
    wanted = ["/assets/" + n for n in names if n.endswith((".js", ".css"))]
    if not wanted:
        sys.exit("ui/dist has no scripts or styles: build the page first (make build)")
    return wanted


class PageServer:
    """ui/dist over HTTP on 127.0.0.1, logging what was served. Nothing may
    be cached: every start must fetch the page again, as ours reads it again
    from the program."""

    def __init__(self):
        self.lock = threading.Lock()
        self.log = []  # (path, status)
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=DIST, **kwargs)

            def end_headers(self):
                self.send_header("Cache-Control", "no-store")
                super().end_headers()

            def send_head(self):
                # History-mode routes are the page itself.
                path = self.path.split("?", 1)[0]
                if not os.path.exists(os.path.join(DIST, path.lstrip("/"))):
                    self.path = "/index.html"
                return super().send_head()

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                super().do_GET()
                self.wfile.flush()
                with server.lock:
                    server.log.append((path, self._status))

            def send_response(self, code, message=None):
                self._status = code
                super().send_response(code, message)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def take_log(self):
        with self.lock:
            log, self.log = self.log, []
        return log

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class ScreenWatch:
    """The screen reader for one start: the frames it saw, as (monotonic ns,
    hash) for each change."""

    def __init__(self, display):
        self.frames = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen([sys.executable, WATCHER, display.name], stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + TIMEOUT_S
        while not self.changes():
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.close()
                raise RuntimeError("the screen reader did not start")
            time.sleep(0.005)

    def _read(self):
        for line in self.process.stdout:
            at, frame = line.split()
            with self.lock:
                self.frames.append((int(at), int(frame)))

    def changes(self):
        with self.lock:
            return list(self.frames)

    def settled(self, t0_ns, proc, watch_s, expected=None):
        """Waits until the screen has settled (see SETTLE_S), at least
        `watch_s` after `t0_ns` and, when `expected` names a frame, on that
        frame (or for three times as long); answers (the start-to-painted
        time in seconds: from `t0_ns` to the first read that showed the
        settled frame, that frame)."""
        deadline = time.monotonic() + TIMEOUT_S
        while True:
            frames = self.changes()
            elapsed = time.monotonic_ns() - t0_ns
            if (elapsed >= watch_s * 1e9 and time.monotonic_ns() - frames[-1][0] >= SETTLE_S * 1e9
                    and (expected in (None, frames[-1][1]) or elapsed >= 3 * watch_s * 1e9)):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the screen did not settle")
            if proc.poll() is not None:
                raise RuntimeError("the program ended")
            time.sleep(0.02)
        final = frames[-1][1]
        if final == frames[0][1]:
            raise RuntimeError("the start showed nothing on the screen")
        return (min(at for at, frame in frames if frame == final and at >= t0_ns) - t0_ns) / 1e9, final

    def close(self):
        stop(self.process)
        self.process.stdout.close()


def bare_screen(screen):
    """The display's own screen (its window manager and compositor up and
    settled, no window of a program): the frame that holds for SETTLE_S."""
    deadline = time.monotonic() + TIMEOUT_S
    frame, since = screen.read(), time.monotonic()
    while time.monotonic() - since < SETTLE_S:
        if time.monotonic() > deadline:
            raise RuntimeError("the bare display did not settle")
        time.sleep(0.05)
        now = screen.read()
        if now != frame:
            frame, since = now, time.monotonic()
    return frame


def wait_for_bare_screen(screen, bare):
    """Waits until the screen shows nothing but the bare display again (the
    last start's windows gone)."""
    deadline = time.monotonic() + TIMEOUT_S
    while screen.read() != bare:
        if time.monotonic() > deadline:
            raise RuntimeError("the screen did not come back bare after a start")
        time.sleep(0.05)


PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def mapping_group(name):
    """The name a mapping is counted under: a file's base name (fonts and
    the speech voices together), or the kernel's name ([heap], [stack]; [anon]
    for none)."""
    if not name:
        return "[anon]"
    if name.startswith("/usr/share/fonts/") or name.endswith((".ttf", ".otf", ".ttc")):
        return "fonts"
    base = os.path.basename(name)
    # The speech synthesiser's libraries WebKit links: one part.
    if base.startswith("libflite"):
        return "libflite* (speech voices)"
    return base if name.startswith("/") else name


def resident_frames(pid):
    """(group, [frame numbers of its resident pages]) for each mapping of
    `pid` that has resident pages, and its PSS by group as the kernel counts it
    (every process on the machine sharing a page takes its part)."""
    mappings, kernel_pss, current = [], collections.Counter(), None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = [start, end, mapping_group(head[5].strip() if len(head) > 5 else ""), 0]
                mappings.append(current)
            elif head[0] == "Rss:":
                current[3] = int(head[1])
            elif head[0] == "Pss:":
                kernel_pss[current[2]] += int(head[1])
    frames = []
    with open(f"/proc/{pid}/pagemap", "rb") as f:
        for start, end, group, rss in mappings:
            if not rss:
                continue
            f.seek(start // (PAGE_KIB * 1024) * 8)
            data = f.read((end - start) // (PAGE_KIB * 1024) * 8)
            # Bit 63: present; bits 0-54: the frame number (zero without CAP_SYS_ADMIN).
            frames.append((group, [e & ((1 << 55) - 1) for (e,) in struct.iter_unpack("<Q", data) if e >> 63]))
    return frames, kernel_pss


def tree_memory(pid, display):
    """The memory of all of `pid`'s processes: PSS with every page shared
    among them and the display's own processes (X server, window manager,
    compositor) and nobody else, as on a machine where nothing else runs; the
    kernel's PSS counts the other programs on a shared machine too. Answers
    (total MiB, kernel PSS total MiB, [(process name, MiB, Counter(group ->
    MiB))])."""
    procs = []
    for p in desktop.process_tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            frames, kernel = resident_frames(p)
        except OSError:
            continue
        procs.append((name, frames, kernel))
    sharers = collections.Counter()
    for _, frames, _ in procs:
        for _, pfns in frames:
            sharers.update(pfns)
    if not sharers or set(sharers) == {0}:
        sys.exit("reading page frames needs root (CAP_SYS_ADMIN): run the benchmark as root")
    for helper in display.helpers + [display.xvfb]:
        try:
            for _, pfns in resident_frames(helper.pid)[0]:
                sharers.update(pfns)
        except OSError:
            pass
    parts = []
    for name, frames, _ in procs:
        groups = collections.Counter()
        for group, pfns in frames:
            groups[group] += sum(PAGE_KIB / sharers[x] for x in pfns) / 1024
        parts.append((name, sum(groups.values()), groups))
    kernel_total = sum(sum(k.values()) for _, _, k in procs) / 1024
    return sum(m for _, m, _ in parts), kernel_total, parts


def memory_at(t0_ns, pid, display):
    """tree_memory of `pid` once MEMORY_AT_S have passed since `t0_ns`."""
    wait = t0_ns + MEMORY_AT_S * 1e9 - time.monotonic_ns()
    if wait > 0:
        time.sleep(wait / 1e9)
    return tree_memory(pid, display)


def process_names(runs):
    """The process names the runs measured, in the order first met."""
    names = []
    for run in runs:
        for name, _, _ in run[3]:
            if name not in names:
                names.append(name)
    return names


def by_process(runs):
    """Median MiB per process name over the runs, as text."""
    names = process_names(runs)
    return ", ".join("%s %.1f" % (n, statistics.median(sum(m for k, m, _ in run[3] if k == n) for run in runs))
                     for n in names)


def breakdown(runs):
    """For each of the processes: its largest mapping groups (median MiB over
    the runs), as lines of text."""
    lines = []
    for n in process_names(runs):
        per_run = []
        for run in runs:
            groups = collections.Counter()
            for k, _, g in run[3]:
                if k == n:
                    groups.update(g)
            per_run.append(groups)
        medians = {g: statistics.median(r.get(g, 0.0) for r in per_run) for g in set().union(*per_run)}
        total = statistics.median(sum(r.values()) for r in per_run)
        largest = sorted(medians.items(), key=lambda kv: -kv[1])[:BREAKDOWN]
        lines.append("    %s %.1f: " % (n, total) + ", ".join("%s %.1f" % kv for kv in largest))
    return lines


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def environment(display, home, switches=None):
    """What a start gets: this environment without any of the switches
    (`switches` puts the ones given), on the display, with its own HOME and
    XDG folders. The caret does not blink (the peer's address bar holds the
    focus), so the screen can settle; ours asks no update server (nothing
    listens on port 9), so no late notice changes it."""
    env = {k: v for k, v in os.environ.items() if k not in SWITCH_NAMES}
    config = os.path.join(home, "config")
    desktop.write_gtk_settings(config, {"gtk-cursor-blink": "false"})
    env.update(switches or {}, DISPLAY=display.name, HOME=home, XDG_CONFIG_HOME=config,
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "data"),
               QUILLFEN_API_BASE_URL="http://127.0.0.1:9")
    return env


def web_switches(pid):
    """The switches the web process below `pid` started with (None without
    a web process yet)."""
    for child in desktop.web_processes(pid):
        try:
            with open(f"/proc/{child}/environ", "rb") as f:
                entries = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue  # it ended meanwhile
        found = dict(e.split("=", 1) for e in entries if "=" in e)
        return {k: found[k] for k in SWITCH_NAMES if k in found}
    return None


def start(command, env, display, screen, bare, watch):
    """One start of `command`, watched as `watch` = (at least this long in
    s, the frame it settles on when known) says: (start to the painted
    settled frame in s, memory of all its processes MEMORY_AT_S after start
    (tree_memory's three parts), the switches its web process started with,
    the settled frame)."""
    wait_for_bare_screen(screen, bare)
    screen_watch = ScreenWatch(display)
    try:
        t0 = time.monotonic_ns()
        proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            memory, kernel, parts = memory_at(t0, proc.pid, display)
            switches = web_switches(proc.pid)
            painted, final = screen_watch.settled(t0, proc, *watch)
        finally:
            stop(proc)
    finally:
        screen_watch.close()
    return painted, memory, kernel, parts, switches, final


def spread(values, scale=1.0, fmt="%.0f"):
    med = statistics.median(values) * scale
    return (fmt % med) + " (" + (fmt % (min(values) * scale)) + "-" + (fmt % (max(values) * scale)) + ")", med


def verdict(ratio, goal):
    return f"{ratio:.2f}x, goal <= {goal}x: {'met' if ratio <= goal else 'missed'}"


def main():
    if not os.access(desktop.PROGRAM, os.X_OK):
        sys.exit("build the program first (make build)")
    if not os.access(PEER, os.X_OK):
        sys.exit("the peer is missing: " + PEER + " (Debian's libwebkit2gtk-4.1-0 ships it)")
    assets = page_assets()
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    display = desktop.Display()
    screen = Screen(display.name)
    bare = bare_screen(screen)
    server = PageServer()
    homes = [tempfile.mkdtemp(prefix="quillfen-bench-") for _ in range(3)]
    try:
        ours_cmd = [desktop.PROGRAM]
        # BENCH_OURS_ENV ("NAME=VALUE ...") starts ours with values of its own
        # for switches, which it keeps: to weigh a switch before changing it.
        ours_env = dict(kv.split("=", 1) for kv in os.environ.get("BENCH_OURS_ENV", "").split())
        peer_cmd = [PEER, server.url]
        # One start of each first, so all run warm (libraries and files in
        # the page cache) and each has its watch; ours tells which switches it
        # starts WebKit with.
        first = start(ours_cmd, environment(display, homes[0], ours_env), display, screen, bare, (WARM_WATCH_S,))
        same = first[4]
        if same is None:
            sys.exit("our program had no web process %.0f s after start" % MEMORY_AT_S)
        starts = {
            "ours": (ours_cmd, lambda: environment(display, homes[0], ours_env)),
            "default": (peer_cmd, lambda: environment(display, homes[1])),
            "same": (peer_cmd, lambda: environment(display, homes[2], same)),
        }
        # Later starts are watched twice as long as the first took to paint,
        # and until they settle on the frame the first settled on.
        watch = {"ours": (max(MIN_WATCH_S, 2 * first[0]), first[5])}
        for name, (command, env) in starts.items():
            if name != "ours":
                warm = start(command, env(), display, screen, bare, (WARM_WATCH_S,))
                watch[name] = (max(MIN_WATCH_S, 2 * warm[0]), warm[5])
        runs = {name: [] for name in starts}
        for _ in range(RUNS):
            for name, (command, env) in starts.items():
                runs[name].append(start(command, env(), display, screen, bare, watch[name]))
                if name != "ours":
                    served = {path for path, status in server.take_log() if status == 200}
                    if not {"/"} | set(assets) <= served:
                        raise RuntimeError("MiniBrowser did not fetch the page; served: %r" % sorted(served))
        ours, default, peer = runs["ours"], runs["default"], runs["same"]
        switches = " ".join("%s=%s" % kv for kv in sorted(same.items()))
        print(f"load average before the run: {load}; {RUNS} alternating starts of each, median (min-max)")
        print(f"start to the settled home view painted on the screen (first read of the frame that then stays "
              f"{SETTLE_S:.0f} s; the screen read again {READ_EVERY_S * 1000:.0f} ms after each read), warm, same page, ours from "
              f"the program, MiniBrowser over HTTP:")
        o_text, o = spread([r[0] for r in ours], 1000)
        d_text, d = spread([r[0] for r in default], 1000)
        p_text, p = spread([r[0] for r in peer], 1000)
        print(f"  ours {o_text} ms; MiniBrowser as it starts by default {d_text} ms, ratio {o / d:.2f}x; "
              f"MiniBrowser with our switches ({switches}) {p_text} ms, ratio {verdict(o / p, PAINTED_GOAL)}")
        om_text, om = spread([r[1] for r in ours], 1, "%.1f")
        dm_text, dm = spread([r[1] for r in default], 1, "%.1f")
        pm_text, pm = spread([r[1] for r in peer], 1, "%.1f")
        print(f"memory of all the program's processes {MEMORY_AT_S:.0f} s after start (PSS as alone with the "
              f"display): ours {om_text} MiB; MiniBrowser as it starts by default {dm_text} MiB, ratio "
              f"{verdict(om / dm, PSS_GOAL)}; MiniBrowser with our switches {pm_text} MiB, ratio {om / pm:.2f}x")
        ok_text, _ = spread([r[2] for r in ours], 1, "%.1f")
        dk_text, _ = spread([r[2] for r in default], 1, "%.1f")
        pk_text, _ = spread([r[2] for r in peer], 1, "%.1f")
        print(f"  the kernel's PSS on this shared machine: ours {ok_text} MiB, MiniBrowser {dk_text} MiB "
              f"(with our switches {pk_text} MiB)")
        print("  by process (MiB): ours " + by_process(ours) + "; MiniBrowser " + by_process(default)
              + "; with our switches " + by_process(peer))
        print("  largest mappings of ours (MiB):")
        for line in breakdown(ours):
            print(line)
    finally:
        server.close()
        screen.close()
        display.close()
        for home in homes:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
