#!/usr/bin/env python3
"""encrypt_files / decrypt_files through the bridge harness against Debian's
`age` in passphrase mode, the same work side by side:

  encrypt a 1 KiB file     vs `age -p`   (scrypt dominates; goal: >= 1.3x faster)
  encrypt a 1 GiB file     vs `age -p`   (AES-256-GCM beside it for comparison)
  decrypt that 1 GiB file  vs `age -d`

Usage: scripts/bench/crypt.py [size of the large file in MiB, default 1024]
Needs a built build/bin/quillfen-bridge (or QUILLFEN_BIN). Runs alternate
ours and the peer's, so a busy moment of the machine falls on both alike;
each row gives the median and min-max over the runs (BENCH_RUNS, default 5
for the small file, 3 for the large one), and the ratio of the medians
(above 1: we are faster). Every output is checked afterwards. Never part of
`make test`.
"""
import filecmp
import os
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
os.environ.setdefault("QUILLFEN_BIN", os.path.join(ROOT, "build", "bin"))

from harness import Harness  # noqa: E402
from test_crypt_age import run_age  # noqa: E402

PASSWORD = "bench-password"
SMALL_RUNS = int(os.environ.get("BENCH_RUNS", "5"))
LARGE_RUNS = int(os.environ.get("BENCH_RUNS", "3"))


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def alternate(runs, jobs):
    """Runs every job once per round, in turn; answers each job's times."""
    times = {name: [] for name in jobs}
    for _ in range(runs):
        for name, job in jobs.items():
            times[name].append(timed(job))
    return times


def figure(ts, mib=None):
    text = "%.3f s (%.3f-%.3f)" % (statistics.median(ts), min(ts), max(ts))
    if mib:
        text += " %.0f MiB/s" % (mib / statistics.median(ts))
    return text


def row(work, peer, ours, theirs, goal, mib=None, extra=""):
    ratio = statistics.median(theirs) / statistics.median(ours)
    print("%-24s | peer %-6s | ours %s | peer %s | %.2fx faster (goal %s)%s"
          % (work, peer, figure(ours, mib), figure(theirs, mib), ratio, goal, extra), flush=True)


def main():
    size_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    work = tempfile.mkdtemp(prefix="quillfen-bench-crypt-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]), flush=True)
    h = Harness()
    try:
        def ours_encrypt(source, out, algorithm="chacha20"):
            return lambda: h.ok("encrypt_files", {"filePaths": [source], "outputDir": out, "password": PASSWORD,
                                                  "algorithm": algorithm}, timeout=600)

        def ours_decrypt(enc, out):
            return lambda: h.ok("decrypt_files", {"filePaths": [enc], "outputDir": out, "password": PASSWORD},
                                timeout=600)

        def age(args):
            def run():
                code, text = run_age(args, PASSWORD, timeout=600)
                if code != 0:
                    raise SystemExit("age %s failed: %s" % (" ".join(args), text))
            return run

        def check_same(a, b, what):
            if not filecmp.cmp(a, b, shallow=False):
                raise SystemExit(what + " differs from the source")

        # The small file: the cost is the key derivation at work factor 18.
        small = os.path.join(work, "small.bin")
        with open(small, "wb") as f:
            f.write(os.urandom(1024))
        small_ours, small_age = os.path.join(work, "small_ours"), os.path.join(work, "small.bin.enc")
        t = alternate(SMALL_RUNS, {"ours": ours_encrypt(small, small_ours),
                                   "age": age(["-p", "-o", small_age, small])})
        age(["-d", "-o", os.path.join(work, "small.back"), os.path.join(small_ours, "small.bin.enc")])()
        check_same(small, os.path.join(work, "small.back"), "age's decryption of our small file")
        ours_decrypt(small_age, os.path.join(work, "small_d"))()
        check_same(small, os.path.join(work, "small_d", "small.bin"), "our decryption of age's small file")
        row("encrypt a 1 KiB file", "age -p", t["ours"], t["age"], ">= 1.3x")

        source = os.path.join(work, "data.bin")
        with open(source, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(size_mib):
                f.write(block)
        cha_out, aes_out = os.path.join(work, "chacha20"), os.path.join(work, "aes256")
        age_enc, age_dec = os.path.join(work, "age.bin.enc"), os.path.join(work, "age.out")
        cha_enc = os.path.join(cha_out, "data.bin.enc")
        t = alternate(LARGE_RUNS, {
            "ours encrypt": ours_encrypt(source, cha_out),
            "aes256 encrypt": ours_encrypt(source, aes_out, "aes256"),
            "age encrypt": age(["-p", "-o", age_enc, source]),
        })
        t.update(alternate(LARGE_RUNS, {
            "ours decrypt": ours_decrypt(age_enc, os.path.join(cha_out, "d")),
            "aes256 decrypt": ours_decrypt(os.path.join(aes_out, "data.bin.enc"), os.path.join(aes_out, "d")),
            "age decrypt": age(["-d", "-o", age_dec, cha_enc]),
        }))
        check_same(source, age_dec, "age's decryption of our file")
        check_same(source, os.path.join(cha_out, "d", "age.bin"), "our decryption of age's file")
        check_same(source, os.path.join(aes_out, "d", "data.bin"), "our AES-256-GCM round trip")
        label = "%s file" % ("1 GiB" if size_mib == 1024 else "%d MiB" % size_mib)
        for op, peer in [("encrypt", "age -p"), ("decrypt", "age -d")]:
            row("%s a %s" % (op, label), peer, t["ours " + op], t["age " + op], "-", mib=size_mib,
                extra=" | aes256 %s" % figure(t["aes256 " + op], size_mib))
        print("(decrypt: we open age's file, age opens ours)")
    finally:
        h.cleanup()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
