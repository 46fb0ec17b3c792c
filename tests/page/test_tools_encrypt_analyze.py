"""The encryptor and the analyzer in the real window against the real backend.
The analyzer's file is picked in the real GTK file chooser, typed in with
xdotool as a person would, so the native dialog path is proven end to end;
the encryptor's dialogs are answered by the page-side answerer (key
derivation costs about a second per file, so the files are few)."""
import os
import time
import unittest

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from page_support import desktop
from test_tools import ToolTest


def tab(driver, label):
    return driver.find_element(By.XPATH, "//button[contains(@class,'mode-tab')][normalize-space()='%s']" % label)


class EncryptAndAnalyze(ToolTest):
    def open_fresh(self, route, heading):
        # A fresh load drops any dialog answerer an earlier test installed,
        # so the page reaches the real dialog service again.
        self.driver.get(desktop.ORIGIN.rstrip("/") + route)
        deadline = time.time() + desktop.WAIT
        while True:
            try:
                if self.driver.execute_script("return document.readyState === 'complete' && !!window.__bridge"
                                              " && document.body.innerText.includes(arguments[0])", heading):
                    return
            except WebDriverException:
                pass  # the document was replaced while we looked
            self.assertLess(time.time(), deadline, "the view %s did not show" % route)
            time.sleep(0.1)

    def chooser_open(self, window):
        return window in self.display.search("--onlyvisible", "--name", "^打开$")

    def xdotool(self, *args):
        done = self.display.run("xdotool", *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_analyze_through_the_real_file_chooser(self):
        target = self.write("sample.dat", b"x" * 1536)
        self.open_fresh("/file-tools/file-analyzer", "文件分析")
        self.button("选择文件").click()
        # The chooser is a GTK dialog titled "打开" over the main window.
        deadline = time.time() + desktop.WAIT
        windows = []
        while not windows and time.time() < deadline:
            windows = self.display.search("--onlyvisible", "--name", "^打开$")
            time.sleep(0.2)
        self.assertTrue(windows, "the file chooser did not open")
        # Typed as a person would, with short pauses: the chooser needs a
        # moment to map its location entry and to take in the typed path. On
        # a busy machine keys can still come before it is ready; then the
        # chooser stays open and the path is typed again over what it holds.
        deadline = time.time() + desktop.WAIT
        while self.chooser_open(windows[0]):
            self.assertLess(time.time(), deadline, "the file chooser took no path")
            self.xdotool("windowactivate", "--sync", windows[0])
            time.sleep(0.3)
            self.xdotool("key", "--clearmodifiers", "ctrl+l")
            time.sleep(0.3)
            self.xdotool("key", "--clearmodifiers", "ctrl+a")
            self.xdotool("type", "--delay", "10", target)
            time.sleep(0.3)
            self.xdotool("key", "Return")
            closed_by = time.time() + 10
            while self.chooser_open(windows[0]) and time.time() < closed_by:
                time.sleep(0.2)
        self.session.wait_text("文件大小:")
        self.snap("tools-analyzer-result")
        rows = {row.find_element(By.CSS_SELECTOR, ".label").text: row.find_element(By.CSS_SELECTOR, ".value").text
                for row in self.driver.find_elements(By.CSS_SELECTOR, ".result-panel .row")}
        self.assertEqual(rows["文件大小:"], "1.5 KB")
        self.assertEqual(rows["只读:"], "否")
        # The backend reports no media type and no digests: "未知", the
        # plain icon, and no hash section.
        self.assertEqual(rows["文件类型:"], "未知")
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, ".file-name").text, "sample.dat")
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, ".type-icon").text, "📄")
        self.assertNotIn("哈希值", self.session.text())
        self.assertEqual(self.session.dialog_calls(), [], "the answerer was not involved")

        # A file removed before its analysis: the backend's text after the prefix.
        self.session.answer_dialogs(self.path("missing.dat"))
        self.button("选择文件").click()
        self.session.wait_text("分析失败: ")
        self.assertEqual(self.error_line(), "分析失败: 文件不存在: " + self.path("missing.dat"))
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".result-panel"), [])

    def test_encrypt_then_decrypt(self):
        plain = self.write("secret.txt", "机密内容 secret\n".encode() * 100)
        sealed_dir, opened_dir = self.path("sealed"), self.path("opened")
        self.open_fresh("/file-tools/file-encryptor", "文件加密/解密")
        self.session.answer_dialogs([plain])
        self.button("选择文件").click()
        self.session.wait_text("已选择 1 个文件:")
        Select(self.driver.find_element(By.ID, "algorithm")).select_by_visible_text("ChaCha20")
        self.fill(self.driver.find_element(By.ID, "password"), "correct horse")
        self.fill(self.driver.find_element(By.ID, "confirmation"), "correct hose")
        self.button("开始加密").click()
        self.session.wait_text("两次输入的密码不一致")
        self.assertEqual(len(self.session.dialog_calls()), 1, "a refused action opens no folder dialog")

        self.fill(self.driver.find_element(By.ID, "confirmation"), "correct horse")
        self.session.answer_dialogs(sealed_dir)
        self.button("开始加密").click()
        self.session.wait_text("成功加密 1 个文件到 " + sealed_dir, timeout=2 * desktop.WAIT)
        self.snap("tools-encryptor-done")
        sealed = os.path.join(sealed_dir, "secret.txt.enc")
        with open(sealed, "rb") as f:
            head = f.read(64)
        self.assertTrue(head.startswith(b"age-encryption.org/v1\n"), head)

        # The decrypt tab keeps the typed password but not the selection.
        tab(self.driver, "解密文件").click()
        self.assertNotIn("secret.txt", self.session.text())
        self.session.answer_dialogs([sealed], opened_dir)
        self.button("选择加密文件").click()
        self.session.wait_text("已选择 1 个文件:")
        self.assertEqual(self.session.dialog_calls()[-1]["args"]["options"],
                         {"multiple": True, "filters": [{"name": "加密文件", "extensions": ["enc"]}]})
        box = self.driver.find_element(By.ID, "password")
        self.assertEqual(box.get_attribute("value"), "correct horse")

        self.fill(box, "wrong horse")
        self.button("开始解密").click()
        self.session.wait_text("解密失败: ", timeout=2 * desktop.WAIT)
        self.assertEqual(self.error_line(), "解密失败: 密码错误或文件已损坏: " + sealed)
        self.snap("tools-decryptor-wrong-password")
        self.assertFalse(os.path.exists(os.path.join(opened_dir, "secret.txt")))

        self.fill(box, "correct horse")
        self.session.answer_dialogs(opened_dir)
        self.button("开始解密").click()
        self.session.wait_text("成功解密 1 个文件到 " + opened_dir, timeout=2 * desktop.WAIT)
        with open(os.path.join(opened_dir, "secret.txt"), "rb") as f, open(plain, "rb") as g:
            self.assertEqual(f.read(), g.read())


if __name__ == "__main__":
    unittest.main()
