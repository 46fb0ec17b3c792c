"""The Settings view in the real window against the real backend: it shows the
saved values, a shortcut captured in its box is registered with the X server
and saved, the proxy test goes through a real HTTP proxy (tinyproxy), and the
close action "直接退出" makes the title bar's close button end the program
with exit code 0."""
import json
import os
import shutil
import tempfile
import time
import unittest

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from page_support import ApiServerPageTest, By, desktop
from servers.api_server import Reply, Tinyproxy

RELEASES_PATH = "/repos/quillfen/quillfen-toolbox/releases"


class WithApiServer(ApiServerPageTest):
    def settings_file(self):
        try:
            with open(os.path.join(self.session.config, "quillfen", "settings.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def open_settings(self):
        # Leaving first makes the view load the settings afresh.
        self.session.go("/")
        self.session.go("/settings")
        self.session.wait_text("网络设置")
        self.session.wait_for("return document.querySelector('.shortcut-box') !== null")

    def window_visible(self):
        return self.session.invoke("plugin:window|is_visible")[1]


class SettingsView(WithApiServer):
    tray = True  # the shortcut hides the window to the tray (without one it minimises it)

    def test_shows_the_saved_values(self):
        saved = {"minimize_to_tray": False, "auto_launch": True, "close_action": "close",
                 "global_shortcut": "Ctrl+Alt+J", "proxy": "http://127.0.0.1:3128"}
        self.assertEqual(self.session.invoke("save_app_settings", {"settings": saved}), ["ok", None])
        self.addCleanup(self.session.invoke, "save_app_settings", {"settings": {}})
        self.assertEqual(self.session.invoke("set_auto_start", {"enabled": True}), ["ok", None])
        self.addCleanup(self.session.invoke, "set_auto_start", {"enabled": False})
        self.open_settings()
        self.session.wait_for("return document.querySelector('.shortcut-box').value === 'Ctrl+Alt+J'")
        toggles = self.driver.find_elements(By.CSS_SELECTOR, ".settings-page .toggle")
        self.assertEqual([t.get_attribute("aria-checked") for t in toggles], ["true", "true"])
        self.assertEqual(self.find(".proxy-box").get_property("value"), "http://127.0.0.1:3128")
        self.assertEqual(self.find(".choice.active").text, "直接退出")
        self.session.wait_for("return document.querySelector('.settings-page').getAnimations({subtree: true})"
                              ".length === 0")
        self.session.screenshot("settings-saved-values")

        # The backend keeps no update switch: turned off, it is on again next time.
        toggles[1].click()
        self.session.wait_for("return document.querySelectorAll('.settings-page .toggle')[1]"
                              ".getAttribute('aria-checked') === 'false'")
        self.open_settings()
        self.session.wait_for("return document.querySelector('.shortcut-box').value === 'Ctrl+Alt+J'")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".settings-page .toggle")[1]
                         .get_attribute("aria-checked"), "true")
        self.assertNotIn("check_update_on_start", self.settings_file())
        self.assertEqual(self.settings_file()["global_shortcut"], "Ctrl+Alt+J")

    def test_captured_shortcut_is_registered_and_saved(self):
        self.open_settings()
        box = self.find(".shortcut-box")
        self.driver.execute_script("arguments[0].focus()", box)
        ActionChains(self.driver).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("k") \
            .key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
        self.session.wait_text("快捷键注册成功")
        self.assertEqual(box.get_property("value"), "Ctrl+Shift+K")
        self.assertEqual(self.find(".shortcut-status").get_attribute("class").split(), ["shortcut-status", "success"])
        self.session.screenshot("settings-shortcut-registered")
        self.session.wait_for("return document.querySelector('.shortcut-status') === null")
        self.assertEqual(self.settings_file()["global_shortcut"], "Ctrl+Shift+K")

        # The X server now hands the combination to the program, wherever the focus is.
        self.assertTrue(self.window_visible())
        self.display.run("xdotool", "key", "ctrl+shift+k")
        deadline = time.time() + desktop.WAIT
        while self.window_visible() and time.time() < deadline:
            time.sleep(0.1)
        self.assertFalse(self.window_visible())
        time.sleep(0.7)  # past the shortcut's quiet period
        self.display.run("xdotool", "key", "ctrl+shift+k")
        deadline = time.time() + desktop.WAIT
        while not self.window_visible() and time.time() < deadline:
            time.sleep(0.1)
        self.assertTrue(self.window_visible())

    def test_proxy_test_through_a_real_proxy(self):
        proxy = Tinyproxy()
        self.addCleanup(proxy.close)
        self.addCleanup(self.session.invoke, "save_app_settings", {"settings": {}})
        self.open_settings()
        address = "http://127.0.0.1:%d" % proxy.port
        self.find(".proxy-box").send_keys(address)
        self.button("测试代理").click()
        self.session.wait_text("代理连接测试成功！可以正常访问GitHub。")
        status = self.find(".proxy-status")
        self.assertEqual(status.get_attribute("class").split(), ["proxy-status", "success"])
        self.assertEqual(self.settings_file()["proxy"], address)
        self.assertIn("GET %s%s HTTP/1.1" % (self.server.base_url, RELEASES_PATH), proxy.log())
        self.session.screenshot("settings-proxy-tested")


    def test_proxy_test_fails_for_a_proxy_it_cannot_use(self):
        # The update check would go without such a proxy and reach the
        # service; the test of it must not pass that way.
        self.addCleanup(self.session.invoke, "save_app_settings", {"settings": {}})
        self.open_settings()
        cases = [("hello world", "relative URL without a base"),
                 ("socks5://127.0.0.1:1080", "unsupported proxy scheme socks5")]
        # The update notification's own check, a few seconds after the
        # page started, is the one request the service gets meanwhile.
        deadline = time.time() + desktop.WAIT
        while not self.server.requests and time.time() < deadline:
            time.sleep(0.1)
        requests = len(self.server.requests)
        self.assertGreater(requests, 0)
        for text, reason in cases:
            with self.subTest(proxy=text):
                box = self.find(".proxy-box")
                box.clear()
                box.send_keys(text)
                self.button("测试代理").click()
                expected = ("代理测试失败：代理地址无法使用: builder error: " + reason +
                            "。请填写 http 或 https 代理的地址，例如 http://127.0.0.1:7890")
                self.session.wait_text(expected)
                status = self.find(".proxy-status")
                self.assertEqual(status.get_attribute("class").split(), ["proxy-status", "error"])
                self.assertEqual(self.settings_file()["proxy"], text)
        self.assertEqual(len(self.server.requests), requests)


# Runs the program and keeps its exit status, which the driver does not pass on.
WRAPPER = """#!/bin/sh
"$QUILLFEN_REAL_PROGRAM" "$@"
echo $? >"$QUILLFEN_EXIT_FILE"
"""


class CloseAction(WithApiServer):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quillfen-close-")
        cls.exit_file = os.path.join(cls.dir, "exit-status")
        wrapper = os.path.join(cls.dir, "quillfen-toolbox")
        with open(wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(wrapper, 0o755)
        real, desktop.PROGRAM = desktop.PROGRAM, wrapper
        cls.real_program = real
        try:
            super().setUpClass()
        finally:
            desktop.PROGRAM = real

    @classmethod
    def extra_env(cls):
        return {"QUILLFEN_REAL_PROGRAM": cls.real_program, "QUILLFEN_EXIT_FILE": cls.exit_file}

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_quit_choice_makes_the_close_button_end_the_program(self):
        self.open_settings()
        self.button("直接退出").click()
        self.session.wait_for("return document.querySelector('.choice.active').textContent.trim() === '直接退出'")
        deadline = time.time() + desktop.WAIT
        while self.settings_file().get("close_action") != "close" and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.settings_file()["close_action"], "close")
        self.assertTrue(self.session.program_pids())
        close = self.find(".control-button.close")
        try:
            close.click()
        except WebDriverException:
            pass  # the program may be gone before the click's own answer
        deadline = time.time() + desktop.WAIT
        while not self.exit_status() and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.exit_status(), "0")

    def exit_status(self):
        try:
            with open(self.exit_file) as f:
                return f.read().strip()
        except FileNotFoundError:
            return ""


if __name__ == "__main__":
    unittest.main()
