#!/usr/bin/env python3
"""Benchmark of the file tools through the bridge harness, against named peers:

  split of a 1 GiB file      vs coreutils `split -b`   (goal: throughput >= 0.9x)
  merge of its chunks        vs `cat`                  (goal: throughput >= 0.9x)
  zip of 2,000 small files
  plus a 200 MiB file        vs Info-ZIP `zip -r -6`   (goal: time <= 1.2x)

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


def main():
    base = tempfile.mkdtemp(prefix="quillfen-bench-", dir=os.environ.get("BENCH_DIR"))
    h = Harness("--before-setup", env={"TMPDIR": base})
    try:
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

        print("preparing 2,000 small files and a 200 MiB file ...", flush=True)
        tree = os.path.join(base, "tree")
        rng = random.Random(3)
        for i in range(2000):
            d = os.path.join(tree, "d%02d" % (i % 40))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%04d.txt" % i), "wb") as f:
                f.write((b"line %d of a small file\n" % rng.randrange(10**6)) * rng.randrange(10, 300))
        make_file(os.path.join(tree, "large.log"), 200 << 20, compressible=True)
        zip_ours, zip_peer = os.path.join(base, "ours.zip"), os.path.join(base, "peer.zip")

        def ours_zip():
            h.ok("compress_files", {"files": [tree], "outputPath": zip_ours, "format": "zip"}, timeout=600)

        def peer_zip():
            subprocess.run(["zip", "-r", "-6", "-q", zip_peer, "tree"], cwd=base, check=True)

        t_zip_ours = best_of(ours_zip, unlink(zip_ours))
        t_zip_peer = best_of(peer_zip, unlink(zip_peer))
        size_ours, size_peer = os.path.getsize(zip_ours), os.path.getsize(zip_peer)

        print()
        print("split 1 GiB (64 MiB chunks): ours %.3f s, split -b %.3f s -> throughput ratio %.2fx (goal >= 0.9x)"
              % (t_split_ours, t_split_peer, t_split_peer / t_split_ours))
        print("merge 1 GiB (16 chunks):     ours %.3f s, cat %.3f s      -> throughput ratio %.2fx (goal >= 0.9x)"
              % (t_merge_ours, t_merge_peer, t_merge_peer / t_merge_ours))
        print("zip 2,000 files + 200 MiB:   ours %.3f s, zip -r -6 %.3f s -> time ratio %.2fx (goal <= 1.2x); "
              "archive %.1f MiB vs %.1f MiB" % (t_zip_ours, t_zip_peer, t_zip_ours / t_zip_peer,
                                                 size_ours / 2**20, size_peer / 2**20))
    finally:
        h.close()
        h.cleanup()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
