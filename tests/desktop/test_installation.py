"""The installation: `cmake --install` of this build into a temporary prefix
gives a program that starts from any working folder with the files it loads
beside it, a desktop entry that desktop-file-validate accepts and whose
program, icon and window class are the installed program's (and whose
keywords a launcher's search finds), the icons in the hicolor theme at every
size, and AppStream metadata that appstreamcli accepts. DESTDIR stages the
same files for a package; `make install` and `make uninstall`
(scripts/install-program) leave nothing behind but what was there before."""
import contextlib
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402

BUILD = os.path.dirname(os.path.abspath(desktop.BIN))
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
APP_ID = "com.quillfen.toolbox"
INSTALL_PROGRAM = os.path.join(SOURCE, "scripts", "install-program")
# The hicolor sizes the program installs, each a PNG of that size.
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
# The installation's own folder: the program and what it loads beside itself.
PROGRAM_FOLDER = os.path.join("lib", "quillfen-toolbox")

# Prints the file GTK's icon theme finds for each size of the icon name,
# from the data folders of XDG_DATA_DIRS.
ICON_LOOKUP_SCRIPT = """
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
theme = Gtk.IconTheme()
for size in sys.argv[2:]:
    info = theme.lookup_icon(sys.argv[1], int(size), 0)
    print(info.get_filename() if info else "")
"""

# Prints the desktop entries a launcher's search for each word finds, from
# the data folders of XDG_DATA_DIRS, in the languages of LANGUAGE.
ENTRY_SEARCH_SCRIPT = """
import sys, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
for word in sys.argv[1:]:
    print(" ".join(sorted(name for group in Gio.DesktopAppInfo.search(word) for name in group)))
"""


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env, capture_output=True, text=True,
                          timeout=300)
    if done.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)


def desktop_entry(path):
    """The keys of the entry's [Desktop Entry] group."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                group = line
            elif "=" in line and group == "[Desktop Entry]":
                key, value = line.split("=", 1)
                keys[key] = value
    return keys


def exec_argv(value):
    """An Exec value as the program's arguments: the value's own escapes
    first, then the quoting of its arguments."""
    return shlex.split(value.replace("\\\\", "\\"))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return struct.unpack(">II", head[16:24])


@contextlib.contextmanager
def working_folder(folder):
    before = os.getcwd()
    os.chdir(folder)
    try:
        yield
    finally:
        os.chdir(before)


class InstallationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quillfen-install-")
        # A space in the prefix: the entry's Exec line has to quote the path.
        cls.prefix = os.path.join(cls.root, "prefix with space")
        try:
            install(cls.prefix)
        except BaseException:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise
        cls.folder = os.path.join(cls.prefix, PROGRAM_FOLDER)
        cls.program = os.path.join(cls.folder, "quillfen-toolbox")
        cls.entry_path = os.path.join(cls.prefix, "share", "applications", APP_ID + ".desktop")
        # Somewhere that is neither the build nor the installation.
        cls.elsewhere = os.path.join(cls.root, "elsewhere")
        os.makedirs(cls.elsewhere)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_program_and_its_files_are_installed_together(self):
        command = os.path.join(self.prefix, "bin", "quillfen-toolbox")
        self.assertTrue(os.path.islink(command))
        self.assertFalse(os.path.isabs(os.readlink(command)), "the link holds when the prefix moves")
        self.assertEqual(os.path.realpath(command), os.path.realpath(self.program))
        self.assertEqual(os.listdir(os.path.join(self.prefix, "bin")), ["quillfen-toolbox"],
                         "the program only, not the test harness")
        with open(os.path.join(self.folder, "installation.json"), "rb") as got, \
                open(os.path.join(SOURCE, "installation.json"), "rb") as shipped:
            self.assertEqual(got.read(), shipped.read())
        # Nothing else: the program loads the system's libraries only from
        # the system (no run path of its own).
        self.assertEqual(sorted(os.listdir(self.folder)), ["installation.json", "quillfen-toolbox"])
        dynamic = subprocess.run(["readelf", "-d", self.program], capture_output=True, text=True, check=True).stdout
        self.assertEqual(re.findall(r"\((?:RUNPATH|RPATH)\)", dynamic), [])

    def test_desktop_entry_names_the_installed_program(self):
        done = subprocess.run(["desktop-file-validate", self.entry_path], capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        entry = desktop_entry(self.entry_path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "砚禾工具箱")
        self.assertEqual(entry["Icon"], APP_ID)
        self.assertEqual(entry["StartupWMClass"], APP_ID)
        self.assertEqual(exec_argv(entry["Exec"]), [os.path.join(self.prefix, "bin", "quillfen-toolbox")])
        self.assertEqual((entry["GenericName"], entry["GenericName[zh_CN]"]), ("File Toolbox", "文件工具箱"))

    def test_a_launcher_search_finds_the_entry_by_its_keywords(self):
        words = ["zip", "rename", "convert", "encrypt", "压缩", "重命名", "转换", "加密"]
        for language in ("en", "zh_CN"):
            with self.subTest(language=language):
                env = dict(os.environ, HOME=self.elsewhere, XDG_DATA_HOME=self.elsewhere, LANGUAGE=language,
                           XDG_DATA_DIRS=os.path.join(self.prefix, "share"))
                done = subprocess.run(["/usr/bin/python3", "-c", ENTRY_SEARCH_SCRIPT, *words], env=env,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.stdout.splitlines(), [APP_ID + ".desktop"] * len(words), done.stderr)

    def test_appstream_metadata_is_valid_and_names_the_entry(self):
        metainfo = os.path.join(self.prefix, "share", "metainfo", APP_ID + ".metainfo.xml")
        done = subprocess.run(["appstreamcli", "validate", "--no-net", "--no-color", metainfo], capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotRegex(done.stdout, r"(?m)^[EW]:")
        with open(metainfo, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<id>%s</id>" % APP_ID, text)
        self.assertIn('<launchable type="desktop-id">%s.desktop</launchable>' % APP_ID, text)
        self.assertIn("<binary>quillfen-toolbox</binary>", text)

    def test_icons_are_in_the_hicolor_theme(self):
        icons = os.path.join(self.prefix, "share", "icons", "hicolor")
        for size in ICON_SIZES:
            self.assertEqual(png_size(os.path.join(icons, "%dx%d" % (size, size), "apps", APP_ID + ".png")),
                             (size, size))
        svg = os.path.join(icons, "scalable", "apps", APP_ID + ".svg")
        with open(svg, "rb") as got, open(os.path.join(SOURCE, "icons", "icon.svg"), "rb") as drawn:
            self.assertEqual(got.read(), drawn.read())
        # As a desktop finds the entry's icon name with the prefix among its data folders.
        env = dict(os.environ, HOME=self.elsewhere, XDG_DATA_HOME=self.elsewhere,
                   XDG_DATA_DIRS=os.path.join(self.prefix, "share") + ":/usr/share")
        env.pop("DISPLAY", None)
        done = subprocess.run(["/usr/bin/python3", "-c", ICON_LOOKUP_SCRIPT, desktop_entry(self.entry_path)["Icon"],
                               *map(str, ICON_SIZES), "96"], env=env, capture_output=True, text=True, timeout=60)
        # Each size from its own picture; a size without one from the drawing.
        self.assertEqual(done.stdout.splitlines(), [
            os.path.join(icons, "%dx%d" % (size, size), "apps", APP_ID + ".png") for size in ICON_SIZES] + [svg],
            done.stderr)

    def test_installed_program_starts_from_another_folder(self):
        display = desktop.Display()
        self.addCleanup(display.close)
        command = exec_argv(desktop_entry(self.entry_path)["Exec"])[0]
        program = desktop.NormalProgram(display, program=command, cwd=self.elsewhere)
        self.addCleanup(program.close)
        # NormalProgram has seen the window and the page's load; docks match
        # the window to the entry by its class.
        wm_class = display.run("xprop", "-id", program.window, "WM_CLASS").stdout
        self.assertEqual(re.findall(r'"([^"]*)"', wm_class), [APP_ID, APP_ID], wm_class)
        # Everything the program's processes load of ours comes from the
        # installation, none of it from the build.
        mapped = set()
        for pid in desktop.process_tree(program.process.pid):
            try:
                mapped |= desktop.mapped_files(pid)
            except OSError:
                pass
        self.assertEqual(sorted(p for p in mapped if p.startswith(BUILD + os.sep)), [])

    def test_auto_start_names_the_installed_program(self):
        display = desktop.Display()
        self.addCleanup(display.close)
        with working_folder(self.elsewhere):
            session = desktop.Session(display, program=os.path.join(self.prefix, "bin", "quillfen-toolbox"))
        self.addCleanup(session.close)
        self.assertEqual(session.invoke("set_auto_start", {"enabled": True}), ["ok", None])
        entry_path = os.path.join(session.config, "autostart", "QuillfenToolbox.desktop")
        entry = desktop_entry(entry_path)
        self.assertEqual(exec_argv(entry["Exec"]), [self.program])
        self.assertEqual(entry["Icon"], APP_ID)
        done = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_destdir_stages_the_files_for_the_prefix(self):
        stage = os.path.join(self.root, "stage")
        prefix = "/opt/" + os.path.basename(self.root)
        install(prefix, destdir=stage)
        staged = stage + prefix
        self.assertFalse(os.path.exists(prefix), "nothing is written outside DESTDIR")
        self.assertTrue(os.access(os.path.join(staged, PROGRAM_FOLDER, "quillfen-toolbox"), os.X_OK))
        self.assertEqual(os.path.realpath(os.path.join(staged, "bin", "quillfen-toolbox")),
                         os.path.realpath(os.path.join(staged, PROGRAM_FOLDER, "quillfen-toolbox")))
        entry = desktop_entry(os.path.join(staged, "share", "applications", APP_ID + ".desktop"))
        self.assertEqual(entry["Exec"], prefix + "/bin/quillfen-toolbox")



def tree(root):
    """Every path under `root`, relative to it."""
    found = set()
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


class InstallAndUninstall(unittest.TestCase):
    """scripts/install-program as `make install` and `make uninstall` run it,
    into a staging folder (DESTDIR) under the prefix /usr."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quillfen-uninstall-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.dest = os.path.join(self.root, "dest")
        self.record = os.path.join(self.root, "record")
        os.makedirs(self.dest)

    def run_script(self, *args):
        done = subprocess.run([INSTALL_PROGRAM, *args], env=dict(os.environ, DESTDIR=self.dest), capture_output=True,
                              text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_uninstall_removes_what_install_wrote_and_the_folders_it_made(self):
        # Before: a folder the installation writes into, holding a file of
        # someone else's; both stay.
        theirs = os.path.join(self.dest, "usr", "share", "applications", "theirs.desktop")
        os.makedirs(os.path.dirname(theirs))
        with open(theirs, "w") as f:
            f.write("[Desktop Entry]\n")
        before = tree(self.dest)
        # Twice, as a user may: the second finds the folders the first made.
        for _ in range(2):
            self.run_script("install", BUILD, "/usr", self.record)
        installed = tree(self.dest)
        for path in ("usr/bin/quillfen-toolbox", "usr/lib/quillfen-toolbox/quillfen-toolbox",
                     "usr/share/applications/%s.desktop" % APP_ID, "usr/share/metainfo/%s.metainfo.xml" % APP_ID,
                     "usr/share/icons/hicolor/16x16/apps/%s.png" % APP_ID):
            self.assertIn(path, installed)
        self.run_script("uninstall", self.record)
        self.assertEqual(tree(self.dest), before)
        self.assertFalse(os.path.exists(self.record))

    def test_uninstall_without_an_install_fails_and_removes_nothing(self):
        kept = os.path.join(self.dest, "kept")
        with open(kept, "w"):
            pass
        done = subprocess.run([INSTALL_PROGRAM, "uninstall", self.record], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertIn("nothing to uninstall", done.stderr)
        self.assertEqual(tree(self.dest), {"kept"})


if __name__ == "__main__":
    unittest.main()
