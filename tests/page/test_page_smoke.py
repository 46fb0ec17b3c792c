"""A first look at the page in the real window: Home renders, and the dialog
answerer hands the page a queued answer while real commands still reach the
backend."""
import unittest

from page_support import PageTest


class Smoke(PageTest):
    def test_home_and_dialog_answerer(self):
        self.session.wait_text("欢迎使用砚禾工具箱")
        self.session.answer_dialogs("/tmp/picked.txt")
        got = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__bridge.invoke('plugin:dialog|open', {options: {}}).then(done, e => done('error ' + e));")
        self.assertEqual(got, "/tmp/picked.txt")
        self.assertEqual(self.session.invoke("get_system_info")[1]["app_version"], "0.1.2")


if __name__ == "__main__":
    unittest.main()
