"""Media conversion as someone sending a file would have it go: a playlist
named as a video, '%' in names, a conversion that never ends, what a confined
converter sees, and documents to PDF."""
import os
import shutil
import signal
import subprocess
import time

from harness import WAIT
from test_conversion import ConversionTest, png

ERR = "转换命令执行失败"


def make_media(path, *args):
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", *args, "-y", path], check=True)


def tone(path, frequency=440, seconds=1):
    make_media(path, "-f", "lavfi", "-i", "sine=frequency=%d:duration=%d" % (frequency, seconds))


def picture(path, colour):
    make_media(path, "-f", "lavfi", "-i", "color=%s:s=16x16" % colour, "-frames:v", "1", "-f", "image2",
               "-update", "1")


def video(path, colour="blue"):
    make_media(path, "-f", "lavfi", "-i", "color=%s:s=16x16:d=0.2" % colour, "-c:v", "mpeg4")


def first_pixel(path):
    """The colour of the first frame, shrunk to one pixel: (r, g, b)."""
    # Read as that one file, whatever its name.
    literal = ["-f", "image2", "-pattern_type", "none"] if path.endswith((".png", ".jpg", ".webp")) else []
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", *literal, "-i", path, "-frames:v", "1",
                          "-vf", "scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    return tuple(out[:3])


def near(rgb, want):
    return all(abs(a - b) < 48 for a, b in zip(rgb, want))


def processes_naming(text):
    """Pids of the processes whose command line holds `text`, with their program."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if any(text.encode() in a for a in args):
            found[int(pid)] = os.path.basename(args[0].decode(errors="replace"))
    return found


def wait_until(condition, what):
    deadline = time.time() + WAIT
    while not condition():
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class WhatAMediaFileReads(ConversionTest):
    def test_a_playlist_names_nothing_outside_its_folder(self):
        for folder in ["private", "doc"]:
            os.makedirs(self.path(folder))
        tone(self.path("private", "secret.ts"), 1000)
        tone(self.path("doc", "part.ts"), 440)
        tone(self.path("doc", "plain.ogg"), 440)
        secret = self.path("private", "secret.ts")
        playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n%s\n#EXT-X-ENDLIST\n"
        cases = [
            ("climb.mp4", playlist % "../private/secret.ts", ERR),
            ("absolute.mp4", playlist % secret, ERR),
            ("address.mp4", playlist % ("file://" + secret), ERR),
            # Its own folder it reads as before, and a plain file converts.
            ("own.mp4", playlist % "part.ts", None),
            ("plain.ogg", None, None),
        ]
        h = self.start("--before-setup")
        for name, text, err in cases:
            with self.subTest(name=name):
                if text is not None:
                    self.put(os.path.join("doc", name), text)
                line = h.call("convert_files", {"files": [self.path("doc", name)], "targetFormat": "wav"})
                self.assertEqual(line.get("error"), err, line)
                out = self.path("doc", os.path.splitext(name)[0] + ".wav")
                self.assertEqual(os.path.exists(out), err is None)
                if err is None:
                    self.assertTrue(self.read("doc", os.path.basename(out)).startswith(b"RIFF"))
        self.assertEqual(self.listing("doc"), ["absolute.mp4", "address.mp4", "climb.mp4", "own.mp4", "own.wav",
                                               "part.ts", "plain.ogg", "plain.wav"])


class APercentInANameIsAName(ConversionTest):
    def test_each_direction(self):
        os.makedirs(self.path("v"))
        video(self.path("v", "clip%d.mp4"), "blue")
        os.makedirs(self.path("q"))
        picture(self.path("q", "q%d.png"), "red")
        picture(self.path("q", "q1.png"), "green")
        self.put("q/q%d.jpg", "old content")
        for folder in ["a%d", "a1", "a2"]:
            os.makedirs(self.path("f", folder))
        video(self.path("f", "a%d", "clip.mp4"), "blue")
        blue, red = (0, 0, 255), (255, 0, 0)
        cases = [
            # (input, target, colour of the output, the folder's listing after)
            ("v/clip%d.mp4", "png", blue, ["clip%d.mp4", "clip%d.png"]),
            ("q/q%d.png", "jpg", red, ["q%d.jpg", "q%d.png", "q1.png"]),
            ("q/q%d.png", "mp4", red, ["q%d.jpg", "q%d.mp4", "q%d.png", "q1.png"]),
            ("q/q%d.png", "webp", red, ["q%d.jpg", "q%d.mp4", "q%d.png", "q%d.webp", "q1.png"]),
            ("f/a%d/clip.mp4", "png", blue, ["clip.mp4", "clip.png"]),
        ]
        h = self.start("--before-setup")
        for name, fmt, colour, listing in cases:
            with self.subTest(name=name, fmt=fmt):
                self.assertIsNone(h.ok("convert_files", {"files": [self.path(name)], "targetFormat": fmt}))
                out = os.path.splitext(self.path(name))[0] + "." + fmt
                self.assertTrue(near(first_pixel(out), colour), first_pixel(out))
                self.assertEqual(self.listing(os.path.dirname(name)), listing)
        # The whole image, not a first try the muxer left behind.
        with open(self.path("v", "clip%d.png"), "rb") as f:
            self.assertTrue(f.read().endswith(b"IEND\xaeB`\x82"))
        self.assertEqual(self.read("q", "q1.png")[:4], b"\x89PNG")
        self.assertEqual((self.listing("f", "a1"), self.listing("f", "a2")), ([], []))


class ConvertersEndWithTheProgram(ConversionTest):
    def test_a_live_playlist_ends_with_the_harness(self):
        os.makedirs(self.path("doc"))
        tone(self.path("doc", "seg.ts"))
        # No end mark: ffmpeg waits for more parts for as long as it runs.
        live = self.put("doc/live.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseg.ts\n")
        def end_leftovers():
            for pid in processes_naming(live):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.addCleanup(end_leftovers)
        for sig in [signal.SIGTERM, signal.SIGKILL]:
            with self.subTest(signal=sig.name):
                try:
                    h = self.start("--before-setup")
                    h.request("convert_files", {"files": [live], "targetFormat": "wav"})
                    wait_until(lambda: "ffmpeg" in processes_naming(live).values(), "ffmpeg to start")
                    h.proc.send_signal(sig)
                    h.proc.wait(timeout=WAIT)
                    wait_until(lambda: not processes_naming(live), "the converter to end")
                finally:
                    end_leftovers()


class WhatAConfinedConverterSees(ConversionTest):
    MARK = "fake-converter-sees:"
    # Tells, on standard error, every variable it got and whether there is
    # a /proc and a home folder, then fails.
    TELL = ('env | sed "s/^/' + MARK + 'env /" >&2\n'
            'if [ -e /proc/self ]; then echo "' + MARK + 'proc" >&2; fi\n'
            'if [ -e "%s" ]; then echo "' + MARK + 'home" >&2; fi\n'
            'exit 1\n')

    def test_only_what_it_needs(self):
        home = self.tmpdir("quillfen-conversion-home-")
        fake = self.fake_bin(ffmpeg=self.TELL % home, pandoc=self.TELL % home)
        self.put("tone.ogg", "OggS")
        self.put("notes.md", "# Notes\n")
        secrets = {"QUILLFEN_FEEDBACK_API_TOKEN": "token-quillfen-secret",
                   "https_proxy": "http://user:proxy-quillfen-secret@127.0.0.1:9"}
        for name, fmt, err in [("tone.ogg", "wav", ERR), ("notes.md", "html", "文档转换命令执行失败")]:
            with self.subTest(name=name):
                h = self.start("--before-setup", env={"PATH": fake, "HOME": home, **secrets})
                self.assertEqual(h.error("convert_files", {"files": [self.path(name)], "targetFormat": fmt}), err)
                seen = [l[len(self.MARK):] for l in h.stderr_lines if l.startswith(self.MARK)]
                names = sorted(l[4:].split("=")[0] for l in seen if l.startswith("env "))
                self.assertEqual([n for n in names if n != "PWD"], ["HOME", "LANG", "PATH", "TMPDIR"], seen)
                self.assertNotIn("proc", seen)
                self.assertNotIn("home", seen)
                self.assertFalse(any("quillfen-secret" in l for l in seen), seen)


class DocumentsToPdf(ConversionTest):
    WORDS = ["季度报告", "这是一段中文文字", "苹果", "数量"]

    def pdf_text(self, path):
        return subprocess.run(["pdftotext", path, "-"], capture_output=True, check=True, text=True).stdout

    def pdf_images(self, path):
        out = subprocess.run(["pdfimages", "-list", path], capture_output=True, check=True, text=True).stdout
        return out.splitlines()[2:]

    def test_a_chinese_document_in_each_format(self):
        self.put("pic.png", png((200, 10, 30)))
        self.put("report.md", "# 季度报告\n\n这是一段中文文字。\n\n| 名称 | 数量 |\n|---|---|\n| 苹果 | 三 |\n\n"
                              "![图](pic.png)\n")
        self.put("page.html", "<h1>季度报告</h1><p>这是一段中文文字。</p><table><tr><td>苹果</td><td>数量</td></tr>"
                              "</table>")
        self.put("plain.txt", "季度报告\n\n这是一段中文文字。苹果 数量\n")
        h = self.start("--before-setup")
        self.assertIsNone(h.ok("convert_files", {"files": [self.path("report.md")], "targetFormat": "docx"},
                               timeout=300))
        os.rename(self.path("report.docx"), self.path("word.docx"))
        for name, images in [("report.md", 1), ("word.docx", 1), ("page.html", 0), ("plain.txt", 0)]:
            with self.subTest(name=name):
                self.assertIsNone(h.ok("convert_files", {"files": [self.path(name)], "targetFormat": "pdf"},
                                       timeout=300))
                out = os.path.splitext(self.path(name))[0] + ".pdf"
                text = "".join(self.pdf_text(out).split())
                for word in self.WORDS:
                    self.assertIn(word, text)
                self.assertEqual(len(self.pdf_images(out)), images)

    def test_without_the_engine_nothing_runs(self):
        folder = self.path("bin")
        os.mkdir(folder)
        for program in ["pandoc", "bwrap"]:
            os.symlink(shutil.which(program), os.path.join(folder, program))
        h = self.start("--before-setup", env={"PATH": folder})
        doc = self.put("notes.md", "# 笔记\n")
        self.assertEqual(h.error("convert_files", {"files": [doc], "targetFormat": "pdf"}),
                         "未安装 weasyprint。请先安装 weasyprint 以支持转换为 PDF。\n"
                         "下载地址: https://doc.courtbouillon.org/weasyprint/stable/first_steps.html")
        self.assertEqual(self.listing(), ["bin", "notes.md"])


if __name__ == "__main__":
    import unittest
    unittest.main()
