"""Files exchanged with Debian's `age` in both directions: it decrypts what
encrypt_files writes with "chacha20", and decrypt_files reads what `age -p`
writes."""
import os
import pty
import select
import time
import unittest

from harness import WorkFolderTest


def run_age(args, password, timeout=60):
    """Runs `age` on a pseudo-terminal, since it reads the passphrase only
    from the terminal; answers every passphrase prompt with `password`.
    Returns (exit code, what it printed)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp("age", ["age", *args])
        finally:
            os._exit(127)
    seen = b""
    answered = 0
    deadline = time.time() + timeout
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:  # the child closed the terminal
            break
        if not data:
            break
        seen += data
        if seen.count(b"passphrase") > answered:
            answered = seen.count(b"passphrase")
            os.write(fd, password.encode() + b"\n")
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), seen.decode("utf-8", "replace")


class AgeInterop(WorkFolderTest):
    folder_prefix = "quillfen-crypt-age-"

    def setUp(self):
        super().setUp()
        self.h = self.start()

    def encrypt(self, paths, out, password):
        return {"filePaths": paths, "outputDir": out, "password": password, "algorithm": "chacha20"}

    def decrypt(self, paths, out, password):
        return {"filePaths": paths, "outputDir": out, "password": password}

    def test_age_decrypts_our_chacha20_files(self):
        data = os.urandom(3 * 65536 + 123)
        src = self.put("report.pdf", data)
        self.assertIsNone(self.h.ok("encrypt_files", self.encrypt([src], self.path("out", "deep"), "口令 pw")))
        code, text = run_age(["-d", "-o", self.path("back"), self.path("out", "deep", "report.pdf.enc")], "口令 pw")
        self.assertEqual(code, 0, text)
        self.assertEqual(self.read("back"), data)

    def test_we_decrypt_age_passphrase_files(self):
        data = os.urandom(65536 * 2)
        src = self.put("photo.jpg", data)
        code, text = run_age(["-p", "-o", self.path("photo.jpg.enc"), src], "口令 pw")
        self.assertEqual(code, 0, text)
        self.assertIsNone(self.h.ok("decrypt_files", self.decrypt([self.path("photo.jpg.enc")], self.path("out"),
                                                                    "口令 pw")))
        self.assertEqual(self.read("out", "photo.jpg"), data)
        bad = self.h.error("decrypt_files", self.decrypt([self.path("photo.jpg.enc")], self.path("out2"), "口令 pW"))
        self.assertEqual(bad, "密码错误或文件已损坏: " + self.path("photo.jpg.enc"))
        self.assertEqual(os.listdir(self.path("out2")), [])

    def test_many_mib_keep_their_order_both_ways(self):
        # Large files move in batches sealed and opened on several threads;
        # age reads them chunk by chunk, so any batch out of place fails here.
        data = os.urandom(9 * (1 << 20) + 4321)
        src = self.put("big.bin", data)
        self.assertIsNone(self.h.ok("encrypt_files", self.encrypt([src], self.path("ours"), "pw"), timeout=120))
        code, text = run_age(["-d", "-o", self.path("age_back"), self.path("ours", "big.bin.enc")], "pw")
        self.assertEqual(code, 0, text)
        self.assertTrue(self.read("age_back") == data)
        code, text = run_age(["-p", "-o", self.path("big.bin.enc"), src], "pw")
        self.assertEqual(code, 0, text)
        self.assertIsNone(self.h.ok("decrypt_files", self.decrypt([self.path("big.bin.enc")], self.path("back"), "pw"),
                                    timeout=120))
        self.assertTrue(self.read("back", "big.bin") == data)

    def test_we_decrypt_the_armoured_form(self):
        data = os.urandom(65536 * 2 + 77)
        src = self.put("notes.txt", data)
        code, text = run_age(["-a", "-p", "-o", self.path("notes.txt.enc"), src], "pw")
        self.assertEqual(code, 0, text)
        armoured = self.read("notes.txt.enc")
        self.assertTrue(armoured.startswith(b"-----BEGIN AGE ENCRYPTED FILE-----\n"), armoured[:40])
        self.assertIsNone(self.h.ok("decrypt_files", self.decrypt([self.path("notes.txt.enc")], self.path("out"), "pw")))
        self.assertEqual(self.read("out", "notes.txt"), data)

        lines = armoured.decode().splitlines()
        body = lines[1:-1]
        flipped = body[3][:10] + ("A" if body[3][10] != "A" else "B") + body[3][11:]
        cases = {
            "crlf line endings": ("\r\n".join(lines) + "\r\n", True),
            "white space around it": ("\n \n" + "\n".join(lines) + "\n\n  \n", True),
            "wrong password": ("\n".join(lines) + "\n", False),
            "a changed character": ("\n".join(lines[:4] + [flipped] + lines[5:]) + "\n", False),
            "no end line": ("\n".join(lines[:-1]) + "\n", False),
            "a short line inside": ("\n".join(lines[:2] + [lines[2][:60]] + lines[3:]) + "\n", False),
            "a long line": ("\n".join(lines[:2] + [lines[2] + lines[3][:4]] + lines[4:]) + "\n", False),
            "text after the end": ("\n".join(lines) + "\nmore\n", False),
            "not age inside": ("\n".join([lines[0], "eHh4eHh4", lines[-1]]) + "\n", False),
            "nothing but the begin line": (lines[0] + "\n", False),
        }
        for name, (content, decrypts) in cases.items():
            with self.subTest(name):
                path = self.put("case.enc", content.encode())
                out = self.path("case_out")
                args = self.decrypt([path], out, "wrong" if name == "wrong password" else "pw")
                if decrypts:
                    self.assertIsNone(self.h.ok("decrypt_files", args))
                    self.assertEqual(self.read("case_out", "case"), data)
                    os.remove(self.path("case_out", "case"))
                else:
                    self.assertEqual(self.h.error("decrypt_files", args), "密码错误或文件已损坏: " + path)
                    self.assertEqual(os.listdir(out), [])



if __name__ == "__main__":
    unittest.main()
