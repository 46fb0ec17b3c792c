"""The desktop integration of the real program under Xvfb: the global
shortcut through real key presses, a combination another X client holds, the
tray icon in an X11 system tray (trayer) clicked with xdotool, the tray menu's
quit, and the close button with each close action, with and without a tray.

The window manager is openbox with a configuration of ours: its default one
binds Alt+Space to its own menu, which would take our shortcut away.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.common.exceptions import WebDriverException

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402

# Openbox without key bindings; a press on a window focuses and raises it.
OPENBOX_RC = desktop.openbox_config(
    '  <mouse>\n'
    '    <context name="Client">\n'
    '      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>\n'
    '    </context>\n'
    '  </mouse>\n')

# Runs the program and keeps its standard streams and exit status, which the
# driver does not pass on.
WRAPPER = """#!/bin/sh
"$QUILLFEN_REAL_PROGRAM" "$@" >>"$QUILLFEN_PROGRAM_LOG" 2>&1
echo $? >"$QUILLFEN_EXIT_FILE"
"""

# Another X client holding Ctrl+Shift+K until its standard input closes.
GRABBER = r"""
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XStringToKeysym.restype = ctypes.c_ulong
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
code = x.XKeysymToKeycode(d, x.XStringToKeysym(b"k"))
for lock in (0, 2, 16, 18):
    x.XGrabKey(d, code, 4 | 1 | lock, x.XDefaultRootWindow(d), 1, 1, 1)
x.XSync(d, 0)
print("grabbed", flush=True)
sys.stdin.read()
"""


class Display:
    """Xvfb with our openbox and, unless told otherwise, trayer as the tray."""

    def __init__(self, tray=True):
        self.xvfb, self.name = desktop.start_xvfb()
        self.dir = tempfile.mkdtemp(prefix="quillfen-display-")
        rc = os.path.join(self.dir, "rc.xml")
        with open(rc, "w") as f:
            f.write(OPENBOX_RC)
        env = dict(os.environ, DISPLAY=self.name, HOME=self.dir, XDG_CONFIG_HOME=self.dir)
        self.helpers = [subprocess.Popen(["openbox", "--config-file", rc], env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)]
        if tray:
            self.helpers.append(subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)

    def run(self, *args):
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.name), capture_output=True, text=True,
                              timeout=30)

    def windows(self):
        """Our program's visible windows: {id: (x, y, width, height)}."""
        ids = desktop.find_windows(self.name, "--onlyvisible", "--class", desktop.WINDOW_CLASS)
        out = {}
        for wid in ids:
            info = self.run("xwininfo", "-id", wid).stdout
            nums = {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", info)}
            if len(nums) == 4:
                out[wid] = (nums["Absolute upper-left X"], nums["Absolute upper-left Y"], nums["Width"], nums["Height"])
        return out

    def click(self, x, y, button=1):
        self.run("xdotool", "mousemove", str(x), str(y), "click", str(button))

    def close(self):
        desktop.stop_processes(self.helpers + [self.xvfb])
        shutil.rmtree(self.dir, ignore_errors=True)


class Session:
    """The program under WebKitWebDriver, with a settings file of our choice."""

    def __init__(self, display, settings=None):
        self.display = display
        self.home = tempfile.mkdtemp(prefix="quillfen-desktop-")
        self.config = os.path.join(self.home, "config")
        os.makedirs(os.path.join(self.config, "quillfen"))
        if settings is not None:
            record = {"minimize_to_tray": False, "auto_launch": False, "close_action": "minimize",
                      "global_shortcut": "Alt+Space", "proxy": None}
            record.update(settings)
            with open(os.path.join(self.config, "quillfen", "settings.json"), "w") as f:
                json.dump(record, f, indent=2)
        self.log = os.path.join(self.home, "program.log")
        self.exit_file = os.path.join(self.home, "exit-status")
        wrapper = os.path.join(self.home, "quillfen-toolbox")
        with open(wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(wrapper, 0o755)
        extra = dict(DISPLAY=display.name, HOME=self.home, XDG_CONFIG_HOME=self.config,
                     QUILLFEN_REAL_PROGRAM=desktop.PROGRAM, QUILLFEN_PROGRAM_LOG=self.log,
                     QUILLFEN_EXIT_FILE=self.exit_file)
        self.driver = desktop.start_driver(wrapper, os.path.join(self.home, "driver.log"), extra)
        self.wait_for(lambda: "显示主窗口" in self.lines())

    def invoke(self, cmd, args=None):
        return self.driver.execute_async_script(desktop.INVOKE_SCRIPT, cmd, args or {})

    def send(self, cmd):
        """Calls a command whose answer may never come (the program ends)."""
        try:
            self.driver.execute_script("window.__bridge.invoke(arguments[0], {}); return true;", cmd)
        except WebDriverException:
            pass  # the program may be gone before the script's own answer

    def window_state(self):
        return (self.invoke("plugin:window|is_visible")[1], self.invoke("plugin:window|is_minimized")[1],
                self.invoke("plugin:window|is_focused")[1])

    def lines(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def exit_status(self, timeout=desktop.WAIT):
        self.wait_for(lambda: os.path.exists(self.exit_file) and open(self.exit_file).read().strip(), timeout)
        with open(self.exit_file) as f:
            return int(f.read())

    @staticmethod
    def wait_for(predicate, timeout=desktop.WAIT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("timed out")

    def close(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        shutil.rmtree(self.home, ignore_errors=True)


class WithTray(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display(tray=True)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def start(self, settings=None):
        s = Session(self.display, settings)
        self.addCleanup(s.close)
        return s

    def wait_visible(self, s, visible):
        s.wait_for(lambda: s.invoke("plugin:window|is_visible")[1] == visible)

    def tray_icon(self, s):
        """The icon's window in the tray: our one small visible window."""
        small = s.wait_for(lambda: [g for g in self.display.windows().values() if g[2] <= 64 and g[3] <= 64])
        self.assertEqual(len(small), 1, small)
        x, y, w, h = small[0]
        return x + w // 2, y + h // 2

    def press_shortcut(self, keys="alt+space"):
        self.display.run("xdotool", "key", keys)

    def test_alt_space_hides_and_shows(self):
        s = self.start()
        self.assertEqual(s.window_state()[:2], (True, False))
        self.press_shortcut()
        self.wait_visible(s, False)
        time.sleep(0.7)  # past the quiet period
        self.press_shortcut()
        self.wait_visible(s, True)
        self.assertEqual(sum(l.startswith("默认快捷键事件触发: ") for l in s.lines()), 2)

    def test_combination_held_by_another_client(self):
        grabber = subprocess.Popen([sys.executable, "-c", GRABBER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   env=dict(os.environ, DISPLAY=self.display.name))
        self.addCleanup(grabber.wait, 5)
        self.addCleanup(grabber.stdin.close)
        self.assertEqual(grabber.stdout.readline().strip(), b"grabbed")
        s = self.start()
        self.assertEqual(s.invoke("register_global_shortcut", {"shortcut": "Ctrl+Shift+K"}),
                         ["error", "注册全局快捷键失败: the key combination Control+Shift+KeyK is already registered"])
        s.wait_for(lambda: s.window_state() == (True, False, True))
        # The shortcut that worked before still works.
        self.assertIn("已恢复原快捷键: Alt+Space", s.lines())
        self.press_shortcut()
        self.wait_visible(s, False)

    def test_left_click_on_the_tray_icon_shows_the_hidden_window(self):
        s = self.start()
        x, y = self.tray_icon(s)
        self.assertEqual(s.invoke("hide_window"), ["ok", None])
        self.wait_visible(s, False)
        before = set(self.display.windows())
        self.display.click(x, y)
        self.wait_visible(s, True)
        # The left press opens the menu as well; while it is open it holds the
        # keyboard, and the window has the focus once it closes.
        s.wait_for(lambda: [g for w, g in self.display.windows().items() if w not in before and g[2] < 1000])
        self.display.run("xdotool", "key", "Escape")
        s.wait_for(lambda: s.window_state() == (True, False, True))

    def test_tray_menu_quit_ends_with_zero(self):
        s = self.start({"close_action": "minimize"})
        x, y = self.tray_icon(s)
        before = set(self.display.windows())
        self.display.click(x, y, button=3)
        menu = s.wait_for(lambda: [g for w, g in self.display.windows().items() if w not in before])
        mx, my, mw, mh = menu[0]
        self.display.click(mx + mw // 2, my + mh - 12)  # "退出", the last entry
        self.assertEqual(s.exit_status(), 0)

    def test_close_button_with_close_action_close_ends_with_zero(self):
        s = self.start({"close_action": "close"})
        s.send("close_window")
        self.assertEqual(s.exit_status(), 0)
        self.assertIn("执行关闭操作: 直接退出", s.lines())

    def test_close_button_with_close_action_minimize_hides(self):
        s = self.start({"close_action": "minimize"})
        self.assertEqual(s.invoke("close_window"), ["ok", None])
        self.assertEqual(s.window_state()[:2], (False, False))
        self.assertIn("执行关闭操作: 最小化到托盘", s.lines())


class WithoutTray(unittest.TestCase):
    def test_close_button_minimises_instead_of_hiding(self):
        display = Display(tray=False)
        self.addCleanup(display.close)
        s = Session(display, {"close_action": "minimize"})
        self.addCleanup(s.close)
        self.assertEqual(s.invoke("close_window"), ["ok", None])
        s.wait_for(lambda: s.window_state()[:2] == (True, True))
        self.assertIn("没有可用的系统托盘，窗口改为最小化", s.lines())


if __name__ == "__main__":
    unittest.main()
