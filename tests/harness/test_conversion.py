"""Conversion of the files people receive: a document that names files and
addresses beyond its own folder, targets a converter does not write, and a
converter that fails after it wrote part of its output."""
import base64
import http.server
import os
import re
import shutil
import struct
import threading
import unittest
import zipfile
import zlib

from harness import WorkFolderTest


def png(rgb):
    """A one-pixel PNG of that colour: a real image with bytes of its own."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00" + bytes(rgb))) + chunk(b"IEND", b""))


class CountingServer:
    """An HTTP server on this machine that counts the requests it gets."""

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                body = png((1, 2, 3))
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def fake_program(folder, name, script):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(path, 0o755)
    return path


class ConversionTest(WorkFolderTest):
    folder_prefix = "quillfen-conversion-"

    def fake_bin(self, **scripts):
        """A folder for PATH holding these fake programs and bwrap."""
        folder = self.path("fakebin")
        os.makedirs(folder, exist_ok=True)
        os.symlink(shutil.which("bwrap"), os.path.join(folder, "bwrap"))
        for name, script in scripts.items():
            fake_program(folder, name, script)
        return folder

    def listing(self, *parts):
        return sorted(os.listdir(self.path(*parts)))


class WhatADocumentShows(ConversionTest):
    def output_bytes(self, path):
        """Everything an output holds: a zip's members, else the file."""
        with open(path, "rb") as f:
            data = f.read()
        if data.startswith(b"PK"):
            with zipfile.ZipFile(path) as z:
                return b"".join(z.read(n) for n in z.namelist())
        return data

    def test_only_the_images_of_its_own_folder(self):
        server = CountingServer()
        self.addCleanup(server.close)
        beside = png((200, 10, 30))
        secret = b"-----BEGIN OPENSSH PRIVATE KEY----- quillfen-secret-bytes"
        self.put("secret.png", secret)
        self.put("doc/img/beside.png", beside)
        os.symlink(self.path("secret.png"), self.path("doc", "link.png"))
        os.symlink(self.dir, self.path("doc", "up"))
        remote = "http://127.0.0.1:%d/x.png" % server.port
        outside = {
            "alt-absolute": self.path("secret.png"),
            "alt-climb": "../secret.png",
            "alt-escaped-climb": "%2e%2e/secret.png",
            "alt-link": "link.png",
            "alt-folder-link": "up/secret.png",
            "alt-remote": remote,
            "alt-no-scheme": "//127.0.0.1:%d/y.png" % server.port,
        }
        text = "# Notes\n\n![alt-beside](img/beside.png)\n\n" + "".join(
            "![%s](%s)\n\n" % item for item in outside.items())
        doc = self.put("doc/notes.md", text)
        h = self.start("--before-setup")
        for fmt in ["docx", "odt", "html"]:
            with self.subTest(fmt=fmt):
                self.assertIsNone(h.ok("convert_files", {"files": [doc], "targetFormat": fmt}, timeout=120))
                out = self.path("doc", "notes." + fmt)
                held = self.output_bytes(out)
                self.assertFalse(secret in held or base64.b64encode(secret) in held, "the secret is in " + out)
                for alt, src in outside.items():
                    self.assertTrue(alt.encode() in held and src.encode() not in held, alt)
                # Kept: carried inside the output, or linked to from HTML as
                # the document did (the output is beside it).
                if fmt == "html":
                    self.assertIn(b'src="img/beside.png"', held)
                else:
                    self.assertTrue(beside in held, "the image is not in " + out)
        self.assertEqual(server.requests, [])
        self.assertEqual(self.listing("doc"), ["img", "link.png", "notes.docx", "notes.html", "notes.md",
                                               "notes.odt", "up"])

    def test_images_a_docx_holds_stay(self):
        picture = png((5, 6, 7))
        self.put("picture.png", picture)
        self.put("doc.md", "![held](picture.png)\n")
        h = self.start("--before-setup")
        self.assertIsNone(h.ok("convert_files", {"files": [self.path("doc.md")], "targetFormat": "docx"},
                               timeout=120))
        os.remove(self.path("picture.png"))
        os.remove(self.path("doc.md"))
        self.assertIsNone(h.ok("convert_files", {"files": [self.path("doc.docx")], "targetFormat": "odt"},
                               timeout=120))
        self.assertTrue(picture in self.output_bytes(self.path("doc.odt")), "the picture is not in doc.odt")


    def test_no_document_is_converted_where_pandoc_cannot_be_confined(self):
        folder = self.path("bin")
        os.mkdir(folder)
        os.symlink(shutil.which("pandoc"), os.path.join(folder, "pandoc"))
        h = self.start("--before-setup", env={"PATH": folder})
        doc = self.put("notes.md", "# Notes\n")
        self.assertEqual(h.error("convert_files", {"files": [doc], "targetFormat": "html"}),
                         "未安装 bubblewrap。请先安装 bubblewrap 以安全地转换文档。\n"
                         "下载地址: https://github.com/containers/bubblewrap")
        self.assertEqual(self.listing(), ["bin", "notes.md"])


class TargetsAConverterDoesNotWrite(ConversionTest):
    def test_refused_before_anything_runs(self):
        ran = self.path("ran")
        record = 'echo "$0" >> "%s"\nexit 0\n' % ran
        h = self.start("--before-setup", env={"PATH": self.fake_bin(ffmpeg=record, pandoc=record)})
        self.put("clip.wav", "RIFF")
        self.put("notes.txt", "secret")
        self.put("notes.md", "# Notes\n")
        os.mkdir(self.path("clip.mp3"))
        cases = [
            ("clip.wav", "mp3", "输出路径是一个文件夹: " + self.path("clip.mp3")),
            ("notes.txt", "mp4", "不支持将文档转换为 mp4 格式"),
            ("notes.md", "MP3", "不支持将文档转换为 MP3 格式"),
            ("notes.md", "png", "不支持将文档转换为 png 格式"),
            ("notes.md", "doc", "不支持将文档转换为 doc 格式"),
            ("notes.md", "epub", "不支持将文档转换为 epub 格式"),
            ("clip.wav", "docx", "不支持将媒体文件转换为 docx 格式"),
            ("clip.wav", "txt", "不支持将媒体文件转换为 txt 格式"),
        ]
        for name, fmt, err in cases:
            with self.subTest(name=name, fmt=fmt):
                self.assertEqual(h.error("convert_files", {"files": [self.path(name)], "targetFormat": fmt}), err)
        self.assertFalse(os.path.exists(ran))
        self.assertEqual(self.listing(), ["clip.mp3", "clip.wav", "fakebin", "notes.md", "notes.txt"])
        self.assertEqual(os.listdir(self.path("clip.mp3")), [])


class AFailedConversionKeepsTheOldOutput(ConversionTest):
    # Writes some bytes to the output (its last argument), tells its
    # arguments on standard error (confined, it can write nothing else), and
    # ends with the code asked for.
    ARG_MARK = "fake-ffmpeg-arg:"
    WRITE_THEN_EXIT = ('for a in "$@"; do out="$a"; done\n'
                       'printf "' + ARG_MARK + '%%s\\n" "$@" >&2\n'
                       'printf partial > "$out"\n'
                       'exit %d\n')

    def test_ffmpeg(self):
        cases = [(1, "转换命令执行失败", b"old content"), (0, None, b"partial")]
        for code, err, left in cases:
            with self.subTest(code=code):
                shutil.rmtree(self.path("fakebin"), ignore_errors=True)
                fake = self.fake_bin(ffmpeg=self.WRITE_THEN_EXIT % code)
                h = self.start("--before-setup", env={"PATH": fake})
                self.put("tone.ogg", "OggS")
                self.put("tone.wav", "old content")
                line = h.call("convert_files", {"files": [self.path("tone.ogg")], "targetFormat": "wav"})
                self.assertEqual(line.get("error"), err, line)
                self.assertEqual(self.read("tone.wav"), left)
                self.assertEqual(self.listing(), ["fakebin", "tone.ogg", "tone.wav"])
                recorded = [l[len(self.ARG_MARK):] for l in h.stderr_lines if l.startswith(self.ARG_MARK)]
                self.assertEqual(recorded[:4], ["-nostdin", "-i", self.path("tone.ogg"), "-y"])
                self.assertEqual(os.path.dirname(recorded[4]), self.dir)
                self.assertRegex(os.path.basename(recorded[4]), r"^\.tone\.wav\.quillfen-[A-Za-z0-9]{6}\.wav$")

    def test_ffmpeg_that_writes_nothing(self):
        h = self.start("--before-setup", env={"PATH": self.fake_bin(ffmpeg="exit 0\n")})
        self.put("tone.ogg", "OggS")
        self.put("tone.wav", "old content")
        self.assertEqual(h.error("convert_files", {"files": [self.path("tone.ogg")], "targetFormat": "wav"}),
                         "转换命令执行失败")
        self.assertEqual(self.read("tone.wav"), b"old content")
        self.assertEqual(self.listing(), ["fakebin", "tone.ogg", "tone.wav"])

    def test_pandoc(self):
        # The fake reads the document as pandoc's first run would, then fails
        # the second after writing part of the output.
        script = ('for a in "$@"; do out="$a"; done\n'
                  'case "$*" in *"--from json"*) printf partial > "$out"; exit 1;; esac\n'
                  'printf "{}" > "$6"\n')
        h = self.start("--before-setup", env={"PATH": self.fake_bin(pandoc=script)})
        self.put("notes.md", "# Notes\n")
        self.put("notes.docx", "old content")
        self.assertEqual(h.error("convert_files", {"files": [self.path("notes.md")], "targetFormat": "docx"}),
                         "文档转换命令执行失败")
        self.assertEqual(self.read("notes.docx"), b"old content")
        self.assertEqual(self.listing(), ["fakebin", "notes.docx", "notes.md"])

    def test_a_converter_that_does_not_start(self):
        fake = self.fake_bin()
        with open(os.path.join(fake, "ffmpeg"), "wb") as f:
            f.write(b"\x7fELF not really a program")
        os.chmod(os.path.join(fake, "ffmpeg"), 0o755)
        h = self.start("--before-setup", env={"PATH": fake})
        self.put("tone.ogg", "OggS")
        self.put("tone.wav", "old content")
        self.assertEqual(h.error("convert_files", {"files": [self.path("tone.ogg")], "targetFormat": "wav"}),
                         "执行转换命令失败: Exec format error (os error 8)")
        self.assertEqual(self.read("tone.wav"), b"old content")
        self.assertEqual(self.listing(), ["fakebin", "tone.ogg", "tone.wav"])


if __name__ == "__main__":
    unittest.main()
