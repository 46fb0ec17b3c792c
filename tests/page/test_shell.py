"""The page's shell in the real 1000 x 700 window: start state, the panel
toggle and the content shift, the grids' column counts, the current-route
mark, navigation by cards, the donation dialog, and the title bar's window
buttons and drag region acting on the real X window."""
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains

from page_support import By, PageTest, desktop

ACCENT = "rgb(0, 120, 215)"

ROWS_SCRIPT = """
const cards = [...document.querySelectorAll(arguments[0])];
const rows = new Map();
// offsetTop ignores the hover lift, so a pointer resting on a card cannot
// split a row.
for (const c of cards) rows.set(c.offsetTop, (rows.get(c.offsetTop) || 0) + 1);
return [...rows.keys()].sort((a, b) => a - b).map((k) => rows.get(k));
"""

MARKED_SCRIPT = """
return [...document.querySelectorAll('.icon-sidebar .nav-item.current, .text-sidebar .text-link.current')]
  .map((e) => [e.closest('.icon-sidebar') ? 'icon' : 'text', e.getAttribute('aria-label') || e.textContent.trim(),
               getComputedStyle(e.querySelector('svg') || e).color]);
"""

class ShellSteps:
    """Steps of the shell's tests on the real window, for a PageTest."""

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def settle(self, script, expected, *args, timeout=desktop.WAIT):
        """The value of a script once it equals `expected` (transitions run
        over .3 s), else its last value, for the assertion to show."""
        deadline = time.time() + timeout
        value = self.js(script, *args)
        while value != expected and time.time() < deadline:
            time.sleep(0.05)
            value = self.js(script, *args)
        return value

    def click(self, css):
        self.driver.find_element(By.CSS_SELECTOR, css).click()

    def set_panel(self, open_):
        if self.js("return document.querySelector('.text-sidebar').classList.contains('open')") != open_:
            self.click(".icon-sidebar .toggle")
        self.settle("return document.querySelector('.content').getBoundingClientRect().left",
                    48 + (112 if open_ else 0))

    def window_id(self):
        ids = self.display.search("--name", "^砚禾工具箱$")
        self.assertEqual(len(ids), 1)
        return ids[0]

    def window_origin(self):
        """The window's top-left corner on the screen."""
        out = self.display.run("xdotool", "getwindowgeometry", "--shell", self.window_id()).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"])

    def screen_point(self, css, where="centre"):
        """Screen coordinates of a point in an element: its centre, or 100px
        right of its right edge (free bar space beside a text)."""
        r = self.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                    "return [r.left, r.top, r.width, r.height];", css)
        x0, y0 = self.window_origin()
        x = r[0] + r[2] / 2 if where == "centre" else r[0] + r[2] + 100
        return int(x0 + x), int(y0 + r[1] + r[3] / 2)

    def watch_window_calls(self):
        """Records the window operations the page asks for (once the backend
        carried them out) and counts the presses the page has seen, so a
        press can be told from a started move."""
        self.js("""
          if (!window.__windowCalls) {
            window.__windowCalls = [];
            window.__presses = 0;
            // Capturing on the window runs before any handler of the page.
            window.addEventListener('mousedown', () => { window.__presses += 1; }, true);
            const real = window.__bridge.invoke.bind(window.__bridge);
            window.__bridge.invoke = (cmd, args) => {
              const p = real(cmd, args);
              if (String(cmd).startsWith('plugin:window|')) p.then(() => window.__windowCalls.push(cmd));
              return p;
            };
          }
          window.__windowCalls.length = 0;""")

    def window_calls(self):
        return self.js("return window.__windowCalls.slice()")

    def press_and_move(self, x, y, dx, dy, started):
        d = self.display
        presses = self.js("return window.__presses")
        d.run("xdotool", "mousemove", str(x), str(y))
        d.run("xdotool", "mousedown", "1")
        # The page asks the backend to start the move; the pointer moves on
        # once that call was carried out (or, for a press that starts no move,
        # once the page has handled the press and so could have asked).
        if started:
            self.settle("return window.__windowCalls.length", 1)
        else:
            self.settle("return window.__presses", presses + 1)
        for i in range(1, 6):
            d.run("xdotool", "mousemove", str(x + dx * i // 5), str(y + dy * i // 5))
            time.sleep(0.05)
        d.run("xdotool", "mouseup", "1")

    def wait_moved_from(self, origin):
        deadline = time.time() + desktop.WAIT
        while time.time() < deadline and self.window_origin() == origin:
            time.sleep(0.1)
        return self.window_origin()

    def restore_window(self):
        """Leaves the window shown, focused and at its normal size."""
        s = self.session
        for query, undo in (("is_maximized", "unmaximize"), ("is_minimized", "unminimize")):
            if s.invoke("plugin:window|" + query)[1]:
                s.invoke("plugin:window|" + undo)
                deadline = time.time() + desktop.WAIT
                while time.time() < deadline and s.invoke("plugin:window|" + query)[1]:
                    time.sleep(0.1)
        s.invoke("plugin:window|set_focus")


class Shell(ShellSteps, PageTest):
    def setUp(self):
        # Every test starts from a fresh load of the home page in a window at
        # its normal size, with the pointer off the page (no hover state).
        self.restore_window()
        self.display.run("xdotool", "mousemove", "0", "0")
        self.driver.get(desktop.ORIGIN)
        self.session.wait_text("欢迎使用砚禾工具箱")
        self.assertEqual(self.settle("return [innerWidth, innerHeight]", [1000, 700]), [1000, 700])

    def test_1_fresh_load_shows_home_with_the_panel_closed(self):
        self.session.wait_text("欢迎使用砚禾工具箱")
        self.assertEqual(self.js("return location.pathname"), "/")
        self.assertEqual(self.js("return [innerWidth, innerHeight]"), [1000, 700])
        panel = self.js("const p = document.querySelector('.text-sidebar');"
                        "return [p.classList.contains('open'), p.getBoundingClientRect().width,"
                        "        getComputedStyle(p).pointerEvents]")
        self.assertEqual(panel, [False, 0, "none"])
        self.assertFalse(self.js("return document.querySelector('.toggle').classList.contains('active')"))
        self.assertEqual(self.js("return document.querySelector('.content').getBoundingClientRect().left"), 48)
        self.assertIsNone(self.js("return document.querySelector('.support-overlay')"))
        self.assertEqual(self.js("return [...document.querySelectorAll('.icon-sidebar .tooltip')]"
                                 ".map((t) => t.textContent)"),
                         ["首页", "文件工具", "图像工具", "文本工具", "系统工具", "其它工具", "设置", "关于"])
        # A tooltip stays hidden until the pointer rests on its link.
        opacity = "return getComputedStyle(document.querySelectorAll('.icon-sidebar .tooltip')[1]).opacity"
        self.assertEqual(self.js(opacity), "0")
        link = self.driver.find_elements(By.CSS_SELECTOR, ".icon-sidebar .nav-item")[2]
        ActionChains(self.driver).move_to_element(link).perform()
        self.assertEqual(self.settle(opacity, "1"), "1")
        self.session.screenshot("home-light")

    def test_2_toggle_opens_the_panel_and_shifts_the_content(self):
        self.click(".icon-sidebar .toggle")
        geometry = ("const p = document.querySelector('.text-sidebar').getBoundingClientRect();"
                    "const c = document.querySelector('.content').getBoundingClientRect();"
                    "return [Math.round(p.left), Math.round(p.width), Math.round(c.left)]")
        self.assertEqual(self.settle(geometry, [48, 112, 160]), [48, 112, 160])
        self.assertTrue(self.js("return document.querySelector('.toggle').classList.contains('active')"))
        self.assertEqual(self.js("return document.querySelectorAll('.tooltip').length"), 0)
        self.assertEqual(self.js("return [...document.querySelectorAll('.text-sidebar .text-link')]"
                                 ".map((a) => a.textContent.trim())"),
                         ["首页", "文件工具", "图像工具", "文本工具", "系统工具", "其它工具", "设置", "关于"])
        # The panel's own links work while it is open and the content beside
        # it is not covered.
        self.driver.find_element(By.LINK_TEXT, "文件工具").click()
        self.assertEqual(self.settle("return location.pathname", "/file-tools"), "/file-tools")
        self.session.wait_text("文件分析")
        self.session.screenshot("file-tools-panel-open")
        self.click(".icon-sidebar .toggle")
        # Closed, the panel is also shifted 20px left, behind the icon bar.
        self.assertEqual(self.settle(geometry, [28, 0, 48]), [28, 0, 48])
        self.assertFalse(self.js("return document.querySelector('.toggle').classList.contains('active')"))

    def test_3_grids_fill_the_window_with_their_columns(self):
        cases = [  # (path, cards, panel open, cards per row)
            ("/", ".category-card", False, [3, 1]),
            ("/file-tools", ".tools-grid .tool-card", False, [2, 2, 2]),
            ("/", ".category-card", True, [2, 2]),
            ("/file-tools", ".tools-grid .tool-card", True, [1, 1, 1, 1, 1, 1]),
        ]
        for path, cards, open_, rows in cases:
            with self.subTest(path=path, panel_open=open_):
                self.session.go(path)
                self.set_panel(open_)
                self.assertEqual(self.settle(ROWS_SCRIPT, rows, cards), rows)
        self.set_panel(False)

    def test_4_navigation_marks_only_the_current_route(self):
        cases = [  # (path, label marked in the icon bar and the text panel)
            ("/", "首页"),
            ("/file-tools", "文件工具"),
            ("/file-tools/batch-renamer", None),
            ("/image-tools", "图像工具"),
            ("/wallpaper", "其它工具"),
            ("/settings", "设置"),
            ("/about", "关于"),
        ]
        for path, label in cases:
            with self.subTest(path=path):
                self.session.go(path)
                want = [] if label is None else [["icon", label, ACCENT], ["text", label, ACCENT]]
                self.assertEqual(self.settle(MARKED_SCRIPT, want), want)
        # A location of no route keeps the shell and leaves the content empty.
        self.session.go("/no-such-view")
        self.assertEqual(self.settle("return document.querySelector('.content').children.length", 0), 0)
        self.assertEqual(self.js(MARKED_SCRIPT), [])
        self.assertTrue(self.js("return document.querySelector('.title-bar') !== null"))

    def test_5_cards_navigate_without_reload_adding_one_history_entry(self):
        self.session.go("/")
        self.js("window.__notReloaded = true")
        for card_text, path in [("系统工具", "/system-tools"), ("文件工具", "/file-tools"),
                                ("文件分析", "/file-tools/file-analyzer")]:
            if path == "/file-tools":
                self.session.go("/")
            with self.subTest(card=card_text):
                before = self.js("return history.length")
                card = self.driver.find_element(
                    By.XPATH, "//*[contains(@class,'category-card') or contains(@class,'tool-card')]"
                              "[.//h3[text()='%s']]" % card_text)
                card.click()
                self.assertEqual(self.settle("return location.pathname", path), path)
                self.assertEqual(self.js("return history.length"), before + 1)
                self.assertTrue(self.js("return window.__notReloaded === true"))
        self.assertIn("文件分析", self.session.text())

    def test_6_donation_dialog_closes_on_the_overlay_and_the_close_button_only(self):
        self.session.go("/")
        is_open = "return document.querySelector('.support-overlay') !== null"
        self.driver.find_element(By.XPATH, "//button[.//span[text()='支持作者']]").click()
        self.assertTrue(self.settle(is_open, True))
        body = self.driver.find_element(By.CSS_SELECTOR, ".support-dialog").text
        for line in ["支持作者", "感谢您使用砚禾工具箱！", "微信支付", "支付宝", "您的每一份支持都是作者持续更新的动力！",
                     "为了能更好地维护软件并开发新的功能，如果您觉得这款工具对您有所帮助，欢迎您通过以下方式支持作者："]:
            self.assertIn(line, body)
        self.assertEqual(self.js("return getComputedStyle(document.querySelector('.support-overlay')).zIndex"),
                         "1000")
        self.session.screenshot("support-dialog-light")
        # A click inside the box changes nothing.
        self.driver.find_element(By.CSS_SELECTOR, ".support-dialog .thanks").click()
        self.driver.find_element(By.CSS_SELECTOR, ".support-dialog .payment-codes").click()
        self.assertTrue(self.js(is_open))
        self.click(".support-dialog .dialog-close")
        self.assertFalse(self.settle(is_open, False))
        # Reopened, a click on the dimmed overlay beside the box closes it.
        self.driver.find_element(By.XPATH, "//button[.//span[text()='支持作者']]").click()
        self.assertTrue(self.settle(is_open, True))
        overlay = self.driver.find_element(By.CSS_SELECTOR, ".support-overlay")
        size = overlay.size
        ActionChains(self.driver).move_to_element_with_offset(
            overlay, -size["width"] // 2 + 30, -size["height"] // 2 + 30).click().perform()
        self.assertFalse(self.settle(is_open, False))

    def test_7_placeholder_shows_only_its_notice(self):
        self.session.go("/image-tools")
        self.session.wait_text("图像处理相关功能正在积极开发中，敬请期待！")
        self.assertIn("功能正在开发中", self.session.text())
        # The planned tools are in the view but never shown.
        self.assertEqual(self.js("return document.querySelectorAll('.planned-grid .tool-item').length"), 6)
        self.assertEqual(self.js("return getComputedStyle(document.querySelector('.planned-grid')).display"), "none")
        self.assertEqual(self.js("return [...document.querySelectorAll('.content button, .content input')]"
                                 ".filter((b) => b.offsetParent !== null).length"), 0)
        self.session.screenshot("image-tools-light")
        self.session.go("/file-tools")
        self.session.wait_text("文件分割/合并")
        self.session.screenshot("file-tools-light")

    def test_8_minimise_button_minimises_the_real_window(self):
        win = self.window_id()
        self.assertNotIn("_NET_WM_STATE_HIDDEN", self.display.run("xprop", "-id", win, "_NET_WM_STATE").stdout)
        self.click(".title-bar .control-button.minimize")
        deadline = time.time() + desktop.WAIT
        while time.time() < deadline:
            if "_NET_WM_STATE_HIDDEN" in self.display.run("xprop", "-id", win, "_NET_WM_STATE").stdout:
                break
            time.sleep(0.1)
        self.assertIn("_NET_WM_STATE_HIDDEN", self.display.run("xprop", "-id", win, "_NET_WM_STATE").stdout)
        self.session.wait_for("return true")  # the page still answers
        self.assertEqual(self.session.invoke("plugin:window|is_minimized"), ["ok", True])
        self.assertEqual(self.session.invoke("plugin:window|unminimize"), ["ok", None])
        self.assertEqual(self.session.invoke("plugin:window|set_focus"), ["ok", None])
        deadline = time.time() + desktop.WAIT
        while time.time() < deadline and self.session.invoke("plugin:window|is_minimized")[1]:
            time.sleep(0.1)
        self.assertEqual(self.session.invoke("plugin:window|is_minimized"), ["ok", False])

    def test_9_title_bar_free_area_moves_the_window_and_the_title_text_does_not(self):
        self.session.go("/")
        self.watch_window_calls()
        start = self.window_origin()
        for css in (".title-text", ".title-icon img"):
            with self.subTest(pressed=css):
                x, y = self.screen_point(css)
                self.press_and_move(x, y, 60, 40, started=False)
                self.assertEqual(self.window_calls(), [])
                self.assertEqual(self.window_origin(), start)

        x, y = self.screen_point(".title-text", where="beside")
        self.press_and_move(x, y, 60, 40, started=True)
        self.assertEqual(self.window_calls(), ["plugin:window|start_dragging"])
        moved = self.wait_moved_from(start)
        self.assertEqual((moved[0] - start[0], moved[1] - start[1]), (60, 40))

        # A quick click there is no drag: the window stays put when the
        # pointer moves on afterwards.
        x, y = self.screen_point(".title-text", where="beside")
        self.display.run("xdotool", "mousemove", str(x), str(y), "click", "1")
        self.assertEqual(self.settle("return window.__windowCalls", ["plugin:window|start_dragging"] * 2),
                         ["plugin:window|start_dragging"] * 2)
        for i in range(1, 6):
            self.display.run("xdotool", "mousemove", str(x + 10 * i), str(y + 8 * i))
            time.sleep(0.05)
        self.assertEqual(self.window_origin(), moved)
        self.session.wait_out_double_click()

        # A double press there maximises the window, a second one restores it.
        maximised = "return [window.__windowCalls.filter((c) => c.endsWith('toggle_maximize')).length, innerWidth]"
        x, y = self.screen_point(".title-text", where="beside")
        self.display.run("xdotool", "mousemove", str(x), str(y), "click", "--repeat", "2", "--delay", "80", "1")
        self.assertEqual(self.settle(maximised, [1, 1280]), [1, 1280])
        self.assertEqual(self.session.invoke("plugin:window|is_maximized"), ["ok", True])
        # Past the double-click time, so the next two presses count afresh
        # instead of as a third and fourth.
        self.session.wait_out_double_click()
        x, y = self.screen_point(".title-text", where="beside")
        self.display.run("xdotool", "mousemove", str(x), str(y), "click", "--repeat", "2", "--delay", "80", "1")
        self.assertEqual(self.settle(maximised, [2, 1000]), [2, 1000])
        self.assertEqual(self.session.invoke("plugin:window|is_maximized"), ["ok", False])


class ClickAfterDrag(ShellSteps, PageTest):
    """A display whose double-click time is long, so a click right after a
    drag surely comes within it of the drag's own press."""

    gtk_settings = {"gtk-double-click-time": 4000}

    def test_a_click_right_after_a_drag_is_a_first_press(self):
        self.session.wait_text("欢迎使用砚禾工具箱")
        self.assertEqual(self.session.double_click_seconds(), 4)
        self.watch_window_calls()
        start = self.window_origin()
        x, y = self.screen_point(".title-text", where="beside")
        self.press_and_move(x, y, 60, 40, started=True)
        moved = self.wait_moved_from(start)
        self.assertEqual((moved[0] - start[0], moved[1] - start[1]), (60, 40))
        # The pointer rests on the point of the window it pressed, but the
        # window moved: this press starts a new count instead of maximising.
        self.display.run("xdotool", "click", "1")
        drags = ["plugin:window|start_dragging"] * 2
        self.assertEqual(self.settle("return window.__windowCalls", drags), drags)
        self.assertEqual(self.js("return innerWidth"), 1000)
        self.assertEqual(self.window_origin(), moved)
        # Without a move between them two presses still make a double press.
        self.display.run("xdotool", "click", "1")
        self.assertEqual(self.settle("return window.__windowCalls", drags + ["plugin:window|internal_toggle_maximize"]),
                         drags + ["plugin:window|internal_toggle_maximize"])
        self.assertEqual(self.settle("return innerWidth", 1280), 1280)
        self.assertEqual(self.session.invoke("plugin:window|is_maximized"), ["ok", True])


class HoverAfterHiding(ShellSteps, PageTest):
    """The window's buttons hide it from under the pointer: the close button to
    the tray (the display has one), the minimise button to the task bar."""

    tray = True

    PLATE = "return getComputedStyle(document.querySelector(arguments[0]), '::before').backgroundColor"

    def move_pointer(self, x, y):
        self.display.run("xdotool", "mousemove", str(x), str(y))

    def wait_window(self, query, value):
        deadline = time.time() + desktop.WAIT
        while time.time() < deadline and self.session.invoke("plugin:window|" + query)[1] != value:
            time.sleep(0.1)
        self.assertEqual(self.session.invoke("plugin:window|" + query), ["ok", value])

    def test_window_buttons_look_hovered_only_while_the_pointer_is_on_them(self):
        self.session.wait_text("欢迎使用砚禾工具箱")
        cases = [  # (button, its hover plate, the window's state once hidden, the operations that bring it back)
            (".control-button.close", "rgb(232, 17, 35)", ("is_visible", False), ("show", "set_focus")),
            (".control-button.minimize", "rgba(0, 0, 0, 0.08)", ("is_minimized", True), ("unminimize", "set_focus")),
        ]
        for css, plate, (query, hidden), back in cases:
            with self.subTest(button=css):
                x, y = self.screen_point(css)
                self.move_pointer(x, y)
                self.assertEqual(self.settle(self.PLATE, plate, css), plate)
                self.display.run("xdotool", "click", "1")
                self.wait_window(query, hidden)
                # The pointer goes elsewhere while the window is away; the
                # window comes back under it shown and focused.
                self.move_pointer(0, 0)
                for op in back:
                    self.assertEqual(self.session.invoke("plugin:window|" + op), ["ok", None])
                self.wait_window(query, not hidden)
                self.assertTrue(self.session.wait_for("return document.hasFocus() && !document.hidden"))
                # (Waited for: a look that went while the window was away may
                # still be fading out.)
                self.assertEqual(self.settle(self.PLATE, "rgba(0, 0, 0, 0)", css), "rgba(0, 0, 0, 0)")
                # The pointer back on the button shows the plate again.
                self.move_pointer(x, y)
                self.assertEqual(self.settle(self.PLATE, plate, css), plate)
                self.move_pointer(0, 0)
                self.assertEqual(self.settle(self.PLATE, "rgba(0, 0, 0, 0)", css), "rgba(0, 0, 0, 0)")


class DarkScheme(PageTest):
    """The system in dark mode: GTK's dark theme variant is what WebKitGTK
    reports to the page as the dark colour scheme."""

    env = {"GTK_THEME": "Adwaita:dark"}

    def test_dark_column_applies_at_once(self):
        self.session.wait_text("欢迎使用砚禾工具箱")
        self.assertTrue(self.driver.execute_script("return matchMedia('(prefers-color-scheme: dark)').matches"))
        colours = self.driver.execute_script(
            "const s = (q, p) => getComputedStyle(document.querySelector(q))[p];"
            "return [s('body', 'color'), s('.content', 'backgroundColor'), s('.category-card', 'backgroundColor'),"
            "        s('.category-icon', 'backgroundColor'), s('.icon-sidebar', 'backgroundColor')]")
        self.assertEqual(colours, ["rgb(255, 255, 255)", "rgb(32, 32, 32)", "rgb(45, 45, 45)",
                                   "rgba(76, 194, 255, 0.15)", "rgba(45, 45, 45, 0.5)"])
        for path, name, needle in [("/", "home", "一站式解决您的日常工具需求"), ("/file-tools", "file-tools", "文件分析"),
                                   ("/image-tools", "image-tools", "功能正在开发中")]:
            self.session.go(path)
            self.session.wait_text(needle)
            self.session.screenshot(name + "-dark")


if __name__ == "__main__":
    unittest.main()
