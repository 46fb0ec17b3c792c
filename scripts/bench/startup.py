"""See startup.sh."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
os.environ.setdefault("QUILLFEN_BIN", os.path.join(ROOT, "build", "bin"))
import desktop  # noqa: E402

PEER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
STARTS = 10
CALLS = 1000


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    # Resident memory with shared library pages divided among their users.
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def window_of(display, pid, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        out = display.run("xdotool", "search", "--onlyvisible", "--pid", str(pid)).stdout.split()
        if out:
            return out
        time.sleep(0.005)
    raise RuntimeError("no window appeared")


def start_ours(display, home):
    mark = os.path.join(home, "load-mark")
    if os.path.exists(mark):
        os.remove(mark)
    env = dict(os.environ, DISPLAY=display.name, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               QUILLFEN_LOAD_MARK_FILE=mark)
    t0 = time.monotonic_ns()
    proc = subprocess.Popen([desktop.PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 20
    while not os.path.exists(mark) or not open(mark).read().strip():
        if time.time() > deadline:
            raise RuntimeError("the page did not load")
        time.sleep(0.002)
    loaded_us = int(open(mark).read())
    load_s = (loaded_us * 1000 - t0) / 1e9
    time.sleep(0.5)  # let the page settle before reading memory
    rss = rss_kib(proc.pid)
    pss = pss_kib(proc.pid)
    proc.terminate()
    proc.wait(timeout=10)
    return load_s, rss, pss


def start_peer(display, home, page):
    # The peer has no load hook; both are timed to their window's mapping.
    env = dict(os.environ, DISPLAY=display.name, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
    t0 = time.monotonic()
    proc = subprocess.Popen([PEER, page], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window_of(display, proc.pid)
    mapped = time.monotonic() - t0
    time.sleep(1.0)
    rss = rss_kib(proc.pid)
    proc.terminate()
    proc.wait(timeout=10)
    return mapped, rss


def ours_mapped(display, home):
    env = dict(os.environ, DISPLAY=display.name, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
    t0 = time.monotonic()
    proc = subprocess.Popen([desktop.PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window_of(display, proc.pid)
    mapped = time.monotonic() - t0
    proc.terminate()
    proc.wait(timeout=10)
    return mapped


def bridge_round_trip(display):
    session = desktop.Session(display)
    try:
        session.wait_for("return document.querySelector('.title-text')")
        # The page's clock is coarse (about 1 ms), so calls are timed in
        # batches of ten sequential calls and each batch gives one per-call time.
        times = session.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; const n = arguments[0];"
            "(async () => { const t = [];"
            "  for (let b = 0; b < n / 10; b++) { const s = performance.now();"
            "    for (let i = 0; i < 10; i++) await window.__bridge.invoke('get_system_info', {});"
            "    t.push((performance.now() - s) / 10); }"
            "  done(t); })();", CALLS)
    finally:
        session.close()
    return times


def main():
    if not os.access(desktop.PROGRAM, os.X_OK):
        sys.exit("build the program first (make build)")
    display = desktop.Display()
    home = tempfile.mkdtemp(prefix="quillfen-bench-")
    try:
        runs = [start_ours(display, home) for _ in range(STARTS)]
        loads = [r[0] for r in runs]
        rss = statistics.median(r[1] for r in runs) / 1024
        load = statistics.median(loads)
        print(f"start to load finished: median {load * 1000:.0f} ms of {STARTS} starts "
              f"(min {min(loads) * 1000:.0f}, max {max(loads) * 1000:.0f}); goal 500 ms, ratio {load / 0.5:.2f}")
        pss = statistics.median(r[2] for r in runs) / 1024
        print(f"resident memory of the program after load: {rss:.1f} MiB (proportional share {pss:.1f} MiB); "
              f"goal 80 MiB, ratio {rss / 80:.2f}")
        if os.access(PEER, os.X_OK):
            page = "file://" + os.path.join(ROOT, "ui", "dist", "index.html")
            peer = [start_peer(display, home, page) for _ in range(STARTS)]
            ours = [ours_mapped(display, home) for _ in range(STARTS)]
            pm = statistics.median(p[0] for p in peer)
            om = statistics.median(ours)
            prss = statistics.median(p[1] for p in peer) / 1024
            print(f"start to window shown: ours {om * 1000:.0f} ms, MiniBrowser {pm * 1000:.0f} ms, ratio {om / pm:.2f}")
            print(f"resident memory: ours {rss:.1f} MiB, MiniBrowser {prss:.1f} MiB, ratio {rss / prss:.2f}")
        times = bridge_round_trip(display)
        med = statistics.median(times)
        p95 = sorted(times)[int(len(times) * 0.95)]  # of the batch means
        print(f"bridge round trip (get_system_info, {CALLS} sequential calls): median {med:.3f} ms, "
              f"p95 {p95:.3f} ms; goal 1 ms, ratio {med / 1.0:.2f}")
    finally:
        display.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
