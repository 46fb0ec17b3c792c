"""The file tools through the harness: each command's error texts and the
edge cases that matter, with real ffmpeg, pandoc and zip archives."""
import os
import random
import shutil
import stat
import struct
import subprocess
import unittest
import zipfile
import zlib

from harness import WorkFolderTest

ENOTDIR = "Not a directory (os error 20)"
EISDIR = "Is a directory (os error 21)"


class FileToolTest(WorkFolderTest):
    def setUp(self):
        super().setUp()
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)

    def bridge(self, env=None):
        return self.start("--before-setup", env={"TMPDIR": self.tmp, **(env or {})})


class Rename(FileToolTest):
    def test_renames_in_order_and_stops_at_the_first_failure(self):
        h = self.bridge()
        a, b, c = self.put("a.txt", "A"), self.put("b.txt", "B"), self.put("c.txt", "C")
        os.mkdir(self.path("sub"))
        self.assertIsNone(h.ok("rename_files", {"files": [{"original_path": a, "new_name": "a2.txt"},
                                                         [b, "b2.txt"]]}))
        self.assertEqual(self.read("a2.txt"), b"A")
        self.assertEqual(self.read("b2.txt"), b"B")
        self.assertIn("重命名: %s -> %s" % (a, self.path("a2.txt")), h.stderr_lines)
        missing = self.path("gone.txt")
        err = h.error("rename_files", {"files": [[c, "c2.txt"], [missing, "x.txt"], [self.path("a2.txt"), "a3.txt"]]})
        self.assertEqual(err, "文件不存在: " + missing)
        self.assertTrue(os.path.exists(self.path("c2.txt")))
        self.assertTrue(os.path.exists(self.path("a2.txt")))

    def test_error_table(self):
        h = self.bridge()
        f = self.put("f.txt", "F")
        g = self.put("g.txt", "G")
        cases = [
            ([], None),
            ([[f, "f.txt"]], None),  # onto itself
            ([[f, "g.txt"]], "目标文件已存在: " + g),
            ([["/", "x"]], "无法获取父目录"),
            ([[f, "no/such/x.txt"]], "重命名失败: Invalid argument (os error 22)"),  # a name, not a path
            ([[self.path("none"), "x"]], "文件不存在: " + self.path("none")),
        ]
        for files, expected in cases:
            with self.subTest(files=files):
                line = h.call("rename_files", {"files": files})
                if expected is None:
                    self.assertTrue(line["ok"], line)
                    self.assertIsNone(line["value"])
                else:
                    self.assertEqual(line.get("error"), expected)
        self.assertEqual(self.read("f.txt"), b"F")
        self.assertEqual(self.read("g.txt"), b"G")

    def test_two_items_with_the_same_new_name_stop_at_the_second(self):
        h = self.bridge()
        a, b = self.put("a", "A"), self.put("b", "B")
        self.assertEqual(h.error("rename_files", {"files": [[a, "n"], [b, "n"]]}), "目标文件已存在: " + self.path("n"))
        self.assertEqual(self.read("n"), b"A")
        self.assertEqual(self.read("b"), b"B")


class SplitMerge(FileToolTest):
    def chunks(self, folder):
        return sorted(os.listdir(self.path(folder))) if os.path.isdir(self.path(folder)) else None

    def test_split_table(self):
        h = self.bridge()
        data = os.urandom(2500)
        src = self.put("name", data)
        self.put("empty", b"")
        os.mkdir(self.path("folder"))
        self.put("file")
        cases = [
            # file, chunkSize, output, expected error, expected chunk sizes
            ("name", 1000, "o1", None, [1000, 1000, 500]),
            ("name", 500, "o2", None, [500] * 5),
            ("name", 10**12, "o3", None, [2500]),
            ("empty", 7, "o4", None, []),
            ("name", 0, "o5", "分片大小必须大于 0", []),  # the folder is made before the refusal
            ("missing", 10, "o6", "文件不存在: " + self.path("missing"), None),
            ("folder", 10, "o7", "读取文件失败: " + EISDIR, []),
            ("name", 10, "file/sub", "无法创建输出目录: " + ENOTDIR, None),
        ]
        for name, size, out, err, sizes in cases:
            with self.subTest(name=name, size=size):
                args = {"filePath": self.path(name), "outputDir": self.path(out), "chunkSize": size}
                if err is None:
                    self.assertIsNone(h.ok("split_file", args))
                else:
                    self.assertEqual(h.error("split_file", args), err)
                found = self.chunks(out)
                if sizes is None:
                    self.assertIsNone(found)
                else:
                    base = "empty" if name == "empty" else name
                    self.assertEqual(found, ["%s_%03d.part" % (base, i + 1) for i in range(len(sizes))])
                    self.assertEqual([os.path.getsize(self.path(out, c)) for c in found], sizes)
        joined = b"".join(self.read("o1/" + c) for c in self.chunks("o1"))
        self.assertEqual(joined, data)
        self.assertEqual(src, self.path("name"))

    def test_split_then_merge_restores_the_file_with_over_a_thousand_chunks(self):
        h = self.bridge()
        data = os.urandom(1200)
        src = self.put("big.bin", data)
        self.assertIsNone(h.ok("split_file", {"filePath": src, "outputDir": self.path("parts"), "chunkSize": 1}))
        names = os.listdir(self.path("parts"))
        self.assertEqual(len(names), 1200)
        self.assertIn("big.bin_1000.part", names)
        paths = [self.path("parts", n) for n in names]
        random.Random(5).shuffle(paths)
        self.assertIsNone(h.ok("merge_files", {"filePaths": paths, "outputPath": self.path("out", "big.bin")}))
        self.assertEqual(self.read("out/big.bin"), data)

    def test_merge_table(self):
        h = self.bridge()
        a = self.put("in/x_002.part", "BB")
        b = self.put("in/x_001.part", "A")
        other = self.put("other/x_001.part", "a")
        notes, other_notes = self.put("in/notes.txt", "N"), self.put("other/notes.txt", "n")
        f = [self.put("f/f.bin_%03d.part" % n, "f%d" % n) for n in (1, 2, 4, 5)]
        g = [self.put("g/g_%03d.part" % n, "g") for n in (1, 4, 6)]
        foreign = self.put("g/y.bin_002.part", "y")
        self.put("file")
        os.mkdir(self.path("adir"))
        keep = self.put("keep.bin", "keep")
        cases = [
            ([a, b], "o/m1", None, b"ABB"),
            # Not all of them chunk names: merged in name order, the same
            # name in the order given.
            ([a, other_notes, notes], "o/m2", None, b"nNBB"),
            # Chunk names: one whole split, or nothing written.
            ([a, other, b], "o/m6", "分片编号重复: 1", None),
            (f, "fresh/m7", "缺少分片: 3", None),
            ([a], "o/m8", "缺少分片: 1", None),
            (g, "o/m9", "缺少分片: 2-3, 5", None),
            ([g[0], foreign, b], "o/m10", "分片来自不同的文件: g, x, y.bin", None),
            ([], "o/m3", None, b""),
            ([b, self.path("gone")], "o/m4", "文件不存在: " + self.path("gone"), None),
            ([b, keep], "keep.bin", "输出文件不能是输入文件之一: " + self.path("keep.bin"), None),
            ([b], "/", "无效的输出路径", None),
            ([b], "file/sub/m", "无法创建输出目录: " + ENOTDIR, None),
            ([b], "file/m", "创建输出文件失败: " + ENOTDIR, None),
            ([b], "adir", "创建输出文件失败: " + EISDIR, None),
            ([self.path("adir")], "o/m5", "合并文件失败: " + EISDIR, None),
        ]
        for inputs, out, err, content in cases:
            with self.subTest(out=out):
                target = out if out.startswith("/") else self.path(out)
                args = {"filePaths": inputs, "outputPath": target}
                if err is None:
                    self.assertIsNone(h.ok("merge_files", args))
                else:
                    self.assertEqual(h.error("merge_files", args), err)
                if content is not None:
                    self.assertEqual(self.read(out), content)
                elif out.startswith("o/"):
                    self.assertFalse(os.path.exists(self.path(out)))  # no output from a failed merge
        self.assertEqual(self.read("keep.bin"), b"keep")
        self.assertFalse(os.path.exists(self.path("fresh")))
        self.assertEqual(h.error("merge_files", {"filePaths": [b], "outputPath": "/dev/full"}),
                         "创建输出文件失败: 不是普通文件: /dev/full")


class Archive(FileToolTest):
    def staging_left(self):
        return os.listdir(self.tmp)

    def test_compress_then_extract(self):
        h = self.bridge()
        self.put("src/tree/a.txt", "a")
        self.put("src/tree/deep/b.txt", "b")
        odd = self.put("src/$x `y' (z).txt", "odd")
        out = self.path("out.zip")
        self.put("out.zip", "old archive, to be replaced")
        self.assertIsNone(h.ok("compress_files", {"files": [self.path("src/tree"), odd], "outputPath": out,
                                                  "format": "zip"}))
        with zipfile.ZipFile(out) as z:
            names = sorted(z.namelist())
            self.assertEqual(names, ["$x `y' (z).txt", "tree/", "tree/a.txt", "tree/deep/", "tree/deep/b.txt"])
            self.assertEqual(z.read("tree/deep/b.txt"), b"b")
        self.assertEqual(self.staging_left(), [])
        self.put("unpacked/tree/a.txt", "to be replaced")
        self.assertIsNone(h.ok("extract_archive", {"archivePath": out, "outputPath": self.path("unpacked")}))
        self.assertEqual(self.read("unpacked/tree/a.txt"), b"a")
        self.assertEqual(self.read("unpacked/tree/deep/b.txt"), b"b")
        self.assertEqual(self.read("unpacked/$x `y' (z).txt"), b"odd")
        # Info-ZIP reads our archives too.
        subprocess.run(["unzip", "-tq", out], check=True, stdout=subprocess.DEVNULL)

    def test_compressed_entries_keep_order_modes_and_bytes(self):
        # Files around the size where deflating whole gives way to a stream
        # in chunks (512 KiB), one of several chunks, an empty one.
        rng = random.Random(5)
        mixed = b"".join(bytes(rng.randrange(256) for _ in range(1000)) + b"abc" * 20000 for _ in range(30))
        files = {
            "tree/b.txt": (b"b" * 100, 0o640),
            "tree/a.sh": (b"#!/bin/sh\n", 0o755),
            "tree/a/x.bin": (b"x", 0o600),
            "tree/a.txt": (b"a", 0o644),
            "tree/big.bin": (mixed, 0o644),
            "tree/edge.bin": (mixed[:512 << 10], 0o644),
            "tree/edge1.bin": (mixed[:(512 << 10) + 1], 0o644),
            "tree/empty": (b"", 0o644),
            "zfile.txt": (b"z", 0o644),
            "afile.txt": (b"A" * 5000, 0o644),
        }
        for name, (data, mode) in files.items():
            os.chmod(self.put("src/" + name, data), mode)
        os.mkdir(self.path("src/tree/void"))
        umask = os.umask(0)
        os.umask(umask)
        h = self.bridge()
        out = self.path("out.zip")
        self.assertIsNone(h.ok("compress_files", {"files": [self.path("src", n) for n in ("tree", "zfile.txt", "afile.txt")],
                                                  "outputPath": out, "format": "zip"}))
        with zipfile.ZipFile(out) as z:
            infos = z.infolist()
            # Each folder's entries in name order, a folder before what it holds.
            self.assertEqual([i.filename for i in infos], [
                "afile.txt", "tree/", "tree/a/", "tree/a/x.bin", "tree/a.sh", "tree/a.txt", "tree/b.txt",
                "tree/big.bin", "tree/edge.bin", "tree/edge1.bin", "tree/empty", "tree/void/", "zfile.txt"])
            for info in infos:
                with self.subTest(info.filename):
                    if info.is_dir():
                        self.assertEqual(info.external_attr >> 16, stat.S_IFDIR | (0o777 & ~umask))
                        continue
                    data, mode = files[info.filename]
                    self.assertEqual(info.external_attr >> 16, stat.S_IFREG | mode)
                    # Tiny files, which deflating would make larger, are stored.
                    self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED if len(data) > 16 else zipfile.ZIP_STORED)
                    self.assertEqual(info.file_size, len(data))
                    self.assertEqual(z.read(info), data)  # the checksum is checked too
            self.assertLess(z.getinfo("tree/big.bin").compress_size, len(mixed) // 2)
        subprocess.run(["unzip", "-tq", out], check=True, stdout=subprocess.DEVNULL)

    @unittest.skipIf(any(k in os.environ for k in ("ASAN_OPTIONS", "TSAN_OPTIONS")),
                     "a sanitizer's own memory is no measure of ours")
    def test_compression_memory_is_bounded(self):
        # More than the bound if any of it were held whole: one huge file,
        # several large ones and many tiny ones, none of it compressible.
        tree = self.path("tree")
        for d in range(20):
            os.makedirs(os.path.join(tree, "d%02d" % d))
            for i in range(1000):
                with open(os.path.join(tree, "d%02d" % d, "f%04d" % i), "wb") as f:
                    f.write(os.urandom(64))
        for name, mib in [("huge.bin", 80)] + [("large%d.bin" % i, 6) for i in range(6)]:
            with open(os.path.join(tree, name), "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
        h = self.bridge()
        out = self.path("out.zip")
        self.assertIsNone(h.ok("compress_files", {"files": [tree], "outputPath": out, "format": "zip"}, timeout=300))
        with open("/proc/%d/status" % h.proc.pid) as f:
            peak_kib = int(next(l for l in f if l.startswith("VmHWM:")).split()[1])
        self.assertLess(peak_kib, 64 << 10)
        subprocess.run(["unzip", "-tq", out], check=True, stdout=subprocess.DEVNULL)

    def test_compress_table(self):
        h = self.bridge()
        a = self.put("one/a.txt", "1")
        a2 = self.put("two/a.txt", "2")
        cases = [
            ([a], "ZIP", "不支持的压缩格式: ZIP"),
            ([a], "7z", "不支持的压缩格式: 7z"),
            ([a], "tar", "Windows 不支持直接创建 tar 文件"),
            ([a, self.path("missing")], "zip", "文件不存在: " + self.path("missing")),
            (["/"], "zip", "无法获取文件名"),
            ([a, a2], "zip", "存在同名的输入: a.txt"),
            ([], "zip", "压缩命令执行失败"),
        ]
        for files, fmt, err in cases:
            with self.subTest(files=files, fmt=fmt):
                self.assertEqual(h.error("compress_files", {"files": files, "outputPath": self.path("c.zip"),
                                                            "format": fmt}), err)
                self.assertFalse(os.path.exists(self.path("c.zip")))
                self.assertEqual(self.staging_left(), [])
        # A missing folder for the archive is made with its parents.
        self.assertIsNone(h.ok("compress_files", {"files": [a], "outputPath": self.path("no/dir/c.zip"), "format": "zip"}))
        with zipfile.ZipFile(self.path("no/dir/c.zip")) as z:
            self.assertEqual(z.namelist(), ["a.txt"])
        self.assertEqual(self.staging_left(), [])

    def test_extract_table(self):
        h = self.bridge()
        good = self.path("good.zip")
        with zipfile.ZipFile(good, "w") as z:
            z.writestr("f.txt", "f")
        for name in ["a.ZIP", "a.7z", "a.tar.gz", "noext", "a.tar"]:
            shutil.copy(good, self.path(name))
        self.put("junk.zip", "not an archive at all")
        os.mkdir(self.path("dir.zip"))
        self.put("file")
        cases = [
            ("missing.zip", "o1", "压缩文件不存在: " + self.path("missing.zip")),
            ("a.ZIP", "o2", "不支持的压缩格式: ZIP"),
            ("a.7z", "o3", "不支持的压缩格式: 7z"),
            ("a.tar.gz", "o4", "不支持的压缩格式: gz"),
            ("noext", "o5", "无法确定压缩文件类型"),
            ("a.tar", "o6", "Windows 不支持直接解压 tar 文件"),
            ("junk.zip", "o7", "解压命令执行失败"),
            ("dir.zip", "o8", "执行解压命令失败: " + EISDIR),
            ("good.zip", "file/o9", "无法创建输出目录: " + ENOTDIR),
        ]
        for archive, out, err in cases:
            with self.subTest(archive=archive):
                self.assertEqual(h.error("extract_archive", {"archivePath": self.path(archive), "outputPath": self.path(out)}), err)
        # The output folder is made before the kind is looked at.
        self.assertEqual(os.listdir(self.path("o5")), [])
        self.assertFalse(os.path.exists(self.path("o1")))

    def test_malicious_archives_write_nothing(self):
        h = self.bridge()
        os.mkdir(self.path("outside"))

        def link(z, name, target):
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(info, target)

        cases = {
            "dotdot": lambda z: z.writestr("../outside/evil.txt", "evil"),
            "nested_dotdot": lambda z: z.writestr("a/../../outside/evil.txt", "evil"),
            "absolute": lambda z: z.writestr("/" + self.path("outside", "evil.txt").lstrip("/"), "evil"),
            "link_out": lambda z: link(z, "l", "../outside"),
            "link_absolute": lambda z: link(z, "l", self.path("outside")),
            "write_through_link": lambda z: (link(z, "l", "."), z.writestr("l/evil.txt", "evil")),
            "link_through_link": lambda z: (link(z, "a/l", ".."), link(z, "x", "a/l/../..")),
            # The system reads a link's target only up to a NUL.
            "link_target_with_nul": lambda z: link(z, "a/b/c/d/e/f/g/h/l", "../" * 8 + "..\x00/x"),
            "dot_with_data": lambda z: z.writestr(".", "data with nowhere to go"),
        }
        for name, build in cases.items():
            with self.subTest(name):
                archive = self.path(name + ".zip")
                with zipfile.ZipFile(archive, "w") as z:
                    z.writestr("first.txt", "written before the bad entry?")
                    build(z)
                out = self.path("out_" + name)
                self.assertEqual(h.error("extract_archive", {"archivePath": archive, "outputPath": out}),
                                 "解压命令执行失败")
                self.assertEqual(os.listdir(out), [])
                self.assertEqual(os.listdir(self.path("outside")), [])

        # A link already in the output folder is never written through.
        os.mkdir(self.path("pre"))
        os.symlink(self.path("outside"), self.path("pre", "sub"))
        archive = self.path("through_existing.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("sub/evil.txt", "evil")
        self.assertEqual(h.error("extract_archive", {"archivePath": archive, "outputPath": self.path("pre")}),
                         "解压命令执行失败")
        self.assertEqual(os.listdir(self.path("outside")), [])

        # A link that stays inside is kept as a link.
        archive = self.path("inner_link.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("d/real.txt", "real")
            link(z, "d/alias", "real.txt")
        self.assertIsNone(h.ok("extract_archive", {"archivePath": archive, "outputPath": self.path("inner")}))
        self.assertEqual(os.readlink(self.path("inner", "d", "alias")), "real.txt")
        self.assertEqual(self.read("inner/d/alias"), b"real")

    def test_backslash_in_a_name_made_on_linux_is_an_ordinary_character(self):
        h = self.bridge()
        src = self.put("back\\slash.txt", "b")
        out = self.path("b.zip")
        self.assertIsNone(h.ok("compress_files", {"files": [src], "outputPath": out, "format": "zip"}))
        self.assertIsNone(h.ok("extract_archive", {"archivePath": out, "outputPath": self.path("x")}))
        self.assertEqual(os.listdir(self.path("x")), ["back\\slash.txt"])
        # A backslash never climbs: "..\\outside", which Windows reads as a
        # climb, is refused and writes nothing, here or outside.
        os.mkdir(self.path("outside"))
        with zipfile.ZipFile(self.path("c.zip"), "w") as z:
            z.writestr("..\\outside\\evil.txt", "evil")
        self.assertEqual(h.error("extract_archive", {"archivePath": self.path("c.zip"), "outputPath": self.path("y")}),
                         "解压命令执行失败")
        self.assertEqual(os.listdir(self.path("y")), [])
        self.assertEqual(os.listdir(self.path("outside")), [])

    def test_the_archive_is_never_extracted_over_itself(self):
        h = self.bridge()
        os.makedirs(self.path("d", "sub"))
        os.symlink(self.path("d"), self.path("to_d"))
        filler = os.urandom(200000)

        def archive(rel, entry):
            path = self.path(rel)
            with zipfile.ZipFile(path, "w") as z:
                z.writestr("first.txt", "written before?")
                z.writestr(entry, filler)
            return path

        cases = [
            ("d/self.zip", "self.zip", "d"),
            ("d/sub/inner.zip", "sub/inner.zip", "d"),
            ("d/linked.zip", "linked.zip", "to_d"),  # the output folder through a link
        ]
        for rel, entry, out in cases:
            with self.subTest(rel):
                path = archive(rel, entry)
                before = self.read(rel)
                self.assertEqual(h.error("extract_archive", {"archivePath": path, "outputPath": self.path(out)}),
                                 "解压命令执行失败")
                self.assertEqual(self.read(rel), before)
                self.assertFalse(os.path.exists(self.path("d", "first.txt")))
                self.assertTrue(any("overwrite the archive" in line for line in h.stderr_lines))
        # Another name of the same file (a hard link) is the archive too.
        path = archive("d/a.zip", "hard.zip")
        os.link(path, self.path("d", "hard.zip"))
        before = self.read("d/a.zip")
        self.assertEqual(h.error("extract_archive", {"archivePath": path, "outputPath": self.path("d")}),
                         "解压命令执行失败")
        self.assertEqual(self.read("d/a.zip"), before)

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
    def test_a_failed_entry_keeps_the_file_it_would_replace(self):
        small = self.path("small")
        os.mkdir(small)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small]).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", small])
        old = os.urandom(300000)
        with open(os.path.join(small, "keep.bin"), "wb") as f:
            f.write(old)
        archive = self.path("big.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("keep.bin", os.urandom(2 << 20))
        h = self.bridge()
        self.assertEqual(h.error("extract_archive", {"archivePath": archive, "outputPath": small}), "解压命令执行失败")
        with open(os.path.join(small, "keep.bin"), "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(os.listdir(small), ["keep.bin"])

    def bytes_written(self, h):
        with open("/proc/%d/io" % h.proc.pid) as f:
            return int(next(l for l in f if l.startswith("wchar:")).split()[1])

    def test_extraction_is_bounded_by_the_archive(self):
        h = self.bridge()
        data = bytes(8 << 20)
        deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
        body = deflate.compress(data) + deflate.flush()
        crc = zlib.crc32(data)
        # One stream, and five central records that all point at it.
        local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(body), len(data), 2, 0) + b"e0" + body
        central = b""
        for i in range(5):
            name = b"e%d" % i
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, len(body), len(data),
                                   len(name), 0, 0, 0, 0, 0, 0) + name
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 5, 5, len(central), len(local), 0)
        shared = self.put("shared.zip", local + central + end)
        # A stream that inflates far beyond the size its entry declares.
        liar = self.path("liar.zip")
        with zipfile.ZipFile(liar, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("big", bytes(64 << 20))
        raw = bytearray(self.read("liar.zip"))
        struct.pack_into("<I", raw, 22, 1000)
        struct.pack_into("<I", raw, raw.index(b"PK\x01\x02") + 24, 1000)
        self.put("liar.zip", bytes(raw))
        for archive in [shared, liar]:
            with self.subTest(os.path.basename(archive)):
                out = self.path("out_" + os.path.basename(archive))
                before = self.bytes_written(h)
                self.assertEqual(h.error("extract_archive", {"archivePath": archive, "outputPath": out}),
                                 "解压命令执行失败")
                self.assertLess(self.bytes_written(h) - before, 4 << 20)
                self.assertEqual(os.listdir(out), [])

    def test_missing_temporary_folder_is_made(self):
        h = self.bridge(env={"TMPDIR": self.path("tmp", "not", "yet")})
        src = self.put("a.txt", "a")
        self.assertIsNone(h.ok("compress_files", {"files": [src], "outputPath": self.path("a.zip"), "format": "zip"}))
        with zipfile.ZipFile(self.path("a.zip")) as z:
            self.assertEqual(z.namelist(), ["a.txt"])
        self.assertEqual(os.listdir(self.path("tmp", "not", "yet")), [])


class NotNamedByTheUser(FileToolTest):
    """Paths with a NUL, pipes and devices, another name of the same file."""

    def test_a_path_holding_nul_names_no_file(self):
        h = self.bridge()
        keep = self.put("keep.txt", "keep")
        part = self.put("p_001.part", "P")
        cases = [
            ("merge_files", {"filePaths": [part], "outputPath": keep + "\0.out"}, "无效的输出路径"),
            ("merge_files", {"filePaths": [keep + "\0x"], "outputPath": self.path("m")}, "文件不存在: " + keep + "\0x"),
            ("rename_files", {"files": [[keep + "\0zzz", "new.txt"]]}, "文件不存在: " + keep + "\0zzz"),
            ("rename_files", {"files": [[keep, "new.txt\0x"]]}, "重命名失败: Invalid argument (os error 22)"),
            ("analyze_file", {"filePath": keep + "\0.x"}, "文件不存在: " + keep + "\0.x"),
            ("open_file", {"path": keep + "\0.x"}, "文件不存在: " + keep + "\0.x"),
            ("split_file", {"filePath": keep + "\0", "outputDir": self.path("s"), "chunkSize": 1},
             "文件不存在: " + keep + "\0"),
            ("compress_files", {"files": [keep + "\0"], "outputPath": self.path("c.zip"), "format": "zip"},
             "文件不存在: " + keep + "\0"),
            ("compress_files", {"files": [part], "outputPath": keep + "\0.zip", "format": "zip"},
             "执行压缩命令失败: Invalid argument (os error 22)"),
            ("extract_archive", {"archivePath": keep + "\0.zip", "outputPath": self.path("e")},
             "压缩文件不存在: " + keep + "\0.zip"),
            ("convert_files", {"files": [keep + "\0.md"], "targetFormat": "html"}, "文件不存在: " + keep + "\0.md"),
            ("encrypt_files", {"filePaths": [keep + "\0"], "outputDir": self.path("o"), "password": "pw",
                               "algorithm": "chacha20"}, "文件不存在: " + keep + "\0"),
            ("decrypt_files", {"filePaths": [part], "outputDir": self.dir + "\0", "password": "pw"},
             "无法创建输出目录: Invalid argument (os error 22)"),
        ]
        for cmd, args, err in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(h.error(cmd, args), err)
                self.assertEqual(self.read("keep.txt"), b"keep")
        # A merge output is made only once every input is there.
        self.assertEqual(sorted(os.listdir(self.dir)), ["keep.txt", "o", "p_001.part", "tmp"])
        self.assertEqual([e for e in h.events if e.get("event") == "opened"], [])

    def test_pipes_and_devices_are_refused_at_once(self):
        h = self.bridge()
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        os.makedirs(self.path("tree"))
        self.put("tree/a.txt", "a")
        os.mkfifo(self.path("tree", "pipe"))
        pipe_zip = self.path("pipe.zip")
        os.mkfifo(pipe_zip)
        not_regular = "不是普通文件: "
        cases = [
            ("compress_files", {"files": [self.path("tree")], "outputPath": self.path("t.zip"), "format": "zip"},
             "复制目录失败: " + not_regular + self.path("tree", "pipe")),
            ("compress_files", {"files": [fifo], "outputPath": self.path("t.zip"), "format": "zip"},
             "复制文件失败: " + not_regular + fifo),
            ("encrypt_files", {"filePaths": [fifo], "outputDir": self.path("o"), "password": "pw",
                               "algorithm": "chacha20"}, "读取文件失败: " + not_regular + fifo),
            ("decrypt_files", {"filePaths": ["/dev/zero"], "outputDir": self.path("o"), "password": "pw"},
             "读取文件失败: " + not_regular + "/dev/zero"),
            ("split_file", {"filePath": fifo, "outputDir": self.path("s"), "chunkSize": 10},
             "读取文件失败: " + not_regular + fifo),
            ("merge_files", {"filePaths": [fifo], "outputPath": self.path("m")}, "合并文件失败: " + not_regular + fifo),
            ("extract_archive", {"archivePath": pipe_zip, "outputPath": self.path("e")},
             "执行解压命令失败: " + not_regular + pipe_zip),
        ]
        for cmd, args, err in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(h.error(cmd, args, timeout=10), err)
        self.assertFalse(os.path.exists(self.path("t.zip")))
        self.assertEqual(os.listdir(self.path("o")), [])

    def test_renaming_onto_a_hard_link_of_the_same_file(self):
        h = self.bridge()
        f = self.put("f", "F")
        os.link(f, self.path("hard"))
        self.assertEqual(h.error("rename_files", {"files": [[f, "hard"]]}), "目标文件已存在: " + self.path("hard"))
        self.assertTrue(os.path.exists(f))
        # The file's own name is still the file itself; written with a folder
        # part it is no name at all.
        self.assertIsNone(h.ok("rename_files", {"files": [[f, "f"]]}))
        self.assertEqual(h.error("rename_files", {"files": [[f, "./f"]]}), "重命名失败: Invalid argument (os error 22)")
        self.assertTrue(os.path.exists(f))


class Convert(FileToolTest):
    def wav(self, rel):
        path = self.path(rel)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.2",
                        path], check=True)
        return path

    def test_real_ffmpeg_and_pandoc(self):
        h = self.bridge()
        wav = self.wav("Clip.WAV")
        md = self.put("notes.md", "# Title\n\nSome *text*.\n")
        self.assertIsNone(h.ok("convert_files", {"files": [wav], "targetFormat": "mp3"}, timeout=120))
        mp3 = self.read("Clip.mp3")
        self.assertTrue(mp3.startswith(b"ID3") or mp3[:2] in (b"\xff\xfb", b"\xff\xf3"), mp3[:4])
        self.assertIsNone(h.ok("convert_files", {"files": [md], "targetFormat": "html"}, timeout=120))
        self.assertIn(b"<h1", self.read("notes.html"))

    def test_error_table(self):
        h = self.bridge()
        for name in ["notes", ".profile", "archive.tar.gz", "same.md", "a.txt"]:
            self.put(name, "x")
        self.put("bad.wav", "not audio")
        self.put("bad.docx", "not a docx")
        cases = [
            ([self.path("missing.mp4")], "mp3", "文件不存在: " + self.path("missing.mp4")),
            ([self.path("notes")], "md", "不支持的文件类型: "),
            ([self.path(".profile")], "md", "不支持的文件类型: "),
            ([self.path("archive.tar.gz")], "zip", "不支持的文件类型: gz"),
            ([self.path("same.md")], "md", "输出文件与输入文件相同: " + self.path("same.md")),
            ([self.path("bad.wav")], "mp3", "转换命令执行失败"),
            ([self.path("bad.docx")], "html", "文档转换命令执行失败"),
            ([self.path("a.txt"), self.path("notes"), self.path("bad.wav")], "html", "不支持的文件类型: "),
        ]
        for files, fmt, err in cases:
            with self.subTest(files=files):
                self.assertEqual(h.error("convert_files", {"files": files, "targetFormat": fmt}, timeout=120), err)
        self.assertTrue(os.path.exists(self.path("a.html")))  # converted before the refusal
        self.assertFalse(os.path.exists(self.path("bad.html")))

    def test_converters_not_installed(self):
        only_pandoc = self.path("bin")
        os.mkdir(only_pandoc)
        os.symlink(shutil.which("pandoc"), os.path.join(only_pandoc, "pandoc"))
        os.symlink(shutil.which("bwrap"), os.path.join(only_pandoc, "bwrap"))  # pandoc runs confined
        h = self.bridge(env={"PATH": only_pandoc})
        wav = self.put("a.wav", "x")
        md = self.put("b.md", "# B\n")
        self.assertEqual(h.error("convert_files", {"files": [wav], "targetFormat": "mp3"}),
                         "未安装 ffmpeg。请先安装 ffmpeg 以支持媒体文件转换。\n下载地址: https://ffmpeg.org/download.html")
        self.assertIsNone(h.ok("convert_files", {"files": [md], "targetFormat": "html"}, timeout=120))
        h2 = self.bridge(env={"PATH": self.path("nothing-here")})
        self.assertEqual(h2.error("convert_files", {"files": [md], "targetFormat": "html"}),
                         "未安装 pandoc。请先安装 pandoc 以支持文档格式转换。\n下载地址: https://pandoc.org/installing.html")

    def test_converter_that_cannot_start(self):
        fake = self.path("fakebin")
        os.mkdir(fake)
        with open(os.path.join(fake, "ffmpeg"), "wb") as f:
            f.write(b"\x7fELF not really a program")
        os.chmod(os.path.join(fake, "ffmpeg"), 0o755)
        # ffmpeg runs confined: bubblewrap beside the fake.
        os.symlink(shutil.which("bwrap"), os.path.join(fake, "bwrap"))
        h = self.bridge(env={"PATH": fake})
        wav = self.put("a.wav", "x")
        self.assertEqual(h.error("convert_files", {"files": [wav], "targetFormat": "mp3"}),
                         "执行转换命令失败: Exec format error (os error 8)")


class AnalyzeOpen(FileToolTest):
    def test_analyze_table(self):
        h = self.bridge()
        f = self.put("f.bin", b"\0" * 1234)
        ro = self.put("ro.bin", b"abc")
        os.chmod(ro, 0o444)
        self.put("empty", b"")
        os.symlink(f, self.path("link"))
        os.symlink(self.path("gone"), self.path("dangling"))
        os.mkdir(self.path("folder"))

        def info(name, size, readonly):
            # The times are the file's own (links followed), in milliseconds;
            # the birth time is 0 where the file system records none.
            st = os.stat(self.path(name))
            birth = subprocess.run(["stat", "-L", "-c", "%W", self.path(name)], capture_output=True, text=True,
                                   check=True).stdout
            return {"size": size, "mime_type": None, "created_time": int(birth) * 1000,
                    "modified_time": st.st_mtime_ns // 10**6, "accessed_time": st.st_atime_ns // 10**6,
                    "is_readonly": readonly, "is_hidden": None, "is_system": None, "specific_info": None,
                    "hashes": None}

        cases = [
            ("f.bin", info("f.bin", 1234, False)),
            ("ro.bin", info("ro.bin", 3, True)),
            ("empty", info("empty", 0, False)),
            ("link", info("link", 1234, False)),
            ("folder", info("folder", os.stat(self.path("folder")).st_size, False)),
        ]
        for name, expected in cases:
            with self.subTest(name):
                value = h.ok("analyze_file", {"filePath": self.path(name)})
                value["created_time"] -= value["created_time"] % 1000  # stat shows whole seconds
                self.assertEqual(value, expected)
                self.assertEqual(list(value.keys()), list(expected.keys()))
        self.assertEqual(h.error("analyze_file", {"filePath": self.path("dangling")}), "文件不存在: " + self.path("dangling"))

    def test_open(self):
        h = self.bridge()
        f = self.put("f.txt")
        self.assertEqual(h.error("open_file", {"path": self.path("gone")}), "文件不存在: " + self.path("gone"))
        for path in [f, self.dir]:
            self.assertIsNone(h.ok("open_file", {"path": path}))
            self.assertEqual(h.wait_event(lambda e: e.get("event") == "opened"), {"event": "opened", "path": path})
        # The opener is handed an absolute path, made against the working folder.
        relative = os.path.relpath(f)
        self.assertFalse(relative.startswith("/"))
        self.assertIsNone(h.ok("open_file", {"path": relative}))
        self.assertEqual(h.wait_event(lambda e: e.get("event") == "opened"),
                         {"event": "opened", "path": os.path.join(os.getcwd(), relative)})
        status, rest = h.close()
        self.assertEqual(status, 0)
        self.assertEqual([e for e in h.events + rest if e.get("event") == "opened"], [])


if __name__ == "__main__":
    unittest.main()
