"""The file tools with the files people really have: encrypted files with a
damaged first line, names with a folder part, links and pipes where outputs
go, a merge that fails midway, files whose dates matter, and several key
derivations at once."""
import base64
import os
import re
import resource
import subprocess
import unittest

from harness import WorkFolderTest
from test_crypt_age import run_age

EINVAL = "Invalid argument (os error 22)"


class EverydayTest(WorkFolderTest):
    folder_prefix = "quillfen-everyday-"

    def setUp(self):
        super().setUp()
        self.h = self.start("--before-setup")

    def listing(self, *parts):
        return sorted(os.listdir(self.path(*parts)))

    def release_fifo_reader(self, path):
        """Lets a reader blocked on the pipe at `path` see its end, so no
        converter run by an unfixed program outlives the test."""
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return
        os.close(fd)


class EncryptedFirstLine(EverydayTest):
    def decrypt(self, path, out):
        return {"filePaths": [path], "outputDir": out, "password": "pw"}

    def test_a_damaged_first_line_is_refused_never_read_as_the_older_format(self):
        plain = os.urandom(70000)
        src = self.put("plain.bin", plain)
        self.assertIsNone(self.h.ok("encrypt_files", {"filePaths": [src], "outputDir": self.path("ours"),
                                                      "password": "pw", "algorithm": "aes256"}))
        code, text = run_age(["-p", "-o", self.path("age.bin.enc"), src], "pw")
        self.assertEqual(code, 0, text)
        originals = {"ours": self.read("ours", "plain.bin.enc"), "age": self.read("age.bin.enc")}
        self.assertTrue(originals["ours"].startswith(b"quillfen-encryption/v1 aes-256-gcm\n"))
        self.assertTrue(originals["age"].startswith(b"age-encryption.org/v1\n"))
        out = self.path("out")
        os.mkdir(out)
        for kind, data in originals.items():
            first_line, rest = data.split(b"\n", 1)
            cases = {}
            for offset in range(19):
                for mask in (0x01, 0x20, 0x80):
                    damaged = bytearray(data)
                    damaged[offset] ^= mask
                    cases["flip %d ^ %#x" % (offset, mask)] = bytes(damaged)
                damaged = bytearray(data)
                damaged[offset] = ord("\n")
                cases["line feed at %d" % offset] = bytes(damaged)
                if offset > 0:
                    cases["cut to %d" % offset] = data[:offset]
            cases["two bytes swapped"] = data[1:2] + data[0:1] + data[2:]
            cases["a stanza and a MAC under another first line"] = b"hello\n" + rest
            for name, content in cases.items():
                with self.subTest(kind=kind, case=name):
                    path = self.put(kind + ".enc", content)
                    self.assertEqual(self.h.error("decrypt_files", self.decrypt(path, out)),
                                     "密码错误或文件已损坏: " + path)
                    self.assertEqual(os.listdir(out), [])

    def test_files_of_the_older_format_still_decrypt(self):
        def xor(data, password):
            key = password.encode()
            return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))

        cases = [os.urandom(5000), b"a", b"-> not a stanza\n", b"notes of a meeting\n--- signed\n"]
        for i, plain in enumerate(cases):
            with self.subTest(plain=plain[:20]):
                path = self.put("old%d.enc" % i, xor(plain, "k€y"))
                self.assertIsNone(self.h.ok("decrypt_files", {"filePaths": [path], "outputDir": self.path("back"),
                                                              "password": "k€y"}))
                self.assertEqual(self.read("back", "old%d" % i), plain)


class NamesAndFormats(EverydayTest):
    def test_a_new_name_is_one_name_in_the_same_folder(self):
        os.mkdir(self.path("sub"))
        f = self.put("sub/f.txt", "F")
        for new_name in ["../moved.txt", "deeper/x.txt", "/tmp/moved.txt", ".", "..", "x/"]:
            with self.subTest(new_name=new_name):
                self.assertEqual(self.h.error("rename_files", {"files": [[f, new_name]]}), "重命名失败: " + EINVAL)
                self.assertEqual(self.listing("sub"), ["f.txt"])
        self.assertEqual(self.listing(), ["sub"])
        self.assertIsNone(self.h.ok("rename_files", {"files": [[f, "g.txt"]]}))
        self.assertEqual(self.listing("sub"), ["g.txt"])

    def test_a_target_format_with_a_nul_or_a_separator_runs_nothing(self):
        doc = self.put("doc.md", "# Title\n")
        for fmt in ["rs\u0000t", "x/y", "..\\up", "/abs"]:
            with self.subTest(fmt=fmt):
                self.assertEqual(self.h.error("convert_files", {"files": [doc], "targetFormat": fmt}, timeout=60),
                                 "无效的目标格式: " + fmt)
                self.assertEqual(self.listing(), ["doc.md"])

    def test_a_pipe_or_device_is_never_handed_to_a_converter(self):
        clip, notes = self.path("clip.mp4"), self.path("notes.md")
        for fifo in (clip, notes):
            os.mkfifo(fifo)
            self.addCleanup(self.release_fifo_reader, fifo)
        os.symlink("/dev/zero", self.path("zero.wav"))
        cases = [
            (clip, "执行转换命令失败: 不是普通文件: " + clip),
            (self.path("zero.wav"), "执行转换命令失败: 不是普通文件: " + self.path("zero.wav")),
            (notes, "执行文档转换命令失败: 不是普通文件: " + notes),
        ]
        for path, err in cases:
            with self.subTest(path=path):
                self.assertEqual(self.h.error("convert_files", {"files": [path], "targetFormat": "html"}, timeout=20),
                                 err)
        self.assertEqual(self.listing(), ["clip.mp4", "notes.md", "zero.wav"])


class SplitAndMerge(EverydayTest):
    def split(self, path, out, size):
        return {"filePath": path, "outputDir": out, "chunkSize": size}

    def test_a_chunk_name_that_is_the_input_is_refused(self):
        data = b"0123456789"
        f = self.put("f", data)
        os.mkdir(self.path("soft"))
        os.symlink(f, self.path("soft", "f_001.part"))
        os.mkdir(self.path("hard"))
        os.link(f, self.path("hard", "f_002.part"))
        for folder, chunk in [("soft", "f_001.part"), ("hard", "f_002.part")]:
            with self.subTest(folder):
                self.assertEqual(self.h.error("split_file", self.split(f, self.path(folder), 4)),
                                 "输出文件不能是输入文件之一: " + self.path(folder, chunk))
                self.assertEqual(self.read("f"), data)
                self.assertEqual(self.listing(folder), [chunk])

    def test_a_chunk_replaces_a_link_in_its_place_never_writes_through_it(self):
        f = self.put("f", b"0123456789")
        other = self.put("other", b"the user's other file")
        os.mkdir(self.path("p"))
        os.symlink(other, self.path("p", "f_002.part"))
        self.assertIsNone(self.h.ok("split_file", self.split(f, self.path("p"), 4)))
        self.assertEqual(self.read("other"), b"the user's other file")
        self.assertFalse(os.path.islink(self.path("p", "f_002.part")))
        self.assertEqual([self.read("p", n) for n in self.listing("p")], [b"0123", b"4567", b"89"])

    def test_pipes_and_devices_where_outputs_go_are_refused_at_once(self):
        f = self.put("f", b"0123456789")
        os.mkdir(self.path("p"))
        chunk_pipe = self.path("p", "f_002.part")
        os.mkfifo(chunk_pipe)
        out_pipe = self.path("merged")
        os.mkfifo(out_pipe)
        for fifo in (chunk_pipe, out_pipe):
            self.addCleanup(self.release_fifo_reader, fifo)
        cases = [
            ("split_file", self.split(f, self.path("p"), 4), "创建分片文件失败: 不是普通文件: " + chunk_pipe),
            ("merge_files", {"filePaths": [f], "outputPath": out_pipe}, "创建输出文件失败: 不是普通文件: " + out_pipe),
            ("merge_files", {"filePaths": [f], "outputPath": "/dev/full"}, "创建输出文件失败: 不是普通文件: /dev/full"),
        ]
        for cmd, args, err in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(self.h.error(cmd, args, timeout=10), err)
        self.assertEqual(self.listing("p"), ["f_002.part"])

    def test_a_split_leaves_only_its_own_chunks_of_the_name(self):
        f = self.put("r.bin", os.urandom(5000))
        self.assertIsNone(self.h.ok("split_file", self.split(f, self.path("p"), 1000)))
        # Chunks of the name under other paddings go too; other names, and
        # a folder under a chunk's name, stay.
        for name in ("r.bin_7.part", "r.bin_0009.part", "r.bin_1000.part", "r.bin_000.part", "r.bin_0002.part"):
            self.put("p/" + name, b"stale")
        kept = ["other_006.part", "r.bin_006.part.txt", "r.binx_006.part"]
        for name in kept:
            self.put("p/" + name, b"not a chunk of r.bin")
        os.mkdir(self.path("p", "r.bin_008.part"))
        data = os.urandom(2000)
        self.put("r.bin", data)
        self.assertIsNone(self.h.ok("split_file", self.split(f, self.path("p"), 1000)))
        self.assertEqual(self.listing("p"), sorted(["r.bin_001.part", "r.bin_002.part", "r.bin_008.part"] + kept))
        chunks = [self.path("p", n) for n in self.listing("p")
                  if re.fullmatch(r"r\.bin_[0-9]+\.part", n) and os.path.isfile(self.path("p", n))]
        self.assertIsNone(self.h.ok("merge_files", {"filePaths": chunks, "outputPath": self.path("m")}))
        self.assertEqual(self.read("m"), data)
        for name in kept:
            self.assertEqual(self.read("p", name), b"not a chunk of r.bin")

    def test_a_failed_merge_keeps_the_old_output(self):
        parts = [self.put("in/x_%03d.part" % i, b"part %d;" % i) for i in (1, 3)]
        missing = self.path("in", "x_002.part")
        out = self.put("out/x", b"the user's old x")
        cases = [
            ([parts[0], missing, parts[1]], "文件不存在: " + missing),
            ([parts[0], self.path("in")], "合并文件失败: Is a directory (os error 21)"),
            (parts, "缺少分片: 2"),
        ]
        for inputs, err in cases:
            with self.subTest(err):
                self.assertEqual(self.h.error("merge_files", {"filePaths": inputs, "outputPath": out}), err)
                self.assertEqual(self.read("out", "x"), b"the user's old x")
                self.assertEqual(self.listing("out"), ["x"])
        os.chmod(out, 0o640)
        self.put("in/x_002.part", b"part 2;")
        self.assertIsNone(self.h.ok("merge_files", {"filePaths": parts + [missing], "outputPath": out}))
        self.assertEqual(self.read("out", "x"), b"part 1;part 2;part 3;")
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)
        self.assertEqual(self.listing("out"), ["x"])


class Dates(EverydayTest):
    def test_analysis_reports_the_files_times(self):
        f = self.put("f.txt", b"abc")
        os.utime(f, ns=(1_600_000_000_123_456_789, 1_500_000_000_456_000_000))
        info = self.h.ok("analyze_file", {"filePath": f})
        self.assertEqual(info["accessed_time"], 1_600_000_000_123)
        self.assertEqual(info["modified_time"], 1_500_000_000_456)
        # The birth time, where the file system records one (0 where not).
        birth = int(subprocess.run(["stat", "-c", "%W", f], capture_output=True, text=True, check=True).stdout)
        self.assertEqual(info["created_time"] // 1000, birth)
        self.assertEqual(list(info.keys()), ["size", "mime_type", "created_time", "modified_time", "accessed_time",
                                             "is_readonly", "is_hidden", "is_system", "specific_info", "hashes"])
        self.assertEqual((info["size"], info["is_readonly"], info["mime_type"], info["hashes"]), (3, False, None, None))


class KeyDerivationMemory(EverydayTest):
    def vm_peak_kib(self):
        with open("/proc/%d/status" % self.h.proc.pid) as f:
            return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])

    def test_derivations_at_once_share_one_gib(self):
        # Eight files at the format's work factor take 256 MiB each to
        # derive: run together they would hold 2 GiB.
        sources = [self.put("s%d" % i, b"secret %d" % i) for i in range(8)]
        self.assertIsNone(self.h.ok("encrypt_files", {"filePaths": sources, "outputDir": self.path("enc"),
                                                      "password": "pw", "algorithm": "chacha20"}, timeout=300))
        # One derivation at a time so far: the peak is the program's own
        # memory (larger under a sanitizer) and one derivation's 256 MiB.
        one_at_a_time = self.vm_peak_kib()
        ids = [self.h.request("decrypt_files", {"filePaths": [self.path("enc", "s%d.enc" % i)],
                                                "outputDir": self.path("out%d" % i), "password": "pw"})
               for i in range(8)]
        for line in self.h.answers(ids, timeout=300):
            self.assertTrue(line["ok"], line)
        for i in range(8):
            self.assertEqual(self.read("out%d" % i, "s%d" % i), b"secret %d" % i)
        # Four may run together (1 GiB): 768 MiB above one alone, where all
        # eight at once would be 1.75 GiB above. The bound lies between, with
        # room for each call's buffers (and a sanitizer's quarantine of them).
        self.assertLess(self.vm_peak_kib() - one_at_a_time, (1024 + 128) * 1024)

    # AddressSanitizer reserves its shadow memory as the process goes, so a
    # harness under it cannot run inside a cap on its address space (the unit
    # tests check this refusal under the sanitizers with a stated budget).
    @unittest.skipIf("ASAN_OPTIONS" in os.environ, "an address-space cap leaves AddressSanitizer no room")
    def test_one_derivation_over_the_limit_is_refused_when_its_memory_cannot_be_had(self):
        # A work factor age reads (21: 2 GiB) in a process that may map only
        # 1 GiB more than it has.
        def b64(n):
            return base64.b64encode(os.urandom(n)).decode().rstrip("=")

        header = "age-encryption.org/v1\n-> scrypt %s 21\n%s\n--- %s\n" % (b64(16), b64(32), b64(32))
        path = self.put("hostile.enc", header.encode() + os.urandom(16 + 40))
        with open("/proc/%d/status" % self.h.proc.pid) as f:
            vm_kib = int(next(line for line in f if line.startswith("VmSize:")).split()[1])
        limit = (vm_kib + 1024 * 1024) * 1024
        resource.prlimit(self.h.proc.pid, resource.RLIMIT_AS, (limit, limit))
        self.assertEqual(self.h.error("decrypt_files", {"filePaths": [path], "outputDir": self.path("o"),
                                                        "password": "pw"}),
                         "内存不足，无法解密: 文件的 scrypt 工作因子 21 需要 2 GiB 内存，超过了当前可用的内存: " + path)
        self.assertEqual(os.listdir(self.path("o")), [])
        self.assertLess(self.vm_peak_kib(), 512 * 1024)


if __name__ == "__main__":
    unittest.main()
