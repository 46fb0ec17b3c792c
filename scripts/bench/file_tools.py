#!/usr/bin/env python3
"""Benchmark of the file tools through the bridge harness, against named peers:

  split of a 1 GiB file      vs coreutils `split -b`   (goal: throughput >= 0.9x)
  merge of its chunks        vs `cat`                  (goal: throughput >= 1.0x),
    as a call and with the program started for it
  zip of 2,000 tiny files    vs Info-ZIP `zip -qr -6`  (goal: time <= 0.5x)
  zip of 2,000 small files
  plus 200 MiB random        vs Info-ZIP `zip -qr -6`  (goal: time <= 0.5x)
  extract of /usr/include    vs unzip, bsdtar, 7-Zip   (goal: time <= 0.3x
    and a ~100 MiB library,                               unzip's and <= 0.5x
    zipped by `zip -r -6`, on tmpfs                       bsdtar's)

`file_tools.py zip` runs only the zip rows, `file_tools.py extract` only the
extraction row (under EXTRACT_DIR, default /dev/shm; about 1 GiB there).
Every row alternates our run and the peers' and prints the median and
min-max of each and the ratio; the peer's output is checked (split's chunks and cat's file against the source,
both archives with `unzip -t` and the same names, each extracted tree equal to
ours in its names, kinds, link targets and bytes). Needs a built
build/bin/quillfen-bridge (or QUILLFEN_BIN) and about 3 GiB of free space
under BENCH_DIR (default: the system's temporary folder). Never part of
`make test`.
"""
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
os.environ.setdefault("QUILLFEN_BIN", os.path.join(HERE, "..", "..", "build", "bin"))
from harness import BRIDGE, Harness  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "3"))
GIB = 1 << 30
CHUNK = 64 << 20


def make_file(path, size, compressible=False):
    rng = random.Random(7)
    block = 1 << 20
    with open(path, "wb") as f:
        written = 0
        while written < size:
            n = min(block, size - written)
            if compressible:
                # Text-like data: deflate has real work to do, as with logs or documents.
                words = [b"alpha", b"beta", b"gamma", b"delta", b"%08x" % rng.getrandbits(32), b"\n"]
                chunk = b" ".join(rng.choice(words) for _ in range(n // 5))[:n]
                chunk += b"x" * (n - len(chunk))
            else:
                chunk = os.urandom(n)
            f.write(chunk)
            written += n


def zip_rows(h, base):
    """The zip rows: ours and Info-ZIP's alternating on the same tree."""
    runs = max(RUNS, 5)

    def small_files(tree, content):
        rng = random.Random(3)
        for i in range(2000):
            d = os.path.join(tree, "d%02d" % (i % 40))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%04d.txt" % i), "wb") as f:
                f.write(content(rng, i))

    def tree_of_tiny(tree):
        small_files(tree, lambda rng, i: b"tiny file %d\n" % rng.randrange(10**6))

    def tree_of_mixed(tree):
        small_files(tree, lambda rng, i: (b"line %d of a small file\n" % rng.randrange(10**6)) * rng.randrange(10, 300))
        make_file(os.path.join(tree, "random.bin"), 200 << 20)

    def names(archive):
        out = subprocess.run(["zipinfo", "-1", archive], check=True, capture_output=True, text=True).stdout
        return sorted(out.split())

    rows = []
    for work, make, goal in [("zip 2,000 tiny files", tree_of_tiny, 0.5),
                             ("zip 2,000 files + 200 MiB random", tree_of_mixed, 0.5)]:
        print("preparing: %s ..." % work, flush=True)
        tree = os.path.join(base, "tree")
        shutil.rmtree(tree, ignore_errors=True)
        make(tree)
        zip_ours, zip_peer = os.path.join(base, "ours.zip"), os.path.join(base, "peer.zip")
        ours, peer = [], []
        for _ in range(runs):
            for path, times, run in [
                (zip_ours, ours, lambda: h.ok("compress_files", {"files": [tree], "outputPath": zip_ours,
                                                                 "format": "zip"}, timeout=600)),
                (zip_peer, peer, lambda: subprocess.run(["zip", "-qr", "-6", zip_peer, "tree"], cwd=base,
                                                        check=True))]:
                if os.path.exists(path):
                    os.unlink(path)
                start = time.perf_counter()
                run()
                times.append(time.perf_counter() - start)
        # Both did the whole work: sound archives of the same entries.
        for archive in (zip_ours, zip_peer):
            subprocess.run(["unzip", "-tq", archive], check=True, stdout=subprocess.DEVNULL)
        if names(zip_ours) != names(zip_peer):
            raise SystemExit("%s: the archives hold different entries" % work)
        ratios = [o / p for o, p in zip(ours, peer)]
        rows.append("%s | peer: zip -qr -6 | ours %.3f s (%.3f-%.3f) | peer %.3f s (%.3f-%.3f) | "
                    "time ratio %.2fx (%.2f-%.2f), goal <= %.1fx | archive %.2f MiB vs %.2f MiB | %d runs each"
                    % (work, statistics.median(ours), min(ours), max(ours), statistics.median(peer), min(peer),
                       max(peer), statistics.median(ours) / statistics.median(peer), min(ratios), max(ratios), goal,
                       os.path.getsize(zip_ours) / 2**20, os.path.getsize(zip_peer) / 2**20, runs))
        shutil.rmtree(tree)
        for archive in (zip_ours, zip_peer):
            os.unlink(archive)
    return rows


SEVEN_ZIP = shutil.which("7zz") or "7z"


def tree_digest(root):
    """The tree below `root` as one hash: every path in order with its kind
    and its bytes or link target (not its times, which the tools set
    alike but not all of them for links)."""
    digest = hashlib.sha256()
    count = 0
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            p = os.path.join(d, name)
            rel = os.path.relpath(p, root).encode("utf-8", "surrogateescape")
            count += 1
            if os.path.islink(p):
                digest.update(b"L" + rel + b"\0" + os.fsencode(os.readlink(p)) + b"\0")
            elif os.path.isdir(p):
                digest.update(b"D" + rel + b"\0")
            else:
                with open(p, "rb") as f:
                    digest.update(b"F" + rel + b"\0" + hashlib.sha256(f.read()).digest())
    return digest.hexdigest(), count


def large_library():
    """A shared library of about 100 MiB from the system (libLLVM, WebKit),
    the one nearest that size."""
    found = []
    for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"):
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            p = os.path.join(d, name)
            if ".so" in name and os.path.isfile(p) and not os.path.islink(p) and os.path.getsize(p) > 60 << 20:
                found.append((abs(os.path.getsize(p) - (100 << 20)), p))
    if not found:
        raise SystemExit("no shared library of about 100 MiB under /usr/lib")
    return min(found)[1]


def extract_row(h):
    """Extraction of a real source tree against unzip, bsdtar and 7-Zip,
    alternating, on tmpfs; every tool's tree checked equal to ours."""
    base = tempfile.mkdtemp(prefix="quillfen-bench-extract-", dir=os.environ.get("EXTRACT_DIR", "/dev/shm"))
    try:
        print("preparing: /usr/include and %s, zip -r -6 ..." % large_library(), flush=True)
        src = os.path.join(base, "src")
        shutil.copytree("/usr/include", os.path.join(src, "include"), symlinks=True)
        shutil.copy(large_library(), os.path.join(src, "include"))
        archive = os.path.join(base, "work.zip")
        subprocess.run(["zip", "-qr", "-6", archive, "include"], cwd=src, check=True)
        shutil.rmtree(src)
        out = os.path.join(base, "out")
        tools = [
            ("ours", lambda: h.ok("extract_archive", {"archivePath": archive, "outputPath": out}, timeout=600)),
            ("unzip", lambda: subprocess.run(["unzip", "-qo", archive, "-d", out], check=True)),
            ("bsdtar", lambda: subprocess.run(["bsdtar", "-xf", archive, "-C", out], check=True)),
            ("7z", lambda: subprocess.run([SEVEN_ZIP, "x", "-y", "-bd", "-o" + out, archive], check=True,
                                          stdout=subprocess.DEVNULL)),
        ]
        times = {name: [] for name, _ in tools}
        digests = {}
        for _ in range(max(RUNS, 5)):
            for name, run in tools:
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                os.sync()
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
                digests.setdefault(name, tree_digest(out))
        shutil.rmtree(out)
        files = digests["ours"][1]
        for name, digest in digests.items():
            if digest != digests["ours"]:
                raise SystemExit("extract: %s's tree differs from ours (%d vs %d entries)" % (name, digest[1], files))
        fig = lambda ts: "%.3f s (%.3f-%.3f)" % (statistics.median(ts), min(ts), max(ts))
        ours = statistics.median(times["ours"])
        work = "extract %d entries, %.1f MiB zip" % (files, os.path.getsize(archive) / 2**20)
        print("%s | ours %s | %d runs each, alternating, on %s" % (work, fig(times["ours"]), len(times["ours"]),
                                                                   base), flush=True)
        for name, goal in [("unzip", "<= 0.3x"), ("bsdtar", "<= 0.5x"), ("7z", "none")]:
            ratios = [o / p for o, p in zip(times["ours"], times[name])]
            print("  peer %-6s %s | time ratio %.2fx (%.2f-%.2f), goal %s"
                  % (name, fig(times[name]), ours / statistics.median(times[name]), min(ratios), max(ratios), goal),
                  flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def unlink(p):
    return lambda: os.path.exists(p) and os.unlink(p)


def alternate(ours, peer, prepare):
    """Runs ours and the peer's in turn, RUNS times each, so a busy moment of
    the machine falls on both alike; `prepare(i)` readies side i (0: ours)
    before each run. Answers both lists of times."""
    times = ([], [])
    for _ in range(RUNS):
        for i, fn in enumerate((ours, peer)):
            prepare(i)
            # The previous run's dirty pages are written back now, not
            # during this run.
            os.sync()
            start = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - start)
    return times


def throughput_row(work, peer, times, goal):
    ours, theirs = times
    fig = lambda ts: "%.3f s (%.3f-%.3f)" % (statistics.median(ts), min(ts), max(ts))
    print("%-34s | peer %-9s | ours %s | peer %s | throughput %.2fx the peer's (goal %s)"
          % (work, peer, fig(ours), fig(theirs), statistics.median(theirs) / statistics.median(ours), goal),
          flush=True)


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def split_merge_rows(h, base):
    """Split a 1 GiB file and merge its chunks back, against coreutils. The
    merge is timed twice: as a call to the running program (what a user
    waits for), and with the program started for it, as `cat` is."""
    src = os.path.join(base, "big.bin")
    print("preparing a 1 GiB file ...", flush=True)
    make_file(src, GIB)
    ours_dir, peer_dir = os.path.join(base, "ours"), os.path.join(base, "peer")

    def clean(i):
        d = (ours_dir, peer_dir)[i]
        shutil.rmtree(d, ignore_errors=True)
        os.mkdir(d)

    def ours_split():
        h.ok("split_file", {"filePath": src, "outputDir": ours_dir, "chunkSize": CHUNK}, timeout=600)

    def peer_split():
        subprocess.run(["split", "-b", str(CHUNK), src, os.path.join(peer_dir, "big.bin_")], check=True)

    split_times = alternate(ours_split, peer_split, clean)
    ours_chunks = sorted(os.path.join(ours_dir, n) for n in os.listdir(ours_dir))
    peer_chunks = sorted(os.path.join(peer_dir, n) for n in os.listdir(peer_dir))
    if len(ours_chunks) != 16 or [os.path.getsize(p) for p in ours_chunks] != [os.path.getsize(p) for p in peer_chunks]:
        raise SystemExit("the two splits differ")
    if not all(same_bytes(a, b) for a, b in zip(ours_chunks, peer_chunks)):
        raise SystemExit("a chunk differs from split's")
    throughput_row("split 1 GiB (64 MiB chunks)", "split -b", split_times, ">= 0.9x")

    merged_ours, merged_peer = os.path.join(base, "merged_ours"), os.path.join(base, "merged_peer")

    def unlink_merged(i):
        unlink((merged_ours, merged_peer)[i])()

    def ours_merge():
        h.ok("merge_files", {"filePaths": ours_chunks, "outputPath": merged_ours}, timeout=600)

    # The program on its own, as the shell starts `cat`: one request on its
    # input, its answer, its exit.
    home = os.path.join(base, "fresh_home")
    os.makedirs(os.path.join(home, "config"), exist_ok=True)
    fresh_env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), TMPDIR=base)
    request = json.dumps({"id": 1, "cmd": "merge_files",
                          "args": {"filePaths": ours_chunks, "outputPath": merged_ours}}) + "\n"

    def ours_merge_fresh():
        run = subprocess.run([BRIDGE, "--before-setup"], input=request.encode(), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=fresh_env, check=True)
        if not json.loads(run.stdout.splitlines()[0]).get("ok"):
            raise SystemExit("merge_files failed: " + run.stdout.decode())

    def peer_merge():
        with open(merged_peer, "wb") as out:
            subprocess.run(["cat", *ours_chunks], stdout=out, check=True)

    merge_times = alternate(ours_merge, peer_merge, unlink_merged)
    fresh_times = alternate(ours_merge_fresh, peer_merge, unlink_merged)
    if not same_bytes(src, merged_ours) or not same_bytes(src, merged_peer):
        raise SystemExit("a merged file differs from the source")
    throughput_row("merge 1 GiB (16 chunks)", "cat", merge_times, ">= 1.0x")
    throughput_row("merge 1 GiB, program started for it", "cat", fresh_times, ">= 1.0x")
    shutil.rmtree(ours_dir)
    shutil.rmtree(peer_dir)
    for p in (merged_ours, merged_peer, src):
        os.unlink(p)


def main():
    base = tempfile.mkdtemp(prefix="quillfen-bench-", dir=os.environ.get("BENCH_DIR"))
    h = Harness("--before-setup", env={"TMPDIR": base})
    try:
        if sys.argv[1:] == ["zip"]:
            print("load before: %s" % open("/proc/loadavg").read().strip())
            for row in zip_rows(h, base):
                print(row)
            print("load after: %s" % open("/proc/loadavg").read().strip())
            return
        if sys.argv[1:] == ["extract"]:
            print("load before: %s" % open("/proc/loadavg").read().strip())
            extract_row(h)
            print("load after: %s" % open("/proc/loadavg").read().strip())
            return
        split_merge_rows(h, base)

        print()
        for row in zip_rows(h, base):
            print(row)
        print()
        extract_row(h)
    finally:
        h.close()
        h.cleanup()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
