"""Start-up of the real program: fatal failures, and a damaged settings file
that never stops the start."""
import os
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

    def test_unknown_argument_is_refused(self):
        r = subprocess.run([desktop.PROGRAM, "--bogus"], env=self.env(), capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2)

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
