"""The real program under Xvfb: the declared window, the embedded page, the
bridge from the page, and a clean end when the automation session closes."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = desktop.Display()
        cls.session = desktop.Session(cls.display)
        cls.driver = cls.session.driver

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.display.close()

    def window_id(self):
        out = self.display.search("--name", "^砚禾工具箱$")
        self.assertEqual(len(out), 1, "exactly one main window")
        return out[0]

    def test_1_window_is_declared_size_and_frameless(self):
        win = self.window_id()
        geometry = self.display.run("xdotool", "getwindowgeometry", win).stdout
        self.assertIn("Geometry: 1000x700", geometry)
        # The window manager draws no frame around it.
        extents = self.display.run("xprop", "-id", win, "_NET_FRAME_EXTENTS").stdout
        self.assertIn("= 0, 0, 0, 0", extents)
        self.assertEqual(self.session.invoke("plugin:window|is_decorated"), ["ok", False])
        self.assertEqual(self.session.invoke("plugin:window|inner_size"), ["ok", {"width": 1000, "height": 700}])
        self.assertEqual(self.session.invoke("plugin:window|title"), ["ok", "砚禾工具箱"])

    def test_2_page_shows_title_and_version(self):
        self.driver.get(desktop.ORIGIN)
        title = self.session.wait_for(
            "const t = document.querySelector('.title-text'); return t && t.textContent")
        self.assertEqual(title, "砚禾工具箱")
        self.assertEqual(self.driver.title, "砚禾工具箱")
        status, info = self.session.invoke("get_system_info")
        self.assertEqual(status, "ok")
        self.assertEqual(info["app_version"], "0.1.2")
        self.driver.get(desktop.ORIGIN + "about")
        version = self.session.wait_for(
            "const v = document.querySelector('.version'); return v && v.textContent")
        self.assertEqual(version.strip(), "版本 " + info["app_version"])

    def test_3_reload_at_deep_path_serves_start_document(self):
        self.driver.get(desktop.ORIGIN + "file-tools/file-splitter")
        self.session.wait_for("return document.querySelector('#app') && document.querySelector('#app').children.length")
        self.assertEqual(self.driver.execute_script("return location.pathname"), "/file-tools/file-splitter")
        self.assertEqual(self.driver.title, "砚禾工具箱")
        self.driver.refresh()
        self.session.wait_for("return document.querySelector('#app') && document.querySelector('#app').children.length")
        self.assertEqual(self.driver.execute_script("return location.pathname"), "/file-tools/file-splitter")

    def test_4_bridge_answers_and_refuses(self):
        cases = [
            ("plugin:dialog|message", {"message": "x"}, ["error", "Command plugin:dialog|message not allowed by ACL"]),
            ("plugin:event|listen", {}, ["error", "Command plugin:event|listen not allowed by ACL"]),
            ("no_such_command", {}, ["error", "Command no_such_command not found"]),
            ("plugin:window|is_visible", {}, ["ok", True]),
            ("plugin:shell|spawn", {"program": "sh"},
             ["error", "program not allowed on the configured shell scope: sh"]),
            ("plugin:opener|open_path", {"path": "/etc"}, ["error", "Not allowed to open path /etc"]),
        ]
        for cmd, args, expected in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.session.invoke(cmd, args), expected)
        # The page's own window.alert goes to the refused dialog service.
        self.assertEqual(self.driver.execute_script("return typeof window.alert('x')"), "undefined")

    def test_5_navigation_elsewhere_is_cancelled(self):
        self.driver.get(desktop.ORIGIN)
        self.session.wait_for("return document.querySelector('.title-text')")
        self.driver.execute_script("location.href = 'http://127.0.0.1:9/elsewhere'")
        time.sleep(0.5)
        self.assertTrue(self.driver.current_url.startswith(desktop.ORIGIN))

    def test_9_program_ends_when_session_closes_window(self):
        pids = self.session.program_pids()
        self.assertTrue(pids, "the driver started the program")
        self.driver.close()
        deadline = time.time() + desktop.WAIT
        while time.time() < deadline and any(os.path.exists(f"/proc/{p}") and not _zombie(p) for p in pids):
            time.sleep(0.1)
        self.assertFalse([p for p in pids if os.path.exists(f"/proc/{p}") and not _zombie(p)])


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone between the look and the read
        return True


if __name__ == "__main__":
    unittest.main()
