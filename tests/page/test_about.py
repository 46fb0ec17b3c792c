"""The update notification and the About view in the real window, against a
stand-in of the code-hosting API on 127.0.0.1: the card comes about 3 s after
the page starts and "查看详情" opens About on its update section, release
notes with markup in them show as text, the checker reports an application
that is up to date, and a feedback submission reaches the service with the
body the backend composes."""
import json
import time
import unittest

from selenium.webdriver.common.keys import Keys

from page_support import ApiServerPageTest, By, desktop
from servers.api_server import Reply

NOTES = "第一行\n<script>window.__notesRan = true</script><b>粗体</b>"


class AboutAndUpdate(ApiServerPageTest):
    @classmethod
    def first_reply(cls):
        cls.download = cls.server.base_url + "/download/toolbox-0.2.0.AppImage"
        return Reply(body=[{"tag_name": "v0.2.0", "body": NOTES,
                            "assets": [{"name": "toolbox-0.2.0.AppImage", "browser_download_url": cls.download}]}])

    def setUp(self):
        # The stand-in answers with the new release unless a test says otherwise.
        self.server.reply = self.first_reply()

    def requests(self, method):
        return [r for r in self.server.requests if r["method"] == method]

    def test_1_update_card_and_details(self):
        self.session.wait_for("return document.querySelector('.update-notification') !== null")
        # A fresh page load starts the card's own delay again.
        before = len(self.requests("GET"))
        started = time.time()
        self.driver.refresh()
        deadline = started + desktop.WAIT
        while len(self.requests("GET")) == before and time.time() < deadline:
            time.sleep(0.05)
        asked_after = time.time() - started
        self.assertGreater(len(self.requests("GET")), before)
        self.assertGreaterEqual(asked_after, 2.5)
        card = self.session.wait_for("return document.querySelector('.update-notification')")
        text = self.driver.execute_script("return arguments[0].textContent", card)
        self.assertIn("发现新版本！", text)
        self.assertIn("当前版本:0.1.2", text)
        self.assertIn("最新版本:0.2.0", text)
        link = card.find_element(By.CSS_SELECTOR, "a.download")
        self.assertEqual(self.driver.execute_script("return arguments[0].textContent.trim()", link), "下载更新")
        self.assertEqual((link.get_attribute("href"), link.get_attribute("target")), (self.download, "_blank"))
        self.session.wait_for("return document.querySelector('.update-notification').getAnimations().length === 0")
        self.session.screenshot("update-card")

        asked = len(self.requests("GET"))
        self.button("查看详情").click()
        self.session.wait_for("return location.pathname === '/about' && !!document.querySelector('.update-section')")
        self.assertIsNone(self.driver.execute_script("return localStorage.getItem('aboutActiveSection')"))
        self.session.wait_for("return document.querySelector('.update-notification') === null")
        self.assertEqual(self.find(".section-button.active").text, "检查更新")

        # The update section runs a check of its own; its notes are text, not markup.
        notes = self.session.wait_for("return document.querySelector('.notes-text')")
        self.assertGreater(len(self.requests("GET")), asked)
        self.assertEqual(self.driver.execute_script("return arguments[0].textContent", notes), NOTES)
        self.assertEqual(self.driver.execute_script("return arguments[0].children.length", notes), 0)
        self.assertIsNone(self.driver.execute_script("return window.__notesRan"))
        self.assertIn("第一行\n<script>", notes.text)
        self.assertEqual(self.find(".update-checker a.filled").get_attribute("href"),
                         self.download)
        self.session.screenshot("about-update-available")

    def test_2_up_to_date(self):
        self.server.reply = Reply(body=[{"tag_name": "v0.1.2"}, {"tag_name": "v0.1.1"}])
        self.session.go("/")
        self.session.go("/about")
        self.button("检查更新").click()
        self.session.wait_text("您的应用已是最新版本")
        checker = self.find(".update-checker")
        self.assertIn("当前版本:0.1.2", checker.text.replace("\n", ""))
        self.assertNotIn("最新版本:", checker.text)
        self.assertNotIn("下载更新", checker.text)
        self.session.screenshot("about-up-to-date")

    def test_3_feedback_reaches_the_service(self):
        self.server.reply = Reply(status=201, body=b"{}")
        self.session.go("/")
        self.session.go("/about")
        self.session.wait_text("版本 0.1.2")
        self.session.screenshot("about-info")
        self.button("问题反馈").click()
        self.session.wait_text("linux x86_64 linux")
        self.find("#feedback-title").send_keys("窗口无法关闭")
        self.find("#feedback-description").send_keys("点击关闭按钮后", Keys.ENTER, "没有反应")
        self.find("#feedback-email").send_keys("user@example.org")
        self.find("input[type=radio][value=feature]").click()
        self.session.screenshot("about-feedback-filled")
        posted = len(self.requests("POST"))
        self.button("提交反馈").click()
        self.session.wait_text("感谢您的反馈！我们会尽快处理。")

        request = self.requests("POST")[posted]
        self.assertEqual(request["path"], "/repos/quillfen/quillfen-toolbox/issues")
        self.assertIn(("Authorization", "token test-token"), request["headers"])
        issue = json.loads(request["body"])
        self.assertEqual(list(issue), ["body", "labels", "title"])
        self.assertEqual(issue, {
            "title": "窗口无法关闭",
            "labels": ["feature"],
            "body": "点击关闭按钮后\n没有反应\n\n---\n\n联系邮箱: user@example.org\n\n"
                    "系统信息:\n- 操作系统: linux x86_64 linux\n- 应用版本: 0.1.2\n\n",
        })
        values = [self.find(c).get_property("value") for c in ("#feedback-title", "#feedback-description",
                                                               "#feedback-email")]
        self.assertEqual(values, ["", "", "user@example.org"])
        self.assertTrue(self.find("input[type=radio][value=feature]").is_selected())
        self.session.screenshot("about-feedback-sent")


if __name__ == "__main__":
    unittest.main()
