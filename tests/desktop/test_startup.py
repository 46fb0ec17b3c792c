"""Start-up of the real program: fatal failures, and a damaged settings file
that never stops the start."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="quillfen-start-")
        self.config = os.path.join(self.home, "config")
        os.makedirs(os.path.join(self.config, "quillfen"))
        self.addCleanup(shutil.rmtree, self.home, True)

    def env(self, **extra):
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.config)
        # No display of any kind (a Wayland session has its own start-up line).
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
            env.pop(name, None)
        env.update(extra)
        return env

    def test_no_display_is_fatal(self):
        r = subprocess.run([desktop.PROGRAM], env=self.env(), capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 101)
        self.assertEqual(r.stderr.splitlines(),
                         ["error while running application: failed to initialise GTK: cannot open the display"])

    def test_command_line(self):
        usage = "usage: quillfen-toolbox [--help] [--version] [--automation]"
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(\S+ VERSION (\S+)", f.read()).group(1)
        # (arguments, exit code, first line of standard output, of standard error)
        cases = [
            (["--help"], 0, usage, None),
            (["--version"], 0, "quillfen-toolbox " + version, None),
            (["--automation", "--version"], 0, "quillfen-toolbox " + version, None),
            (["--bogus"], 2, None, "quillfen-toolbox: unknown option: --bogus"),
            (["--version", "--bogus"], 0, "quillfen-toolbox " + version, None),
        ]
        for args, code, out, err in cases:
            with self.subTest(args):
                # Neither a display nor a session bus.
                r = subprocess.run([desktop.PROGRAM] + args, env=self.env(DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent"),
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual((r.stdout.splitlines() or [None])[0], out)
                self.assertEqual((r.stderr.splitlines() or [None])[0], err)
                if args == ["--help"]:
                    self.assertTrue(all(option in r.stdout for option in ("--help", "--version", "--automation")))
                if err:
                    self.assertIn(usage, r.stderr)

    def test_damaged_settings_file_is_reported_and_the_window_still_opens(self):
        path = os.path.join(self.config, "quillfen", "settings.json")
        with open(path, "w") as f:
            f.write("{not json")
        display = desktop.Display()
        self.addCleanup(display.close)
        proc = subprocess.Popen([desktop.PROGRAM], env=self.env(DISPLAY=display.name), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.time() + desktop.WAIT
            windows = []
            while time.time() < deadline and not windows:
                windows = display.search("--onlyvisible", "--name", "^砚禾工具箱$")
                time.sleep(0.1)
            self.assertTrue(windows, "the main window opened")
        finally:
            proc.terminate()
            _, err = proc.communicate(timeout=30)
        first = err.splitlines()[0]
        self.assertTrue(first.startswith("解析设置文件失败: "), err)
        with open(path) as f:
            self.assertEqual(f.read(), "{not json", "the file keeps its content")


if __name__ == "__main__":
    unittest.main()
