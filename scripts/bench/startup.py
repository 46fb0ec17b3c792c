"""See startup.sh."""
import http.server
import os
import shutil
import statistics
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
# Memory is read this long after the page has loaded, for both programs.
SETTLE_S = 1.0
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


def descendants(pid):
    """pid and every process below it (web and network processes, any sandbox
    helper), walking /proc's children lists."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def pss_kib(pid):
    # Resident memory with each shared page divided among the processes mapping it.
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_memory(pid):
    """Total PSS in MiB, and each process's (name, PSS in MiB)."""
    parts = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                parts.append((f.read().strip(), pss_kib(p) / 1024))
        except OSError:
            pass
    return sum(m for _, m in parts), parts


def by_process(runs):
    """Median PSS per process name over the runs, as text."""
    names = []
    for run in runs:
        for name, _ in run[2]:
            if name not in names:
                names.append(name)
    return ", ".join("%s %.1f" % (n, statistics.median(sum(m for k, m in run[2] if k == n) for run in runs))
                     for n in names)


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
    program's processes a moment later."""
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
        time.sleep(SETTLE_S)
        memory, parts = tree_memory(proc.pid)
    finally:
        stop(proc)
    return (loaded_ns - t0) / 1e9, memory, parts


def start_peer(display, home, server, assets):
    """Start to the last of the page's scripts and styles served, and the
    memory of all MiniBrowser's processes a moment after that."""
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
        # Memory at the same distance from load as ours.
        wait = loaded_ns + SETTLE_S * 1e9 - time.monotonic_ns()
        if wait > 0:
            time.sleep(wait / 1e9)
        memory, parts = tree_memory(proc.pid)
    finally:
        stop(proc)
    return (loaded_ns - t0) / 1e9, memory, parts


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
        print(f"memory of all the program's processes {SETTLE_S:.0f} s after load (PSS, median (min-max)): "
              f"ours {om_text} MiB, peer MiniBrowser {pm_text} MiB, ratio {om / pm:.2f}x, "
              f"goal <= 150 MiB: {'met' if om <= 150 else 'missed'}")
        print("  by process (MiB): ours " + by_process(ours) + "; MiniBrowser " + by_process(peer))
    finally:
        server.close()
        display.close()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(peer_home, ignore_errors=True)


if __name__ == "__main__":
    main()
