"""The page bridge's round trip under Xvfb: 1,000 sequential `get_system_info`
calls from the page through `window.__bridge.invoke` (answered at once, while
WebKit still delivers the message) and 1,000 `get_app_settings` (answered by a
worker, so the answer goes into the page as text), against the peer, a bare
WebKit script message with reply of the same form (a key, then the call's
text) to a handler that does no work (it answers with the message itself), in
the same page and run (the program registers that handler only when
QUILLFEN_BENCH_ECHO_HANDLER is set). Rounds alternate ours and the peer's;
each row gives the median of the rounds' per-call times and their range.
Not part of `make test`; build first (make build).

    python3 scripts/bench/bridge.py [--rounds N]
"""
import argparse
import os
import statistics
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
os.environ.setdefault("QUILLFEN_BIN", os.path.join(ROOT, "build", "bin"))
import desktop  # noqa: E402

CALLS = 1000
GOAL_RATIO = 1.5
PEER = "bare WebKit script message with reply (answered at once with the message)"

# Runs `calls` sequential calls of one kind; answers [milliseconds per call,
# the last answer] so the caller can check the work was done.
ROUND_SCRIPT = """
const [kind, calls, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const echo = window.webkit.messageHandlers.quillfenBenchEcho;
const one = kind === 'ours'
  ? () => window.__bridge.invoke('get_system_info', {})
  : kind === 'ours-worker'
  ? () => window.__bridge.invoke('get_app_settings', {})
  : () => echo.postMessage('0'.repeat(32) + JSON.stringify({ cmd: 'get_system_info', args: {} }));
(async () => {
  let last;
  for (let i = 0; i < 20; i++) last = await one();  // warm both paths alike
  const start = performance.now();
  for (let i = 0; i < calls; i++) last = await one();
  done([(performance.now() - start) / calls, last]);
})().catch((e) => done([null, String(e)]));
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=11)
    rounds = parser.parse_args().rounds
    if not os.access(desktop.PROGRAM, os.X_OK):
        sys.exit("build the program first (make build)")
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    display = desktop.Display()
    os.environ["QUILLFEN_BENCH_ECHO_HANDLER"] = "1"
    session = desktop.Session(display)
    try:
        session.wait_for("return document.querySelector('.title-text')")
        time.sleep(1.0)  # the page's own start-up work done before the first round
        times = {"ours": [], "ours-worker": [], "peer": []}
        for _ in range(rounds):
            for kind in ("ours", "ours-worker", "peer"):
                per_call, last = session.driver.execute_async_script(ROUND_SCRIPT, kind, CALLS)
                if per_call is None:
                    sys.exit(f"{kind} failed: {last}")
                # The work was done: ours answered the system information, the
                # peer echoed the message it was sent.
                if kind == "ours" and not (isinstance(last, dict) and last.get("app_version") == "0.1.2"):
                    sys.exit(f"ours answered {last!r}")
                if kind == "ours-worker" and not (isinstance(last, dict) and "close_action" in last):
                    sys.exit(f"ours answered {last!r}")
                if kind == "peer" and "get_system_info" not in str(last):
                    sys.exit(f"the peer answered {last!r}")
                times[kind].append(per_call)
    finally:
        session.close()
        display.close()
    ours, peer = statistics.median(times["ours"]), statistics.median(times["peer"])
    print(f"load average before the run: {load}; {rounds} alternating rounds of {CALLS} sequential calls")
    print(f"work: {CALLS} sequential get_system_info from the page through window.__bridge.invoke")
    print(f"peer: {PEER}")
    print(f"ours: {ours:.4f} ms a call (min {min(times['ours']):.4f}, max {max(times['ours']):.4f})")
    print(f"peer: {peer:.4f} ms a call (min {min(times['peer']):.4f}, max {max(times['peer']):.4f})")
    ratio = ours / peer
    print(f"ratio ours/peer: {ratio:.2f}x; goal <= {GOAL_RATIO}x: {'met' if ratio <= GOAL_RATIO else 'missed'}")
    worker = statistics.median(times["ours-worker"])
    print(f"work: {CALLS} sequential get_app_settings, answered by a worker")
    print(f"ours: {worker:.4f} ms a call (min {min(times['ours-worker']):.4f}, max {max(times['ours-worker']):.4f});"
          f" ratio to the peer: {worker / peer:.2f}x")


if __name__ == "__main__":
    main()
