"""The real program in a Wayland session (weston's headless back-end, each
session with a private session bus): it starts on XWayland and shows its
window, and where the session has no XWayland it ends at once with one line
and exit code 1. Its global shortcut goes through the desktop portal, here a
stand-in of the portal's documented D-Bus interface (portal_stand_in.py),
and where the session offers no portal the registration fails with the
reason."""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402

NO_XWAYLAND = "无法打开X11显示: 本程序需要X11显示，在Wayland会话中需要XWayland"
NO_PORTAL = ("当前的Wayland会话没有提供全局快捷键门户(org.freedesktop.portal.GlobalShortcuts)，"
             "无法注册全局快捷键")
STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "portal_stand_in.py")
WATCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "status_notifier_watcher.py")
MAIN_WINDOW = "^砚禾工具箱$"
# The update check at start goes nowhere.
QUIET = {"QUILLFEN_API_BASE_URL": "http://127.0.0.1:9"}


def settings(shortcut):
    return json.dumps({"minimize_to_tray": False, "auto_launch": False, "close_action": "minimize",
                       "global_shortcut": shortcut, "proxy": None})


def wait_for_line(program, line):
    """Waits until the program has said `line` on standard output."""
    deadline = time.time() + desktop.WAIT
    while line not in program.output_lines() and time.time() < deadline:
        time.sleep(0.1)
    if line not in program.output_lines():
        raise AssertionError("the program never said %r; it said %r" % (line, program.output_lines()))


class PortalStandIn:
    """portal_stand_in.py on the bus `address` (holding its answers to
    BindShortcuts until told, with `hold`); `messages` holds what it has
    said, `send` gives it a line."""

    def __init__(self, address, hold=False):
        self.process = subprocess.Popen(["/usr/bin/python3", STAND_IN] + (["--hold"] if hold else []),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        self.messages = []
        self._pending = b""
        self.wait(lambda m: m.get("ready"))

    def wait(self, match):
        """The first message (seen before or coming) that `match` accepts."""
        deadline = time.time() + desktop.WAIT
        while True:
            for m in self.messages:
                if match(m):
                    return m
            if time.time() > deadline or self.process.poll() is not None:
                raise AssertionError("the portal stand-in never said that; it said %r" % self.messages)
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                self._pending += chunk
                *lines, self._pending = self._pending.split(b"\n")
                self.messages += [json.loads(line) for line in lines if line.strip()]

    def send(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def close(self):
        desktop.stop_processes([self.process])
        self.process.stdin.close()
        self.process.stdout.close()


class StartInWaylandSession(unittest.TestCase):
    def test_runs_on_xwayland_and_shows_its_window(self):
        weston = desktop.Weston(xwayland=True)
        self.addCleanup(weston.close)
        bus = self.enterContext(desktop.private_session_bus())
        # GDK_BACKEND=wayland cannot give the program an X server: it runs on
        # X11 all the same.
        for name, extra in [("as the session starts it", {}), ("with GDK_BACKEND=wayland", {"GDK_BACKEND": "wayland"})]:
            with self.subTest(name):
                # Returns once the page has loaded and the window is mapped.
                program = desktop.NormalProgram(weston, env=dict(weston.env, DBUS_SESSION_BUS_ADDRESS=bus, **QUIET,
                                                                 **extra))
                try:
                    self.assertTrue(program.windows(MAIN_WINDOW))
                    self.assertIsNone(program.process.poll(), "the program ended:\n" + program.stderr())
                    self.assertNotIn("invalid cast", program.stderr())
                    self.assertIn("显示主窗口", program.output_lines())
                finally:
                    program.close()

    def test_without_xwayland_ends_at_once_with_one_line(self):
        weston = desktop.Weston(xwayland=False)
        self.addCleanup(weston.close)
        home = tempfile.mkdtemp(prefix="quillfen-wayland-home-")
        self.addCleanup(shutil.rmtree, home, True)
        # A display number no X server has.
        unused = next(n for n in range(4000, 5000) if not os.path.exists("/tmp/.X11-unix/X%d" % n)
                      and not os.path.exists("/tmp/.X%d-lock" % n))
        for name, display in [("no DISPLAY", None), ("a DISPLAY without a server", ":%d" % unused)]:
            with self.subTest(name):
                env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), **weston.env)
                env.pop("DISPLAY", None)
                if display:
                    env["DISPLAY"] = display
                done = subprocess.run([desktop.PROGRAM], env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.splitlines(), [NO_XWAYLAND])


class PortalShortcut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.weston = desktop.Weston(xwayland=True)

    @classmethod
    def tearDownClass(cls):
        cls.weston.close()

    def start(self, portal=True, settings_text=None, hold=False):
        """A private session bus, the portal's stand-in on it (unless told
        otherwise; holding its answers with `hold`) and the program in its
        normal mode."""
        bus = self.enterContext(desktop.private_session_bus())
        # The session's panel, which hosts the tray icon: the shortcut hides
        # the window to it (with no tray host it would minimise the window).
        panel = subprocess.Popen(["/usr/bin/python3", WATCHER], stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus))
        self.addCleanup(panel.stdout.close)
        self.addCleanup(desktop.stop_processes, [panel])
        self.assertEqual(json.loads(panel.stdout.readline()), {"ready": True})
        stand_in = None
        if portal:
            stand_in = PortalStandIn(bus, hold)
            self.addCleanup(stand_in.close)
        program = desktop.NormalProgram(self.weston, env=dict(self.weston.env, DBUS_SESSION_BUS_ADDRESS=bus, **QUIET),
                                        settings_text=settings_text)
        self.addCleanup(program.close)
        return stand_in, program

    def test_binds_the_trigger_of_the_setting(self):
        cases = [
            (None, "ALT+space", "成功注册默认快捷键 Alt+Space"),
            (settings("Ctrl+Shift+K"), "CTRL+SHIFT+k", "成功注册用户自定义快捷键: Ctrl+Shift+K"),
        ]
        for text, trigger, line in cases:
            with self.subTest(trigger):
                stand_in, program = self.start(settings_text=text)
                bound = stand_in.wait(lambda m: "bound" in m)["bound"]
                self.assertEqual([(b["preferred_trigger"], b["description"]) for b in bound],
                                 [(trigger, "显示或隐藏主窗口")])
                self.assertIn({"registered": "com.quillfen.toolbox"}, stand_in.messages)
                wait_for_line(program, line)
                self.assertIn(line, program.output_lines())
                self.doCleanups()

    def test_the_window_shows_while_the_portal_has_not_answered(self):
        # A desktop asking its user first: the stand-in holds its answer, and
        # the program has loaded its page and mapped its window meanwhile
        # (start returns only then).
        stand_in, program = self.start(hold=True)
        self.assertIn("显示主窗口", program.output_lines())
        stand_in.wait(lambda m: "bound" in m)
        self.assertNotIn("成功注册默认快捷键 Alt+Space", program.output_lines())
        stand_in.send("answer")
        wait_for_line(program, "成功注册默认快捷键 Alt+Space")
        # And the shortcut it bound works.
        shortcut = stand_in.wait(lambda m: "bound" in m)["bound"][0]["id"]
        stand_in.send("activate " + shortcut)
        stand_in.send("deactivate " + shortcut)
        program.wait_no_window(MAIN_WINDOW)

    def test_activated_and_deactivated_toggle_the_window(self):
        stand_in, program = self.start()
        shortcut = stand_in.wait(lambda m: "bound" in m)["bound"][0]["id"]
        stand_in.send("activate " + shortcut)
        stand_in.send("deactivate " + shortcut)
        program.wait_no_window(MAIN_WINDOW)
        time.sleep(0.4)  # past the shortcut's quiet period
        stand_in.send("activate " + shortcut)
        stand_in.send("deactivate " + shortcut)
        program.wait_window(MAIN_WINDOW)
        self.assertEqual(sum(l.startswith("默认快捷键事件触发: ") for l in program.output_lines()), 2)

    def test_settings_shows_the_registration_under_way_then_its_outcome(self):
        # A desktop asking its user, who declines after Settings has opened.
        bus = self.enterContext(desktop.private_session_bus())
        stand_in = PortalStandIn(bus, hold=True)
        self.addCleanup(stand_in.close)
        session = desktop.Session(self.weston, env=dict(self.weston.env, DBUS_SESSION_BUS_ADDRESS=bus, **QUIET))
        self.addCleanup(session.close)
        stand_in.wait(lambda m: "bound" in m)
        self.assertEqual(session.invoke("get_app_settings")[1].get("shortcut_pending"), True)
        session.driver.execute_script("window.history.pushState({}, '', '/settings');"
                                      "window.dispatchEvent(new PopStateEvent('popstate'));")
        shown = "return (document.querySelector('.shortcut-status') || {textContent: ''}).textContent.trim() === %s"
        session.wait_for(shown % json.dumps("正在注册快捷键..."))
        stand_in.send("decline")
        refusal = "注册默认快捷键失败: 用户在桌面的对话框中拒绝了该快捷键"
        session.wait_for(shown % json.dumps(refusal))
        status, record = session.invoke("get_app_settings")
        self.assertEqual((status, record.get("shortcut_pending"), record.get("shortcut_error")), ("ok", None, refusal))

    def test_without_a_portal_the_registration_fails_with_the_reason(self):
        _, program = self.start(portal=False)
        wait_for_line(program, "注册默认快捷键失败: " + NO_PORTAL)
        self.assertIn("注册默认快捷键失败: " + NO_PORTAL, program.output_lines())
        program.close()
        bus = self.enterContext(desktop.private_session_bus())
        session = desktop.Session(self.weston, env=dict(self.weston.env, DBUS_SESSION_BUS_ADDRESS=bus, **QUIET))
        self.addCleanup(session.close)
        self.assertEqual(session.invoke("register_global_shortcut", {"shortcut": "Ctrl+Shift+K"}),
                         ["error", "注册全局快捷键失败: " + NO_PORTAL])
        status, record = session.invoke("get_app_settings")
        self.assertEqual((status, record.get("shortcut_error")), ("ok", "注册全局快捷键失败: " + NO_PORTAL))


if __name__ == "__main__":
    desktop.main_classes_side_by_side()
