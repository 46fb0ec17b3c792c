"""Archives of the files people really have: dates, links, tiny files, an
archive named like its input, a compression that is killed, and archives
made by the other tools people use."""
import os
import random
import shutil
import signal
import stat
import struct
import subprocess
import time
import unittest
import zipfile
import zlib

from harness import WorkFolderTest

# Even seconds: the DOS time of an archive without a better field holds them.
# Debian 12 names 7-Zip `7zz`; p7zip-full named it `7z`.
SEVEN_ZIP = shutil.which("7zz") or "7z"
T_FILE, T_DIR, T_LINK, T_TOP = 1_000_000_000, 1_100_000_000, 1_200_000_000, 1_300_000_000


FAT, UNIX = 0, 3  # the system that made an entry, as its record says
UTF8_FLAG = 0x800


def raw_zip(path, entries):
    """A zip of stored entries, each (name as bytes, data, flags, the system
    that made it, extra fields), written byte by byte: Python's own writer
    always names entries in ASCII or flagged UTF-8."""
    out, central = bytearray(), bytearray()
    for name, data, flags, made_on, extra in entries:
        crc, offset = zlib.crc32(data), len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 0, 0, 0x21, crc, len(data), len(data),
                           len(name), len(extra)) + name + extra + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_on << 8 | 20, 20, flags, 0, 0, 0x21, crc,
                               len(data), len(data), len(name), len(extra), 0, 0, 0, 0, offset) + name + extra
    with open(path, "wb") as f:
        f.write(out + central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                                            len(out), 0))


def unicode_path_field(stored, name):
    """Info-ZIP's Unicode path field, which WinRAR writes beside a name in the
    code page."""
    body = struct.pack("<BI", 1, zlib.crc32(stored)) + name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body


class ArchiveEveryday(WorkFolderTest):
    def setUp(self):
        super().setUp()
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.h = self.start("--before-setup", env={"TMPDIR": self.tmp})

    def compress(self, files, out):
        return self.h.call("compress_files", {"files": files, "outputPath": out, "format": "zip"})

    def tree(self, with_links=True):
        """A folder with a file, a subfolder and (optionally) links inside it,
        each with a time of its own."""
        src = self.path("src", "tree")
        self.put("src/tree/sub/deep.txt", "deep " * 100)
        self.put("src/tree/a.txt", "a")
        os.utime(self.path("src/tree/sub/deep.txt"), (T_FILE, T_FILE))
        os.utime(self.path("src/tree/a.txt"), (T_FILE + 2, T_FILE + 2))
        if with_links:
            os.symlink("../a.txt", self.path("src/tree/sub/to_a"))
            os.symlink("sub", self.path("src/tree/to_sub"))
            os.utime(self.path("src/tree/to_sub"), (T_LINK, T_LINK), follow_symlinks=False)
        os.utime(self.path("src/tree/sub"), (T_DIR, T_DIR))
        os.utime(src, (T_TOP, T_TOP))
        return src

    def snapshot(self, root):
        """Every entry below `root`: kind, content or target, and time."""
        out = {}
        for d, dirs, files in os.walk(root):
            for name in dirs + files:
                p = os.path.join(d, name)
                st = os.lstat(p)
                rel = os.path.relpath(p, root)
                if stat.S_ISLNK(st.st_mode):
                    out[rel] = ("link", os.readlink(p), int(st.st_mtime))
                elif stat.S_ISDIR(st.st_mode):
                    out[rel] = ("dir", None, int(st.st_mtime))
                else:
                    with open(p, "rb") as f:
                        out[rel] = ("file", f.read(), int(st.st_mtime))
        return out

    def extract(self, archive, out):
        self.assertIsNone(self.h.ok("extract_archive", {"archivePath": archive, "outputPath": out}))

    def test_compress_onto_its_own_input_is_refused(self):
        a = self.put("a.txt", "A")
        os.link(a, self.path("hard.zip"))
        for out in (a, self.path("hard.zip")):
            with self.subTest(out=out):
                line = self.compress([a, self.put("b.txt", "B")], out)
                self.assertEqual(line.get("error"), "输出文件不能是输入文件之一: " + out)
                self.assertEqual(self.read("a.txt"), b"A")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.txt", "b.txt", "hard.zip", "tmp"])

    def test_a_folder_compressed_into_itself_leaves_its_old_archive_out(self):
        self.put("self/a.txt", "A")
        out = self.path("self", "s.zip")
        args = {"files": [self.path("self")], "outputPath": out, "format": "zip"}
        self.assertIsNone(self.h.ok("compress_files", args))
        # Known by the file, not its name: another name for the old archive
        # is left out too, another file of its name is kept.
        os.link(out, self.path("self", "again.zip"))
        self.put("self/sub/s.zip", "not the archive")
        self.assertIsNone(self.h.ok("compress_files", args))
        with zipfile.ZipFile(out) as z:
            self.assertEqual(sorted(z.namelist()), ["self/", "self/a.txt", "self/sub/", "self/sub/s.zip"])

    def test_missing_output_folders_are_made_and_a_folder_is_no_output(self):
        a = self.put("a.txt", "A")
        out = self.path("new", "deeper", "a.zip")
        self.assertIsNone(self.compress([a], out).get("error"))
        with zipfile.ZipFile(out) as z:
            self.assertEqual(z.namelist(), ["a.txt"])
        os.mkdir(self.path("folder.zip"))
        cases = [(self.path("folder.zip"), "输出路径是一个文件夹: " + self.path("folder.zip")),
                 (self.path("a.txt", "x.zip"), "无法创建输出目录: Not a directory (os error 20)")]
        for path, error in cases:
            with self.subTest(path=path):
                self.assertEqual(self.compress([a], path).get("error"), error)
        self.assertEqual(os.listdir(self.path("folder.zip")), [])
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.txt", "folder.zip", "new", "tmp"])

    def test_an_entry_is_stored_when_deflating_does_not_make_it_smaller(self):
        rng = random.Random(4)
        noise = bytes(rng.randrange(256) for _ in range(600 << 10))  # more than one chunk
        # A tar that starts with a photo: its start does not compress, the whole does.
        text = b"".join(b"line %d of a log that goes on\n" % i for i in range(240000))[:7 << 20]
        photo_then_text = os.urandom(1 << 20) + text
        cases = {"five.txt": (b"hello", zipfile.ZIP_STORED), "empty": (b"", zipfile.ZIP_STORED),
                 "text.txt": (b"a line of text\n" * 400, zipfile.ZIP_DEFLATED),
                 "noise.bin": (noise, zipfile.ZIP_STORED), "log.txt": (b"log line\n" * 70000, zipfile.ZIP_DEFLATED),
                 "photo_then_text.tar": (photo_then_text, zipfile.ZIP_DEFLATED)}
        for name, (data, _) in cases.items():
            self.put("in/" + name, data)
        out = self.path("o.zip")
        self.assertIsNone(self.h.ok("compress_files", {"files": [self.path("in")], "outputPath": out, "format": "zip"}))
        with zipfile.ZipFile(out) as z:
            for name, (data, method) in cases.items():
                with self.subTest(name):
                    info = z.getinfo("in/" + name)
                    self.assertEqual(info.compress_type, method)
                    self.assertLessEqual(info.compress_size, len(data))
                    self.assertEqual(z.read(info), data)
            self.assertLess(z.getinfo("in/photo_then_text.tar").compress_size, len(photo_then_text) // 2)
        self.assertLess(os.path.getsize(out), sum(len(data) for data, _ in cases.values()) // 2)
        subprocess.run(["unzip", "-tq", out], check=True, stdout=subprocess.DEVNULL)

    def test_an_empty_file_alone_is_archived_and_unpacked(self):
        empty = self.put("in/empty.txt", b"")
        out = self.path("o.zip")
        self.assertIsNone(self.compress([empty], out).get("error"))
        with zipfile.ZipFile(out) as z:
            self.assertEqual([(i.filename, i.file_size) for i in z.infolist()], [("empty.txt", 0)])
        self.extract(out, self.path("x"))
        self.assertEqual(self.read("x/empty.txt"), b"")

    def test_times_are_stored_and_restored(self):
        src = self.tree(with_links=False)
        out = self.path("o.zip")
        self.assertIsNone(self.h.ok("compress_files", {"files": [src], "outputPath": out, "format": "zip"}))
        with zipfile.ZipFile(out) as z:
            for name, t in [("tree/", T_TOP), ("tree/sub/", T_DIR), ("tree/sub/deep.txt", T_FILE),
                            ("tree/a.txt", T_FILE + 2)]:
                with self.subTest(name):
                    info = z.getinfo(name)
                    self.assertEqual(info.date_time, time.localtime(t)[:6])
                    # The extended-timestamp field, with the modification time.
                    self.assertIn(struct.pack("<HHBi", 0x5455, 5, 1, t), info.extra)
        self.extract(out, self.path("x"))
        self.assertEqual(self.snapshot(self.path("x", "tree")), self.snapshot(src))
        self.assertEqual(int(os.stat(self.path("x", "tree")).st_mtime), T_TOP)

    def test_links_inside_the_folder_are_kept_outside_ones_followed_or_skipped(self):
        src = self.tree()
        self.put("outside/f.txt", "outside file")
        os.symlink(self.path("outside/f.txt"), self.path("src/tree/to_outside_file"))  # absolute
        os.symlink("../../outside", self.path("src/tree/to_outside_dir"))
        os.symlink("..", self.path("src/tree/sub/loop"))
        os.symlink(self.path("src/tree/sub"), self.path("src/tree/abs_to_sub"))  # absolute, but inside
        out = self.path("o.zip")
        line = self.compress([src], out)
        self.assertIsNone(line.get("error"))
        self.assertIn("跳过指向文件夹外部目录的链接: " + self.path("src/tree/to_outside_dir"), self.h.stderr_lines)
        with zipfile.ZipFile(out) as z:
            names = z.namelist()
            self.assertNotIn("tree/to_outside_dir", names)
            self.assertFalse(any(n.startswith("tree/to_outside_dir/") for n in names))
            links = {i.filename: z.read(i).decode() for i in z.infolist() if stat.S_ISLNK(i.external_attr >> 16)}
            self.assertEqual(links, {"tree/sub/to_a": "../a.txt", "tree/to_sub": "sub", "tree/sub/loop": "..",
                                     "tree/abs_to_sub": "sub"})
            self.assertEqual(z.read("tree/to_outside_file"), b"outside file")
        self.extract(out, self.path("x"))
        got = self.snapshot(self.path("x", "tree"))
        self.assertEqual(got["sub/to_a"][:2], ("link", "../a.txt"))
        self.assertEqual(got["to_sub"], ("link", "sub", T_LINK))
        self.assertEqual(got["to_outside_file"][:2], ("file", b"outside file"))
        self.assertEqual(self.read("x/tree/to_sub/deep.txt"), b"deep " * 100)

    def test_dangling_links_are_kept_as_links(self):
        src = self.tree(with_links=False)
        os.symlink("missing", self.path("src/tree/broken"))
        os.symlink(self.path("src/tree/sub/gone"), self.path("src/tree/abs_broken"))  # absolute, but inside
        os.symlink("loop", self.path("src/tree/sub/loop"))
        os.symlink("../../nowhere", self.path("src/tree/sub/leads_out"))
        out = self.path("o.zip")
        self.assertIsNone(self.compress([src], out).get("error"))
        # Unpacked, one leading outside could lead anywhere.
        self.assertIn("跳过指向文件夹外部的失效链接: " + self.path("src/tree/sub/leads_out"), self.h.stderr_lines)
        want = {"tree/broken": "missing", "tree/abs_broken": "sub/gone", "tree/sub/loop": "loop"}
        with zipfile.ZipFile(out) as z:
            links = {i.filename: z.read(i).decode() for i in z.infolist() if stat.S_ISLNK(i.external_attr >> 16)}
            self.assertEqual(links, want)
            self.assertNotIn("tree/sub/leads_out", z.namelist())
        subprocess.run(["unzip", "-tq", out], check=True, stdout=subprocess.DEVNULL)
        self.extract(out, self.path("x"))
        for name, target in want.items():
            self.assertEqual(os.readlink(self.path("x", name)), target)

    def test_other_tools_read_ours(self):
        src = self.tree()
        out = self.path("o.zip")
        self.assertIsNone(self.h.ok("compress_files", {"files": [src], "outputPath": out, "format": "zip"}))
        subprocess.run(["unzip", "-tq", out], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([SEVEN_ZIP, "t", out], check=True, stdout=subprocess.DEVNULL)
        with zipfile.ZipFile(out) as z:
            self.assertIsNone(z.testzip())
        for tool, cmd in [("unzip", ["unzip", "-q", out, "-d"]), ("bsdtar", ["bsdtar", "-xf", out, "-C"])]:
            with self.subTest(tool):
                dest = self.path("by_" + tool)
                os.mkdir(dest)
                subprocess.run(cmd + [dest], check=True)
                got, want = self.snapshot(os.path.join(dest, "tree")), self.snapshot(src)
                if tool == "unzip":  # which leaves a link's own time as it made it
                    got, want = [{k: v[:2] if v[0] == "link" else v for k, v in t.items()} for t in (got, want)]
                self.assertEqual(got, want)

    def test_archives_of_other_tools_extract_the_same(self):
        src = self.tree()
        plain = self.tree_copy_without_links(src)
        makers = [
            ("zip", src, lambda out, d: subprocess.run(["zip", "-qry", out, "tree"], cwd=d, check=True)),
            ("bsdtar", src, lambda out, d: subprocess.run(["bsdtar", "-a", "-cf", out, "tree"], cwd=d, check=True)),
            ("7z", plain, lambda out, d: subprocess.run([SEVEN_ZIP, "a", "-tzip", "-snl", out, "tree"], cwd=d, check=True,
                                                         stdout=subprocess.DEVNULL)),
            ("zipfile", plain, self.python_zip),
        ]
        for tool, tree, make in makers:
            with self.subTest(tool):
                out = self.path(tool + ".zip")
                make(out, os.path.dirname(tree))
                self.extract(out, self.path("from_" + tool))
                self.assertEqual(self.snapshot(self.path("from_" + tool, "tree")), self.snapshot(tree))

    def tree_copy_without_links(self, src):
        dest = self.path("plain", "tree")
        shutil.copytree(src, dest, symlinks=True, ignore=lambda d, names: [
            n for n in names if os.path.islink(os.path.join(d, n))])
        for d, dirs, files in os.walk(src, topdown=False):
            for name in dirs + files + [""]:
                p = os.path.join(d, name)
                q = os.path.join(dest, os.path.relpath(p, src))
                if os.path.lexists(q) and not os.path.islink(p):
                    st = os.stat(p)
                    os.utime(q, (st.st_mtime, st.st_mtime))
        return dest

    @staticmethod
    def python_zip(out, d):
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for base, dirs, files in os.walk(os.path.join(d, "tree")):
                for name in sorted(dirs) + sorted(files):
                    p = os.path.join(base, name)
                    z.write(p, os.path.relpath(p, d))
            z.write(os.path.join(d, "tree"), "tree")

    def chain(self, top, levels):
        """`levels` folders named "d", each in the one before, below `top`;
        made a step at a time, as a path that deep is longer than the system
        takes, and removed the same way after the test."""
        os.mkdir(top)
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(levels):
                os.mkdir("d", dir_fd=fd)
                inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = inner
        finally:
            os.close(fd)
        self.addCleanup(self.unchain, top)

    @staticmethod
    def unchain(top):
        # One level at a time from the top: the innermost chain moves up.
        d, t = os.path.join(top, "d"), os.path.join(top, "t")
        while os.path.isdir(os.path.join(d, "d")):
            os.rename(os.path.join(d, "d"), t)
            shutil.rmtree(d)
            os.rename(t, d)

    def test_compression_and_extraction_take_the_same_depth(self):
        at_bound = self.path("at_bound")
        self.chain(at_bound, 254)
        self.put("at_bound" + "/d" * 254 + "/f.txt", "deepest")
        deeper = self.path("deeper")
        self.chain(deeper, 255)
        self.put("deeper" + "/d" * 255 + "/f.txt", "too deep")
        deepest = self.path("deepest")
        self.chain(deepest, 10000)
        # A name of 256 components is taken both ways.
        out = self.path("o.zip")
        self.assertIsNone(self.compress([at_bound], out).get("error"))
        with zipfile.ZipFile(out) as z:
            self.assertEqual(max(n.rstrip("/").count("/") + 1 for n in z.namelist()), 256)
        self.extract(out, self.path("x"))
        self.assertEqual(self.read("x/at_bound" + "/d" * 254 + "/f.txt"), b"deepest")
        # One more is refused both ways, naming the entry and the depth.
        for tree, first_too_deep in [(deeper, deeper + "/d" * 255 + "/f.txt"), (deepest, deepest + "/d" * 256)]:
            with self.subTest(tree):
                self.assertEqual(self.compress([tree], self.path("no.zip")).get("error"),
                                 "复制目录失败: 文件夹层级超过 256 层: " + first_too_deep)
                self.assertFalse(os.path.exists(self.path("no.zip")))
        for name, entry in [("deeper.zip", "deeper/" + "d/" * 255 + "f.txt"), ("deepest.zip", "d/" * 10000)]:
            with self.subTest(name):
                with zipfile.ZipFile(self.path(name), "w") as z:
                    z.writestr(entry, "")
                dest = self.path("from_" + name)
                self.addCleanup(self.unchain, dest)  # should it have been unpacked after all
                self.assertEqual(self.h.error("extract_archive", {"archivePath": self.path(name), "outputPath": dest}),
                                 "解压命令执行失败")
                self.assertEqual(os.listdir(dest), [])
        self.assertTrue(any("deeper than 256 levels" in line for line in self.h.stderr_lines))

    def test_archives_from_chinese_windows_extract_under_their_names(self):
        gbk = lambda name: name.encode("gbk")
        cases = [
            # Windows' own writer: the code page, no flag.
            ("explorer", [(gbk("中文.txt"), FAT, 0, b"")], {"中文.txt"}),
            # Decoded before it is split: the second byte of 淺 is a backslash.
            ("backslashes", [(gbk("淺色\\说明.txt"), FAT, 0, b""), (b"docs\\sub\\a.txt", FAT, 0, b"")],
             {"淺色/说明.txt", "docs/sub/a.txt"}),
            ("winrar", [(gbk("中文.txt"), FAT, 0, unicode_path_field(gbk("中文.txt"), "中文.txt"))], {"中文.txt"}),
            ("utf-8 flagged", [("文档/中文.txt".encode(), FAT, UTF8_FLAG, b"")], {"文档/中文.txt"}),
            ("utf-8 unflagged", [("über.txt".encode(), UNIX, 0, b"")], {"über.txt"}),
            # Made on Linux, a backslash is a character of the name, and a name
            # in no encoding keeps its bytes.
            ("linux", [(b"back\\slash.txt", UNIX, 0, b""), (b"\xc4\xe3.txt", UNIX, 0, b"")],
             {"back\\slash.txt", os.fsdecode(b"\xc4\xe3.txt")}),
        ]
        for tool, entries, want in cases:
            with self.subTest(tool):
                archive = self.path(tool + ".zip")
                raw_zip(archive, [(name, b"data", flags, made_on, extra) for name, made_on, flags, extra in entries])
                dest = self.path("from " + tool)
                self.extract(archive, dest)
                got = {os.path.relpath(os.path.join(d, f), dest) for d, _, files in os.walk(dest) for f in files}
                self.assertEqual(got, want)
        # A climb, a root or a drive, read Windows' way, is refused whoever made the archive.
        os.mkdir(self.path("outside"))
        for name, made_on in [(b"..\\outside\\evil.txt", FAT), (b"a\\..\\..\\outside\\evil.txt", UNIX),
                              (b"\\evil.txt", FAT), (b"C:\\evil.txt", FAT), (b"C:\\evil.txt", UNIX)]:
            with self.subTest(name=name, made_on=made_on):
                raw_zip(self.path("bad.zip"), [(b"first.txt", b"first", 0, FAT, b""), (name, b"evil", 0, made_on, b"")])
                dest = self.path("bad")
                self.assertEqual(self.h.error("extract_archive", {"archivePath": self.path("bad.zip"), "outputPath": dest}),
                                 "解压命令执行失败")
                self.assertEqual(os.listdir(dest), [])
                self.assertEqual(os.listdir(self.path("outside")), [])

    def test_a_linux_name_in_no_encoding_comes_back_as_it_went_in(self):
        raw = os.path.join(os.fsencode(self.path("in")), b"\xc4\xe3.txt")
        os.makedirs(os.path.dirname(raw))
        with open(raw, "wb") as f:
            f.write(b"ni")
        out = self.path("o.zip")
        self.assertIsNone(self.compress([self.path("in")], out).get("error"))
        self.extract(out, self.path("x"))
        self.assertEqual(os.listdir(os.fsencode(self.path("x", "in"))), [b"\xc4\xe3.txt"])

    def test_entries_are_checked_however_they_are_read(self):
        """Small entries are inflated whole, large ones streamed, others read
        through libzip: each is refused, and never left in part, when its
        checksum or its size is wrong."""
        big = bytes(range(256)) * (65 << 10)  # 16.25 MiB: more than is inflated whole
        kinds = {"deflated": (b"text " * 200, zipfile.ZIP_DEFLATED), "stored": (b"text " * 200, zipfile.ZIP_STORED),
                 "deflated, large": (big, zipfile.ZIP_DEFLATED), "stored, large": (big, zipfile.ZIP_STORED),
                 "bzip2": (b"text " * 200, zipfile.ZIP_BZIP2)}

        def damage(path, crc=0, size=0):
            raw = bytearray(open(path, "rb").read())
            central = raw.index(b"PK\x01\x02", raw.index(b"PK\x01\x02") + 4)  # the second entry's
            local = struct.unpack_from("<I", raw, central + 42)[0]
            for at in (local + 14, central + 16):
                struct.pack_into("<I", raw, at, struct.unpack_from("<I", raw, at)[0] ^ crc)
            for at in (local + 22, central + 24):
                struct.pack_into("<I", raw, at, struct.unpack_from("<I", raw, at)[0] + size)
            open(path, "wb").write(bytes(raw))

        for kind, (data, method) in kinds.items():
            for fault, how in [("none", {}), ("checksum", {"crc": 1}), ("a byte more", {"size": 1}),
                               ("a byte less", {"size": -1})]:
                with self.subTest(kind=kind, fault=fault):
                    archive = self.path("a.zip")
                    with zipfile.ZipFile(archive, "w") as z:
                        z.writestr("first.txt", "first", zipfile.ZIP_DEFLATED)
                        z.writestr("entry", data, method)
                    damage(archive, **how)
                    out = self.path("x")
                    shutil.rmtree(out, ignore_errors=True)
                    line = self.h.call("extract_archive", {"archivePath": archive, "outputPath": out})
                    if fault == "none":
                        self.assertIsNone(line.get("error"))
                        self.assertEqual(self.read("x", "entry"), data)
                        continue
                    self.assertEqual(line.get("error"), "解压命令执行失败")
                    # The other entry may be written, whole; this one is not.
                    self.assertIn(sorted(os.listdir(out)), [[], ["first.txt"]])
                    if os.listdir(out):
                        self.assertEqual(self.read("x", "first.txt"), b"first")

    def test_of_entries_of_one_name_the_last_stays(self):
        archive = self.path("a.zip")
        with zipfile.ZipFile(archive, "w") as z:
            with self.assertWarns(UserWarning):  # Python warns of the name it was given again
                z.writestr("same.bin", bytes(8 << 20), zipfile.ZIP_DEFLATED)  # long to unpack: handed out first
                for i in range(100):
                    z.writestr("f%03d.txt" % i, "first %d" % i)
                z.writestr("same.bin", "last")
                for i in range(100):
                    z.writestr("f%03d.txt" % i, "second %d" % i)
        self.extract(archive, self.path("x"))
        self.assertEqual(self.read("x", "same.bin"), b"last")
        for i in range(100):
            self.assertEqual(self.read("x", "f%03d.txt" % i), b"second %d" % i)

    def test_a_killed_compression_leaves_nothing_behind(self):
        big = self.path("in", "big.bin")
        os.makedirs(os.path.dirname(big))
        with open(big, "wb") as f:
            for _ in range(256):
                f.write(os.urandom(1 << 20))
        out_dir = self.path("out")
        os.mkdir(out_dir)
        self.h.request("compress_files", {"files": [big], "outputPath": os.path.join(out_dir, "o.zip"),
                                          "format": "zip"})
        # Killed once the archive is being written: a file shows in the folder,
        # or the program holds one open there.
        fd_dir = "/proc/%d/fd" % self.h.proc.pid
        while not os.listdir(out_dir):
            try:
                targets = [os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)]
            except OSError:
                targets = []
            if any(t.startswith(out_dir + "/") for t in targets):
                break
        self.h.proc.send_signal(signal.SIGKILL)
        self.h.proc.wait()
        self.assertEqual(os.listdir(out_dir), [])


if __name__ == "__main__":
    unittest.main()
