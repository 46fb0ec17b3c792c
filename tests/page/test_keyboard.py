"""The page from the keyboard, where only the DOM can tell: which element
has the focus, what Tab can reach while the panel is closed, where the
support dialog keeps and gives back the focus, that a proxy emptied and
left is saved, and the names the save dialogs suggest."""
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from page_support import PageTest, desktop

# What has the focus: its class and text, and where it sits.
FOCUSED = """
const e = document.activeElement;
if (!e || e === document.body) return null;
return {cls: e.className, text: e.textContent.trim(),
        inPanel: !!e.closest('.text-sidebar'), inDialog: !!e.closest('.support-dialog'),
        outline: getComputedStyle(e).outlineStyle};
"""


class KeyboardTest(PageTest):
    def setUp(self):
        self.js("document.activeElement && document.activeElement.blur && document.activeElement.blur()")
        self.session.go("/")
        self.wait_js("return location.pathname === '/' && !!document.querySelector('.category-card')")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait_js(self, script, timeout=desktop.WAIT):
        deadline = time.time() + timeout
        while True:
            value = self.js(script)
            if value or time.time() > deadline:
                return value
            time.sleep(0.05)

    def press(self, key, shift=False):
        chain = ActionChains(self.driver)
        if shift:
            chain.key_down(Keys.SHIFT).send_keys(key).key_up(Keys.SHIFT)
        else:
            chain.send_keys(key)
        chain.perform()

    def tab_stops(self, count):
        """What has the focus after each of `count` presses of Tab."""
        stops = []
        for _ in range(count):
            self.press(Keys.TAB)
            stops.append(self.js(FOCUSED))
        return stops

    def test_tab_reaches_every_card_and_skips_the_closed_panel(self):
        for path, css, count in (("/", ".category-card", 4), ("/file-tools", ".tool-card", 6)):
            with self.subTest(path=path):
                self.js("document.activeElement && document.activeElement.blur()")
                self.session.go(path)
                self.wait_js("return document.querySelectorAll('%s').length === %d" % (css, count))
                stops = [s for s in self.tab_stops(12 + count + 2) if s]
                self.assertEqual([s for s in stops if s["inPanel"]], [], "Tab reached the closed panel's links")
                cards = [s for s in stops if css[1:] in s["cls"].split()]
                self.assertEqual(len(cards), count, stops)
                self.assertTrue(all(c["outline"] != "none" for c in cards), cards)

    def test_enter_and_space_open_a_card(self):
        for key, path, css, title, target in (
                (Keys.ENTER, "/", ".category-card", "文件工具", "/file-tools"),
                (Keys.SPACE, "/", ".category-card", "系统工具", "/system-tools"),
                (Keys.SPACE, "/file-tools", ".tool-card", "文件压缩/解压", "/file-tools/file-compressor"),
                (Keys.ENTER, "/file-tools", ".tool-card", "文件分析", "/file-tools/file-analyzer")):
            with self.subTest(key=key, title=title):
                self.session.go(path)
                self.wait_js("return !!document.querySelector('%s')" % css)
                for _ in range(30):
                    self.press(Keys.TAB)
                    focused = self.js(FOCUSED)
                    if focused and title in focused["text"] and css[1:] in focused["cls"]:
                        break
                else:
                    self.fail("Tab never reached the card " + title)
                self.press(key)
                self.assertEqual(self.wait_js("return location.pathname === %r && location.pathname" % target), target)

    def open_support_dialog(self):
        self.js("document.querySelector('.support-button').focus()")
        self.press(Keys.ENTER)
        self.assertTrue(self.wait_js("return !!document.querySelector('.support-dialog')"))
        self.assertTrue(self.wait_js("return !!document.activeElement.closest('.support-dialog')"),
                        "the dialog did not take the focus")

    def test_support_dialog_keeps_the_focus_and_esc_closes_it(self):
        self.open_support_dialog()
        for backwards in (False, True):
            for _ in range(5):
                self.press(Keys.TAB, shift=backwards)
                stop = self.js(FOCUSED)
                self.assertTrue(stop and stop["inDialog"], stop)
        # A sidebar link given the focus behind the overlay takes no Enter.
        self.js("document.querySelector('.icon-sidebar a[href=\"/settings\"]').focus()")
        self.press(Keys.ENTER)
        time.sleep(0.3)
        self.assertEqual(self.js("return location.pathname"), "/")
        self.press(Keys.ESCAPE)
        self.assertTrue(self.wait_js("return !document.querySelector('.support-dialog')"), "Esc left it open")
        self.assertIn("support-button", self.js(FOCUSED)["cls"])
        # The close button closes it by Enter as well, and the focus comes back.
        self.open_support_dialog()
        self.press(Keys.ENTER)
        self.assertTrue(self.wait_js("return !document.querySelector('.support-dialog')"))
        self.assertIn("support-button", self.js(FOCUSED)["cls"])

    def test_emptied_proxy_is_saved_when_the_box_is_left(self):
        settings = {"auto_launch": False, "check_update_on_start": False, "global_shortcut": "Ctrl+Shift+F9",
                    "close_action": "minimize", "proxy": "http://127.0.0.1:9"}
        self.assertEqual(self.session.invoke("save_app_settings", {"settings": settings})[0], "ok")
        self.session.go("/settings")
        self.wait_js("return document.querySelector('.proxy-box')?.value === 'http://127.0.0.1:9'")
        box = self.find(".proxy-box")
        box.click()
        box.send_keys(Keys.CONTROL + "a", Keys.BACKSPACE)
        self.press(Keys.TAB)
        deadline = time.time() + desktop.WAIT
        while True:
            proxy = self.session.invoke("get_app_settings")[1]["proxy"]
            if proxy == "" or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(proxy, "")

    def test_save_dialogs_suggest_a_name_beside_the_inputs(self):
        for path, pick_tab, picked, action, suggested in (
                ("/file-tools/file-compressor", None, ["/data/in/report.txt", "/data/other.txt"], "开始压缩",
                 "/data/in/report.txt.zip"),
                ("/file-tools/file-splitter", "合并文件", ["/data/parts/video.mp4_002.part",
                                                        "/data/parts/video.mp4_001.part"], "开始合并",
                 "/data/parts/video.mp4")):
            with self.subTest(path=path):
                self.session.go(path)
                if pick_tab:
                    self.button(pick_tab).click()
                self.session.answer_dialogs(picked, None)
                self.button("选择文件片段" if pick_tab else "选择文件").click()
                self.button(action).click()
                self.assertTrue(self.wait_js("return window.__dialogCalls.length >= 2"))
                save = self.session.dialog_calls()[-1]
                self.assertEqual(save["cmd"], "plugin:dialog|save")
                self.assertEqual(save["args"]["options"].get("defaultPath"), suggested)
                self.js("window.__dialogCalls.length = 0")


if __name__ == "__main__":
    unittest.main()
