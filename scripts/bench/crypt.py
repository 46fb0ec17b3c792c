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
from test_crypt import run_age  # noqa: E402

PASSWORD = "bench-password"
RUNS = 3


def best(fn):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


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

        figures = {}
        for name, algorithm in [("chacha20", "chacha20"), ("aes256", "aes256")]:
            out = os.path.join(work, name)
            figures[name + " encrypt"] = best(ours_encrypt(algorithm, out))
            figures[name + " decrypt"] = best(ours_decrypt(os.path.join(out, "data.bin.enc"), os.path.join(out, "d")))
            shutil.rmtree(out)
        figures["age encrypt"] = best(age_encrypt)
        figures["age decrypt"] = best(age_decrypt)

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
