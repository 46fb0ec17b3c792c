"""encrypt_files / decrypt_files through the harness: the error texts, the
output names, the older XOR format. (Files exchanged with `age`: test_crypt_age.py.)"""
import os
import resource
import time
import unittest

from harness import WorkFolderTest


def xor(data, password):
    key = password.encode()
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


class Crypt(WorkFolderTest):
    folder_prefix = "quillfen-crypt-"

    def setUp(self):
        super().setUp()
        self.h = self.start()

    def encrypt(self, paths, out, password="pw", algorithm="chacha20"):
        return {"filePaths": paths, "outputDir": out, "password": password, "algorithm": algorithm}

    def decrypt(self, paths, out, password="pw"):
        return {"filePaths": paths, "outputDir": out, "password": password}

    def test_aes_round_trip_and_names(self):
        src = self.put("a.enc.enc", b"payload")
        self.assertIsNone(self.h.ok("encrypt_files", self.encrypt([src], self.path("o"), algorithm="aes128")))
        sealed = self.read("o", "a.enc.enc.enc")
        self.assertTrue(sealed.startswith(b"quillfen-encryption/v1 aes-128-gcm\n-> scrypt "))
        self.assertIn(b" 18\n", sealed[:80])
        self.assertIsNone(self.h.ok("decrypt_files", self.decrypt([self.path("o", "a.enc.enc.enc")], self.path("d"))))
        self.assertEqual(os.listdir(self.path("d")), ["a"])
        self.assertEqual(self.read("d", "a"), b"payload")

    def test_older_xor_files_and_their_names(self):
        password = "k€y"
        plain = b"older file contents " * 100
        old = self.put("in/report.pdf.enc", xor(plain, password))
        other = self.put("in/a.ENC", xor(b"second", password))
        self.assertIsNone(self.h.ok("decrypt_files", self.decrypt([old, other], self.path("out"), password)))
        self.assertEqual(self.read("out", "report.pdf"), plain)
        self.assertEqual(self.read("out", "decrypted_a.ENC"), b"second")

    def test_error_texts(self):
        src = self.put("s.txt", b"x")
        blocker = self.put("file", b"")
        folder = self.path("folder")
        os.makedirs(folder)
        only_enc = self.put("in/.enc", xor(b"zz", "pw"))
        missing = self.path("missing.txt")
        cases = [
            ("encrypt_files", self.encrypt([src], self.path("o1"), algorithm="rot13"), "不支持的加密算法: rot13", "o1"),
            ("encrypt_files", self.encrypt([src], self.path("o2"), algorithm=""), "不支持的加密算法: ", "o2"),
            ("encrypt_files", self.encrypt([src], self.path("o3"), password=""), "密码不能为空", "o3"),
            ("decrypt_files", self.decrypt([src], self.path("o4"), password=""), "密码不能为空", "o4"),
            ("encrypt_files", self.encrypt([src], os.path.join(blocker, "sub")),
             "无法创建输出目录: Not a directory (os error 20)", None),
            ("encrypt_files", self.encrypt([missing, src], self.path("o5")), "文件不存在: " + missing, None),
            ("decrypt_files", self.decrypt([folder], self.path("o6")), "读取文件失败: Is a directory (os error 21)", None),
            ("decrypt_files", self.decrypt([only_enc], self.path("o7")),
             "写入解密文件失败: Is a directory (os error 21)", None),
        ]
        for cmd, args, text, absent in cases:
            with self.subTest(text):
                self.assertEqual(self.h.error(cmd, args), text)
                if absent:
                    self.assertFalse(os.path.exists(self.path(absent)))
        # The missing source stops the call before the later one is written;
        # the ".enc" output (the folder itself) leaves no temporary file.
        self.assertEqual(os.listdir(self.path("o5")), [])
        self.assertEqual(os.listdir(self.path("o7")), [])

    def test_two_sources_of_one_output_name_are_refused_before_anything_is_written(self):
        a, b = self.put("a/s.txt", b"first"), self.put("b/s.txt", b"second")
        enc, enc_enc = self.put("a/s.txt.enc", xor(b"1", "pw")), self.put("b/s.txt.enc.enc", xor(b"2", "pw"))
        plain, prefixed = self.put("c/n", b"n"), self.put("c/decrypted_n.enc", xor(b"3", "pw"))
        cases = [
            ("encrypt_files", self.encrypt([a, b], self.path("o1")), "存在同名的输出: s.txt.enc"),
            ("decrypt_files", self.decrypt([enc, enc_enc], self.path("o2")), "存在同名的输出: s.txt"),
            ("decrypt_files", self.decrypt([plain, prefixed], self.path("o3")), "存在同名的输出: decrypted_n"),
        ]
        for cmd, args, text in cases:
            with self.subTest(text):
                self.assertEqual(self.h.error(cmd, args), text)
                self.assertFalse(os.path.exists(args["outputDir"]))

    def test_an_output_that_is_one_of_the_sources_is_refused_first(self):
        a = self.put("d/a", b"plain a")
        a_enc = self.put("d/a.enc", b"an older encryption, itself a source here")
        self.assertEqual(self.h.error("encrypt_files", self.encrypt([a, a_enc], self.path("d"))),
                         "输出文件不能是输入文件之一: " + a_enc)
        x_enc = self.put("e/x.enc", xor(b"secret", "pw"))
        x = self.put("e/x", b"the user's own x")
        self.assertEqual(self.h.error("decrypt_files", self.decrypt([x_enc, x], self.path("e"))),
                         "输出文件不能是输入文件之一: " + x)
        # Another name of a source (a hard link) counts as the source.
        y = self.put("e/y", b"y")
        os.link(x, self.path("e", "y.enc"))
        self.assertEqual(self.h.error("encrypt_files", self.encrypt([x, y], self.path("e"))),
                         "输出文件不能是输入文件之一: " + self.path("e", "y.enc"))
        self.assertEqual(self.read("d", "a.enc"), b"an older encryption, itself a source here")
        self.assertEqual(self.read("e", "x"), b"the user's own x")
        self.assertEqual(self.read("e", "x.enc"), xor(b"secret", "pw"))
        self.assertEqual(sorted(os.listdir(self.path("d"))), ["a", "a.enc"])

    def test_a_killed_run_leaves_nothing_behind(self):
        src = self.put("big.enc", os.urandom(96 << 20))
        for cmd, args in [("decrypt_files", self.decrypt([src], self.path("o1"))),
                          ("encrypt_files", self.encrypt([src], self.path("o2")))]:
            with self.subTest(cmd):
                h = self.start()
                out = args["outputDir"]
                os.mkdir(out)
                h.request(cmd, args)
                fd_dir = "/proc/%d/fd" % h.proc.pid
                writing = False
                deadline = time.time() + 30
                while not writing and time.time() < deadline:
                    for fd in os.listdir(fd_dir):
                        try:
                            writing = writing or os.readlink(os.path.join(fd_dir, fd)).startswith(out + "/")
                        except OSError:
                            pass
                self.assertTrue(writing, "the output was never opened")
                h.proc.kill()
                h.proc.wait()
                self.assertEqual(os.listdir(out), [])

    def test_scrypt_without_its_memory(self):
        src = self.put("a", b"x")
        self.assertIsNone(self.h.ok("encrypt_files", self.encrypt([src], self.path("e"))))
        with open("/proc/%d/status" % self.h.proc.pid) as f:
            vm_kib = int(next(line for line in f if line.startswith("VmSize:")).split()[1])
        # Room for everything but scrypt's 256 MiB of work memory.
        limit = (vm_kib + 96 * 1024) * 1024
        resource.prlimit(self.h.proc.pid, resource.RLIMIT_AS, (limit, limit))
        no_memory = "密钥派生失败: Cannot allocate memory (os error 12)"
        self.assertEqual(self.h.error("encrypt_files", self.encrypt([src], self.path("o"))), no_memory)
        self.assertEqual(self.h.error("decrypt_files", self.decrypt([self.path("e", "a.enc")], self.path("o"))),
                         no_memory)
        self.assertEqual(os.listdir(self.path("o")), [])


if __name__ == "__main__":
    unittest.main()
