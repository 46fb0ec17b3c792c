"""The program as a user starts it (no --automation), under Xvfb with openbox
and a compositor, seen through screenshots and driven with xdotool: where the
window comes back after it was hidden, how small it can be made, what
Settings says about a shortcut that could not be registered, and the page's
colour scheme following the desktop's."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402

class Display:
    """Xvfb with openbox (its default key bindings, or none), xcompmgr and,
    when asked, trayer as the tray host."""

    def __init__(self, own_keys, tray=False):
        self.xvfb, self.name = desktop.start_xvfb()
        self.dir = tempfile.mkdtemp(prefix="quillfen-normal-display-")
        command = ["openbox"]
        if not own_keys:
            rc = os.path.join(self.dir, "rc.xml")
            with open(rc, "w") as f:
                f.write(desktop.openbox_config())
            command += ["--config-file", rc]
        env = dict(os.environ, DISPLAY=self.name, HOME=self.dir, XDG_CONFIG_HOME=self.dir)
        self.helpers = [subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                        subprocess.Popen(["xcompmgr"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        if tray:
            self.helpers.append(subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)

    def run(self, *args):
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.name), capture_output=True, text=True,
                              timeout=30)

    def search(self, *criteria):
        return desktop.find_windows(self.name, *criteria)

    def gtk_setting(self, name):
        """A GTK setting as a program without settings of its own reads it here."""
        done = subprocess.run(["/usr/bin/python3", "-c", desktop.GTK_SETTING_SCRIPT, name], capture_output=True,
                              text=True, timeout=60,
                              env=dict(os.environ, DISPLAY=self.name, HOME=self.dir, XDG_CONFIG_HOME=self.dir))
        return done.stdout.strip()

    def start_xsettings(self, theme):
        """An XSETTINGS manager (xsettingsd) announcing the GTK theme `theme`;
        returns once GTK programs on the display see it."""
        self.xsettings_config = os.path.join(self.dir, "xsettingsd.conf")
        self.write_xsettings(theme)
        self.xsettings = subprocess.Popen(["xsettingsd", "-c", self.xsettings_config],
                                          env=dict(os.environ, DISPLAY=self.name), stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        self.helpers.append(self.xsettings)
        self.wait_for_theme(theme)

    def write_xsettings(self, theme):
        with open(self.xsettings_config, "w") as f:
            f.write('Net/ThemeName "%s"\n' % theme)

    def change_xsettings_theme(self, theme):
        """The desktop switching its theme: the manager rereads its settings."""
        self.write_xsettings(theme)
        self.xsettings.send_signal(signal.SIGHUP)
        self.wait_for_theme(theme)

    def stop_xsettings(self):
        desktop.stop_processes([self.xsettings])
        self.helpers.remove(self.xsettings)

    def wait_for_theme(self, theme):
        deadline = time.time() + desktop.WAIT
        while self.gtk_setting("gtk-theme-name") != theme:
            if time.time() > deadline:
                raise AssertionError("GTK programs never saw the theme " + theme)
            time.sleep(0.2)

    def close(self):
        desktop.stop_processes(self.helpers + [self.xvfb])
        shutil.rmtree(self.dir, ignore_errors=True)


class NormalModeTest(unittest.TestCase):
    own_keys = False  # True: openbox keeps Alt+Space for its window menu
    tray = False
    start_in_set_up = True  # False: the test starts the program itself

    def setUp(self):
        self.display = Display(self.own_keys, self.tray)
        self.addCleanup(self.display.close)
        if self.start_in_set_up:
            self.start()

    def start(self, env=None, gtk_settings=None):
        """Starts the program with a home and settings of its own, `env` laid
        over its environment (None takes a variable out) and `gtk_settings` in
        its GTK settings file; returns once its page has loaded."""
        self.home = tempfile.mkdtemp(prefix="quillfen-normal-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.config = os.path.join(self.home, "config")
        os.makedirs(self.config)
        if gtk_settings:
            desktop.write_gtk_settings(self.config, gtk_settings)
        self.log = os.path.join(self.home, "program.log")
        self.load_mark = os.path.join(self.home, "load-mark")
        changes = dict(env or {}, DISPLAY=self.display.name, HOME=self.home, XDG_CONFIG_HOME=self.config,
                       QUILLFEN_LOAD_MARK_FILE=self.load_mark)
        env = {k: v for k, v in dict(os.environ, **changes).items() if v is not None}
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([desktop.PROGRAM], env=env, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(desktop.stop_processes, [self.proc])
        self.wait_until(lambda: "显示主窗口" in self.lines(), "the program did not show its window")
        self.window = self.wait_until(self.window_id, "the main window did not appear")
        self.wait_until(self.page_loaded, "the page did not load")

    def page_loaded(self):
        if not os.path.exists(self.load_mark):
            return False
        with open(self.load_mark) as f:
            return bool(f.read().strip())

    def stop(self):
        desktop.stop_processes([self.proc])

    def lines(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_until(self, check, message):
        deadline = time.time() + desktop.WAIT
        while time.time() < deadline:
            self.assertIsNone(self.proc.poll(), "the program ended")
            value = check()
            if value:
                return value
            time.sleep(0.1)
        self.fail(message + "\n--- the program's output:\n" + self.lines()[-3000:])

    def window_id(self):
        ids = self.display.search("--onlyvisible", "--name", "^砚禾工具箱$")
        return ids[0] if ids else None

    def visible(self):
        return self.window_id() is not None

    def geometry(self):
        """(x, y, width, height) of the main window on the screen."""
        info = self.display.run("xwininfo", "-id", self.window).stdout
        nums = {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", info)}
        return nums["Absolute upper-left X"], nums["Absolute upper-left Y"], nums["Width"], nums["Height"]

    def place(self, x, y):
        self.display.run("xdotool", "windowmove", self.window, str(x), str(y))
        self.wait_until(lambda: self.geometry()[:2] == (x, y), "the window did not move")

    def click_in_window(self, dx, dy):
        x, y, _, _ = self.geometry()
        self.display.run("xdotool", "mousemove", str(x + dx), str(y + dy), "click", "1")

    def shortcut(self):
        self.display.run("xdotool", "key", "alt+space")


class WindowPlace(NormalModeTest):
    tray = True  # the close button hides to the tray only when there is one

    def test_comes_back_where_it_was_hidden(self):
        self.wait_until(lambda: "成功注册默认快捷键 Alt+Space" in self.lines(), "Alt+Space was not registered")
        # The close button sits at the right end of the page's title bar.
        _, _, width, _ = self.geometry()
        ways = {"shortcut": self.shortcut, "close button": lambda: self.click_in_window(width - 37, 24)}
        for spot, (name, hide) in zip([(420, 260), (180, 90)], ways.items()):
            with self.subTest(hidden_with=name):
                self.place(*spot)
                time.sleep(0.4)  # past the shortcut's quiet period
                hide()
                self.wait_until(lambda: not self.visible(), "the window was not hidden")
                time.sleep(0.4)
                self.shortcut()
                self.wait_until(self.visible, "the window did not come back")
                self.assertEqual(self.geometry()[:2], spot)


class MinimumSize(NormalModeTest):
    def test_cannot_be_made_smaller_than_the_layout_holds(self):
        self.display.run("xdotool", "windowsize", self.window, "100", "80")
        self.wait_until(lambda: self.geometry()[2:] != (1000, 700), "the window was not resized")
        time.sleep(0.5)
        _, _, width, height = self.geometry()
        self.assertEqual((width, height), (480, 360))


class FailedShortcut(NormalModeTest):
    own_keys = True  # openbox's own Alt+Space takes the default shortcut

    def error_share_below_the_shortcut_box(self):
        """The share of the status line's place (below the shortcut box, right
        end of the first settings card) drawn in the error look's red."""
        x, y, _, _ = self.geometry()
        width, _, pixels = desktop.screen_pixels(self.display)
        spots = [(x + dx, y + dy) for dx in range(735, 900, 3) for dy in range(445, 500, 3)]
        red = 0
        for px, py in spots:
            r, g, b = pixels[3 * (py * width + px):3 * (py * width + px) + 3]
            red += r > 180 and r - g > 25 and r - b > 25
        return red / len(spots)

    def test_settings_says_the_shortcut_did_not_register(self):
        self.wait_until(lambda: "注册默认快捷键失败" in self.lines(), "the default shortcut did not fail")
        share = 0.0
        deadline = time.time() + desktop.WAIT
        while time.time() < deadline and share < 0.5:
            self.click_in_window(24, 624)  # the icon bar's settings link (the page may still be starting)
            time.sleep(1)
            share = self.error_share_below_the_shortcut_box()
        self.assertGreater(share, 0.5, "no error status under the shortcut box")
        # It stays: it is no passing message.
        time.sleep(6)
        self.assertGreater(self.error_share_below_the_shortcut_box(), 0.5, "the error status went away")


# Another program's window, which takes the focus and covers ours.
OTHER_WINDOW_SCRIPT = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
w = Gtk.Window(title="另一个程序")
w.set_default_size(1200, 760)
w.connect("destroy", Gtk.main_quit)
w.show_all()
w.present()
Gtk.main()
"""


class SecondStart(NormalModeTest):
    """The program started again while it runs, in the same session (display
    and session bus: this test process's own), as a menu entry or auto-start
    would: the running program shows its window, and the new start ends."""

    start_in_set_up = False
    tray = True  # the shortcut hides the window to the tray, rather than minimising it

    def start_again(self):
        """The second start, with the first's environment; its exit code and
        everything it printed."""
        env = dict(os.environ, DISPLAY=self.display.name, HOME=self.home, XDG_CONFIG_HOME=self.config)
        done = subprocess.run([desktop.PROGRAM], env=env, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr

    def active_window(self):
        return self.display.run("xdotool", "getactivewindow").stdout.strip()

    def put_behind_another_window(self):
        other = subprocess.Popen(["/usr/bin/python3", "-c", OTHER_WINDOW_SCRIPT], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL,
                                 env=dict(os.environ, DISPLAY=self.display.name, HOME=self.display.dir,
                                          XDG_CONFIG_HOME=self.display.dir))
        self.addCleanup(desktop.stop_processes, [other])
        found = self.wait_until(lambda: self.display.search("--onlyvisible", "--name", "^另一个程序$"),
                                "the other window did not appear")
        self.wait_until(lambda: self.active_window() == found[0], "the other window did not take the focus")

    def hide_with_the_shortcut(self):
        self.wait_until(lambda: "成功注册默认快捷键 Alt+Space" in self.lines(), "Alt+Space was not registered")
        time.sleep(0.4)  # past the shortcut's quiet period
        self.shortcut()
        self.wait_until(lambda: not self.visible(), "the window was not hidden")

    def minimise(self):
        self.display.run("xdotool", "windowminimize", self.window)
        self.wait_until(lambda: not self.visible(), "the window was not minimised")

    def test_shows_the_running_programs_window_and_ends(self):
        self.start()
        for name, put_away in [("behind another window", self.put_behind_another_window),
                               ("hidden", self.hide_with_the_shortcut), ("minimised", self.minimise)]:
            with self.subTest(name):
                put_away()
                code, said = self.start_again()
                self.assertEqual(code, 0, said)
                # It built nothing of its own: no window, tray or page.
                self.assertNotIn("显示主窗口", said)
                self.wait_until(lambda: self.visible() and self.active_window() == self.window,
                                "the running program's window was not shown and focused")
        self.assertEqual(self.lines().count("显示主窗口"), 1)

    def test_without_a_session_bus_both_start(self):
        # No bus: neither DBUS_SESSION_BUS_ADDRESS nor a bus in the runtime folder.
        runtime = tempfile.mkdtemp(prefix="quillfen-runtime-")
        self.addCleanup(shutil.rmtree, runtime, True)
        for _ in range(2):
            self.start({"DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": runtime})
        self.wait_until(lambda: len(self.display.search("--onlyvisible", "--name", "^砚禾工具箱$")) == 2,
                        "the two starts did not show two windows")


class StartWarnings(NormalModeTest):
    """No GTK warnings at start, where an X11 tray (the one place they came
    from: the tray icon docking as it was made) takes the icon."""

    tray = True
    start_in_set_up = False
    # The seconds after start by which the warnings came, if they did.
    MARK = 6

    def tray_icon_shown(self):
        """Our one small visible window: the icon, embedded in the tray."""
        for wid in self.display.search("--onlyvisible", "--class", desktop.WINDOW_CLASS):
            info = self.display.run("xwininfo", "-id", wid).stdout
            size = [int(v) for v in re.findall(r"(?:Width|Height):\s+(\d+)", info)]
            if len(size) == 2 and max(size) <= 64:
                return True
        return False

    def test_no_gdk_critical_at_start(self):
        for attempt in range(5):
            with self.subTest(start=attempt):
                started = time.monotonic()
                self.start()
                self.wait_until(self.tray_icon_shown, "the tray did not show the icon")
                self.wait_until(lambda: "成功注册默认快捷键 Alt+Space" in self.lines(), "Alt+Space was not registered")
                # A press handled after the mark: every event the program had
                # by then, the tray's included, has been handled.
                time.sleep(max(0.0, started + self.MARK - time.monotonic()))
                self.shortcut()
                self.wait_until(lambda: not self.visible(), "the window was not hidden")
                self.stop()
                # Our own process's: WebKit's web and network processes write
                # to the same stream, and what they report is WebKit's.
                ours = [l for l in self.lines().splitlines()
                        if "-CRITICAL **" in l and not l.startswith(("(WebKitWebProcess:", "(WebKitNetworkProcess:"))]
                self.assertEqual(ours, [])


LIGHT, DARK = (0xf9, 0xf9, 0xf9), (0x20, 0x20, 0x20)  # the page's background in each scheme


class ColourScheme(NormalModeTest):
    """The page in the desktop's colour scheme, as GTK draws the program's own
    widgets, at start and when the desktop changes it."""

    start_in_set_up = False

    def page_background(self):
        """The page's background below the home view's cards, as the screen
        shows it: LIGHT, DARK, or the colour found there."""
        x, y, _, _ = self.geometry()
        width, _, pixels = desktop.screen_pixels(self.display)
        seen = set()
        for px in range(x + 600, x + 900, 20):
            for py in range(y + 560, y + 680, 20):
                seen.add(tuple(pixels[3 * (py * width + px):3 * (py * width + px) + 3]))
        for name, colour in (("light", LIGHT), ("dark", DARK)):
            if all(max(abs(a - b) for a, b in zip(c, colour)) <= 8 for c in seen):
                return name
        return seen

    def scheme_once_drawn(self):
        return self.wait_until(lambda: self.page_background() in ("light", "dark") and self.page_background(),
                               "the page's background is neither light nor dark: %s" % (self.page_background(),))

    def test_follows_the_desktop_at_start(self):
        cases = [
            # (case, environment, GTK settings file, xsettings theme, scheme)
            ("GTK_THEME with the dark variant", {"GTK_THEME": "Adwaita:dark"}, None, None, "dark"),
            ("dark preference in settings.ini", {}, {"gtk-application-prefer-dark-theme": 1}, None, "dark"),
            ("xsettings theme Adwaita-dark", {}, None, "Adwaita-dark", "dark"),
            ("none of them", {}, None, None, "light"),
        ]
        for name, env, gtk_settings, xsettings_theme, scheme in cases:
            with self.subTest(name):
                if xsettings_theme:
                    self.display.start_xsettings(xsettings_theme)
                try:
                    self.start(dict({"GTK_THEME": None}, **env), gtk_settings)
                    self.assertEqual(self.scheme_once_drawn(), scheme)
                finally:
                    self.stop()
                    if xsettings_theme:
                        self.display.stop_xsettings()

    def test_follows_a_change_while_it_runs(self):
        self.display.start_xsettings("Adwaita")
        self.start({"GTK_THEME": None})
        self.assertEqual(self.scheme_once_drawn(), "light")
        for theme, scheme in (("Adwaita-dark", "dark"), ("Adwaita", "light")):
            self.display.change_xsettings_theme(theme)
            self.wait_until(lambda: self.page_background() == scheme,
                            "the page did not turn %s with the theme %s" % (scheme, theme))


if __name__ == "__main__":
    unittest.main()
