#!/usr/bin/env python3
"""Throughput of encrypt_files / decrypt_files on a 1 GiB file against
Debian's `age` in passphrase mode, through the bridge harness.

Usage: scripts/bench/crypt.py [size in MiB, default 1024]
Needs a built build/bin/quillfen-bridge. Each figure is the best of three
runs; the ratio is ours over age's throughput (above 1: we are faster).
The AES-256-GCM figure is printed beside it for comparison.
"""
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
os.environ.setdefault("QUILLFEN_BIN", os.path.join(ROOT, "build", "bin"))

from harness import Harness  # noqa: E402
from test_crypt_age import run_age  # noqa: E402

PASSWORD = "bench-password"
RUNS = 3


def main():
    size_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    work = tempfile.mkdtemp(prefix="quillfen-bench-crypt-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    h = Harness()
    try:
        source = os.path.join(work, "data.bin")
        with open(source, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(size_mib):
                f.write(block)
        size = size_mib << 20

        def ours_encrypt(algorithm, out):
            def run():
                h.ok("encrypt_files", {"filePaths": [source], "outputDir": out, "password": PASSWORD,
                                       "algorithm": algorithm}, timeout=600)
            return run

        def ours_decrypt(enc, out):
            def run():
                h.ok("decrypt_files", {"filePaths": [enc], "outputDir": out, "password": PASSWORD}, timeout=600)
            return run

        age_enc = os.path.join(work, "age.age")
        age_dec = os.path.join(work, "age.out")

        def age_encrypt():
            code, text = run_age(["-p", "-o", age_enc, source], PASSWORD, timeout=600)
            if code != 0:
                raise SystemExit("age -p failed: " + text)

        def age_decrypt():
            code, text = run_age(["-d", "-o", age_dec, age_enc], PASSWORD, timeout=600)
            if code != 0:
                raise SystemExit("age -d failed: " + text)

        # The rounds interleave the three programs, so a busy moment of the
        # machine (or the page cache writing back) falls on all of them alike.
        cha_out, aes_out = os.path.join(work, "chacha20"), os.path.join(work, "aes256")
        jobs = {
            "chacha20 encrypt": ours_encrypt("chacha20", cha_out),
            "aes256 encrypt": ours_encrypt("aes256", aes_out),
            "age encrypt": age_encrypt,
            "chacha20 decrypt": ours_decrypt(os.path.join(cha_out, "data.bin.enc"), os.path.join(cha_out, "d")),
            "aes256 decrypt": ours_decrypt(os.path.join(aes_out, "data.bin.enc"), os.path.join(aes_out, "d")),
            "age decrypt": age_decrypt,
        }
        figures = {name: float("inf") for name in jobs}
        for _ in range(RUNS):
            for name, job in jobs.items():
                start = time.perf_counter()
                job()
                figures[name] = min(figures[name], time.perf_counter() - start)

        mib = size / (1 << 20)
        print("file: %d MiB in %s (best of %d; scrypt work factor 18 included in every run)" % (size_mib, work, RUNS))
        for op in ["encrypt", "decrypt"]:
            age_t = figures["age " + op]
            cha_t = figures["chacha20 " + op]
            aes_t = figures["aes256 " + op]
            print("%s: age %.2f s (%.0f MiB/s) | chacha20 %.2f s (%.0f MiB/s), ratio vs age %.2fx | "
                  "aes256 %.2f s (%.0f MiB/s), ratio vs age %.2fx" %
                  (op, age_t, mib / age_t, cha_t, mib / cha_t, age_t / cha_t, aes_t, mib / aes_t, age_t / aes_t))
    finally:
        h.cleanup()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
