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

PEER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
DIST = os.path.join(ROOT, "ui", "dist")
RUNS = int(os.environ.get("BENCH_RUNS", "10"))
# Memory is read this long after each program was started (or at load, for a
# start slower than that).
MEMORY_AT_S = 5.0
GOAL_MIB = 160
# How many of each process's largest mapping groups the breakdown names.
BREAKDOWN = 8
# The peer has loaded the page once every asset of it has been served and no
# request followed for this long.
QUIET_S = 1.5
TIMEOUT_S = 30


def page_assets():
    """The files the built page asks for as it loads: its scripts and styles."""
    names = sorted(os.listdir(os.path.join(DIST, "assets")))
    wanted = ["/assets/" + n for n in names if n.endswith((".js", ".css"))]
    if not wanted:
        sys.exit("ui/dist has no scripts or styles: build the page first (make build)")
    return wanted


class PageServer:
    """ui/dist over HTTP on 127.0.0.1, logging when each path was served.
    Nothing may be cached: every start must fetch the page again, as ours
    reads it again from the program."""

    def __init__(self):
        self.lock = threading.Lock()
        self.log = []  # (path, status, monotonic ns when the answer was written)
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
                    server.log.append((path, self._status, time.monotonic_ns()))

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
    # The speech synthesiser's libraries WebKit links (our voices' stand-ins
    # among them): one part.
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
    """tree_memory of `pid` once MEMORY_AT_S have passed since `t0_ns` (at
    once if they already have)."""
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


def environment(display, home):
    return dict(os.environ, DISPLAY=display.name, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "data"))


def start_ours(display, home):
    """Start to the page's load-finished mark, and the memory of all the
    program's processes MEMORY_AT_S after start."""
    mark = os.path.join(home, "load-mark")
    if os.path.exists(mark):
        os.remove(mark)
    env = dict(environment(display, home), QUILLFEN_LOAD_MARK_FILE=mark)
    t0 = time.monotonic_ns()
    proc = subprocess.Popen([desktop.PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + TIMEOUT_S
        while not os.path.exists(mark) or not open(mark).read().strip():
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("our page did not load")
            time.sleep(0.002)
        loaded_ns = int(open(mark).read()) * 1000
        memory, kernel, parts = memory_at(t0, proc.pid, display)
    finally:
        stop(proc)
    return (loaded_ns - t0) / 1e9, memory, kernel, parts


def start_peer(display, home, server, assets):
    """Start to the last of the page's scripts and styles served, and the
    memory of all MiniBrowser's processes MEMORY_AT_S after start."""
    server.take_log()
    env = environment(display, home)
    t0 = time.monotonic_ns()
    proc = subprocess.Popen([PEER, server.url], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + TIMEOUT_S
        served = {}
        log = []
        while True:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("MiniBrowser did not load the page; served: %r" % log)
            log += server.take_log()
            for path, status, at in log:
                if status == 200:
                    served.setdefault(path, at)
            if all(a in served for a in assets) and "/" in served:
                last = max(at for _, _, at in log)
                if time.monotonic_ns() - last > QUIET_S * 1e9:
                    break
            time.sleep(0.01)
        loaded_ns = max(served[a] for a in assets)
        memory, kernel, parts = memory_at(t0, proc.pid, display)
    finally:
        stop(proc)
    return (loaded_ns - t0) / 1e9, memory, kernel, parts


def spread(values, scale=1.0, fmt="%.0f"):
    med = statistics.median(values) * scale
    return (fmt % med) + " (" + (fmt % (min(values) * scale)) + "-" + (fmt % (max(values) * scale)) + ")", med


def main():
    if not os.access(desktop.PROGRAM, os.X_OK):
        sys.exit("build the program first (make build)")
    if not os.access(PEER, os.X_OK):
        sys.exit("the peer is missing: " + PEER + " (Debian's libwebkit2gtk-4.1-0 ships it)")
    assets = page_assets()
    display = desktop.Display()
    server = PageServer()
    home = tempfile.mkdtemp(prefix="quillfen-bench-")
    peer_home = tempfile.mkdtemp(prefix="quillfen-bench-peer-")
    try:
        # One start of each first, so both run warm (libraries and files in
        # the page cache), then alternating starts.
        start_ours(display, home)
        start_peer(display, peer_home, server, assets)
        ours, peer = [], []
        for _ in range(RUNS):
            ours.append(start_ours(display, home))
            peer.append(start_peer(display, peer_home, server, assets))
        o_text, load = spread([r[0] for r in ours], 1000)
        p_text, load_peer = spread([r[0] for r in peer], 1000)
        ratios = [o[0] / p[0] for o, p in zip(ours, peer)]
        print(f"start to page loaded, warm, same page ({RUNS} alternating starts, median (min-max)): "
              f"peer MiniBrowser {p_text} ms, ours {o_text} ms, ratio {load / load_peer:.2f}x "
              f"({min(ratios):.2f}-{max(ratios):.2f}), goal <= 0.5x: {'met' if load / load_peer <= 0.5 else 'missed'}")
        print("  ours: the page's load-finished mark; MiniBrowser: the last of the page's scripts and styles "
              "answered by the local server (" + ", ".join(assets) + ")")
        om_text, om = spread([r[1] for r in ours], 1, "%.1f")
        pm_text, pm = spread([r[1] for r in peer], 1, "%.1f")
        ok_text, _ = spread([r[2] for r in ours], 1, "%.1f")
        pk_text, _ = spread([r[2] for r in peer], 1, "%.1f")
        print(f"memory of all the program's processes {MEMORY_AT_S:.0f} s after start (PSS as alone with the display, "
              f"median (min-max)): ours {om_text} MiB, peer MiniBrowser {pm_text} MiB, ratio {om / pm:.2f}x, "
              f"goal <= {GOAL_MIB} MiB: {'met' if om <= GOAL_MIB else 'missed'}")
        print(f"  the kernel's PSS on this shared machine: ours {ok_text} MiB, MiniBrowser {pk_text} MiB")
        print("  by process (MiB): ours " + by_process(ours) + "; MiniBrowser " + by_process(peer))
        print("  largest mappings of ours (MiB):")
        for line in breakdown(ours):
            print(line)
    finally:
        server.close()
        display.close()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(peer_home, ignore_errors=True)


if __name__ == "__main__":
    main()
