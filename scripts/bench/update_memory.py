#!/usr/bin/env python3
"""Peak memory of check_for_updates on a release list of about 32 MiB, the
largest body the HTTP client accepts, through the bridge harness against the
local API stand-in.

Usage: scripts/bench/update_memory.py [size in MiB, default 31.9]
Needs a built build/bin/quillfen-bridge (QUILLFEN_BIN picks another). The peer
is the same harness answering a check on a two-release list: the figure that
matters is how much the large body adds to its peak resident size (VmHWM),
printed in MiB and as a multiple of the body's own size.

Two shapes of list: "releases" looks like the service's answer (release
notes, assets, an author object per release; no newer release, so the whole
list is walked), "tiny" is a flood of one-member objects and "numbers" a
flood of one-digit numbers, the worst cases for a parser that builds a tree.
"""
import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
os.environ.setdefault("QUILLFEN_BIN", os.path.join(ROOT, "build", "bin"))

from harness import Harness  # noqa: E402
from servers.api_server import ApiServer, Reply  # noqa: E402


def release(i):
    return {"url": "https://api.example/repos/o/r/releases/%d" % i, "id": 1000 + i,
            "tag_name": "v0.0.%d" % i, "name": "Release %d" % i, "draft": False, "prerelease": False,
            "author": {"login": "someone", "id": 42, "type": "User", "site_admin": False},
            "assets": [{"name": "quillfen-0.0.%d.msi" % i, "size": 123456, "download_count": 7,
                        "browser_download_url": "https://d.example/quillfen-0.0.%d.msi" % i}],
            "body": "修复了若干问题。" * 40}


def body_of(shape, size):
    parts, total, i = [], 2, 0
    while True:
        if shape == "releases":
            item = release(i)
        elif shape == "tiny":
            item = {"tag_name": "v0.0.%d" % i}
        else:
            item = {"tag_name": "v0.0.%d" % i, "ids": [0] * 1000}
        text = json.dumps(item, ensure_ascii=False, separators=(",", ":")).encode()
        if total + len(text) + 1 > size:
            break
        parts.append(text)
        total += len(text) + 1
        i += 1
    return b"[" + b",".join(parts) + b"]", i


def peak_kb(server, body):
    server.reply = Reply(body=body)
    h = Harness(env=server.env())
    try:
        started = time.time()
        line = h.call("check_for_updates", timeout=300)
        seconds = time.time() - started
        if not line.get("ok"):
            raise SystemExit("check failed: %s" % line.get("error"))
        with open("/proc/%d/status" % h.proc.pid) as f:
            hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
        h.close(timeout=120)
        return hwm, line["value"], seconds
    finally:
        h.cleanup()


def main():
    size = int(float(sys.argv[1] if len(sys.argv) > 1 else "31.9") * (1 << 20))
    server = ApiServer()
    try:
        base, _, _ = peak_kb(server, b'[{"tag_name":"v0.1.0"},{"tag_name":"v0.0.9"}]')
        print("peer: harness after a check of a two-release list: peak %.1f MiB" % (base / 1024))
        for shape in ("releases", "tiny", "numbers"):
            body, count = body_of(shape, size)
            peak, value, seconds = peak_kb(server, body)
            added = (peak - base) * 1024
            print("%-8s %6.1f MiB, %7d releases: peak %6.1f MiB, %6.1f MiB above the peer, %.2f x the body, %.1f s (%s)"
                  % (shape, len(body) / (1 << 20), count, peak / 1024, added / (1 << 20), added / len(body), seconds,
                     "update" if value["hasUpdate"] else "no update"))
    finally:
        server.close()


if __name__ == "__main__":
    main()
