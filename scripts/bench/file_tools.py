#!/usr/bin/env python3
"""Benchmark of the file tools through the bridge harness, against named peers:

  split of a 1 GiB file      vs coreutils `split -b`   (goal: throughput >= 0.9x)
  merge of its chunks        vs `cat`                  (goal: throughput >= 0.9x)
  zip of 2,000 tiny files    vs Info-ZIP `zip -qr -6`  (goal: time <= 1.0x)
  zip of 2,000 small files
  plus 200 MiB random        vs Info-ZIP `zip -qr -6`  (goal: time <= 0.5x)

`file_tools.py zip` runs only the zip rows. The zip rows alternate our run
and the peer's and print the median and the range of each, and of the
ratio; both archives are tested with `unzip -t` and must list the same names.

Each figure is the best of a few runs with warm caches. Needs a built
build/bin/quillfen-bridge (or QUILLFEN_BIN) and about 3 GiB of free space
under BENCH_DIR (default: the system's temporary folder). Never part of
`make test`.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
os.environ.setdefault("QUILLFEN_BIN", os.path.join(HERE, "..", "..", "build", "bin"))
from harness import Harness  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "3"))
GIB = 1 << 30
CHUNK = 64 << 20


def best_of(fn, prepare=None):
    times = []
    for _ in range(RUNS):
        if prepare:
            prepare()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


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


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def zip_rows(h, base):
    """The zip rows: ours and Info-ZIP's alternating on the same tree."""
    runs = max(RUNS, 5)

    def tree_of_tiny(tree):
        rng = random.Random(3)
        for i in range(2000):
            d = os.path.join(tree, "d%02d" % (i % 40))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%04d.txt" % i), "wb") as f:
                f.write(b"tiny file %d\n" % rng.randrange(10**6))

    def tree_of_mixed(tree):
        rng = random.Random(3)
        for i in range(2000):
            d = os.path.join(tree, "d%02d" % (i % 40))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%04d.txt" % i), "wb") as f:
                f.write((b"line %d of a small file\n" % rng.randrange(10**6)) * rng.randrange(10, 300))
        make_file(os.path.join(tree, "random.bin"), 200 << 20)

    def names(archive):
        out = subprocess.run(["zipinfo", "-1", archive], check=True, capture_output=True, text=True).stdout
        return sorted(out.split())

    rows = []
    for work, make, goal in [("zip 2,000 tiny files", tree_of_tiny, 1.0),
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
                    % (work, median(ours), min(ours), max(ours), median(peer), min(peer), max(peer),
                       median(ours) / median(peer), min(ratios), max(ratios), goal,
                       os.path.getsize(zip_ours) / 2**20, os.path.getsize(zip_peer) / 2**20, runs))
        shutil.rmtree(tree)
        for archive in (zip_ours, zip_peer):
            os.unlink(archive)
    return rows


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
        src = os.path.join(base, "big.bin")
        print("preparing a 1 GiB file ...", flush=True)
        make_file(src, GIB)

        ours_dir, peer_dir = os.path.join(base, "ours"), os.path.join(base, "peer")

        def clean(d):
            shutil.rmtree(d, ignore_errors=True)
            os.mkdir(d)

        def ours_split():
            h.ok("split_file", {"filePath": src, "outputDir": ours_dir, "chunkSize": CHUNK}, timeout=600)

        def peer_split():
            subprocess.run(["split", "-b", str(CHUNK), src, os.path.join(peer_dir, "big.bin_")], check=True)

        t_split_ours = best_of(ours_split, lambda: clean(ours_dir))
        t_split_peer = best_of(peer_split, lambda: clean(peer_dir))

        chunks = sorted(os.path.join(ours_dir, n) for n in os.listdir(ours_dir))
        merged_ours, merged_peer = os.path.join(base, "merged_ours"), os.path.join(base, "merged_peer")

        def ours_merge():
            h.ok("merge_files", {"filePaths": chunks, "outputPath": merged_ours}, timeout=600)

        def peer_merge():
            with open(merged_peer, "wb") as out:
                subprocess.run(["cat", *chunks], stdout=out, check=True)

        def unlink(p):
            return lambda: os.path.exists(p) and os.unlink(p)

        t_merge_ours = best_of(ours_merge, unlink(merged_ours))
        t_merge_peer = best_of(peer_merge, unlink(merged_peer))
        if subprocess.run(["cmp", "-s", src, merged_ours]).returncode != 0:
            raise SystemExit("merged file differs from the source")
        for d in (ours_dir, peer_dir):
            shutil.rmtree(d)
        for p in (merged_ours, merged_peer, src):
            os.unlink(p)

        print()
        print("split 1 GiB (64 MiB chunks): ours %.3f s, split -b %.3f s -> throughput ratio %.2fx (goal >= 0.9x)"
              % (t_split_ours, t_split_peer, t_split_peer / t_split_ours))
        print("merge 1 GiB (16 chunks):     ours %.3f s, cat %.3f s      -> throughput ratio %.2fx (goal >= 0.9x)"
              % (t_merge_ours, t_merge_peer, t_merge_peer / t_merge_ours))
        for row in zip_rows(h, base):
            print(row)
    finally:
        h.close()
        h.cleanup()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
