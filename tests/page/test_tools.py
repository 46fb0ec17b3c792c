"""The file-tool views in the real window against the real backend: each flow
works on real files in a temporary folder, with the native dialogs answered
by the page-side answerer, and checks what landed on disk as well as the line
the view shows."""
import filecmp
import os
import shutil
import tempfile
import unittest
import zipfile

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from page_support import PageTest


class ToolTest(PageTest):
    """A program session for a class of tool flows, each in a temporary folder
    of its own; also used by the other file-tool test file."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.session.wait_text("欢迎使用砚禾工具箱")

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quillfen-tools-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def click(self, label):
        self.button(label).click()

    def open_view(self, route, heading):
        self.session.go(route)
        self.session.wait_text(heading)

    def fill(self, element, text):
        # Sets the box as typing would, so the view's binding sees the change
        # (an emptied box included, which a plain clear() does not report).
        self.driver.execute_script(
            "arguments[0].value = arguments[1];"
            "arguments[0].dispatchEvent(new Event('input', {bubbles: true}));", element, text)

    def snap(self, name):
        # WebDriver's snapshot can lag behind the last change by a frame or
        # more; two animation frames let the window paint what the DOM holds.
        self.driver.execute_async_script(
            "const done = arguments[0];"
            "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 400)));")
        self.session.screenshot(name)

    def wait_rendered(self, needle):
        # innerText reads the grid cells of the preview, which WebDriver's
        # element text leaves out.
        self.session.wait_for("return document.body.innerText.includes(%r)" % needle)

    def error_line(self):
        found = self.driver.find_elements(By.CSS_SELECTOR, ".message.error")
        return found[0].text if found else ""


class ToolViews(ToolTest):
    def test_rename_by_numbering(self):
        sources = [self.write(name, name.encode()) for name in ("b.txt", "a.log", "c.txt")]
        self.open_view("/file-tools/batch-renamer", "批量重命名")
        self.session.answer_dialogs(sources)
        self.click("选择文件")
        self.session.wait_text("已选择 3 个文件")
        Select(self.driver.find_element(By.ID, "rename-mode")).select_by_visible_text("序号命名")
        affix = self.driver.find_element(By.CSS_SELECTOR, "input[placeholder='输入序号前的文本']")
        affix.send_keys("photo_")
        start = self.driver.find_element(By.CSS_SELECTOR, "input[type=number]")
        self.fill(start, "9")
        self.wait_rendered("photo_11.txt")
        self.snap("tools-renamer-preview")
        self.click("开始重命名")
        self.session.wait_text("成功重命名 3 个文件")
        self.snap("tools-renamer-done")
        self.assertEqual(sorted(os.listdir(self.work)), ["photo_09.txt", "photo_10.log", "photo_11.txt"])
        with open(self.path("photo_10.log"), "rb") as f:
            self.assertEqual(f.read(), b"a.log")
        # The selection is emptied by a success, so the preview is gone.
        self.assertNotIn("预览结果:", self.session.text())

        # A file that is gone by the time of the call: the backend's own text
        # after the view's prefix.
        self.session.answer_dialogs([self.path("gone.txt")])
        self.click("选择文件")
        self.session.wait_text("已选择 1 个文件")
        self.click("开始重命名")
        self.session.wait_text("重命名失败: ")
        self.assertEqual(self.error_line(), "重命名失败: 文件不存在: " + self.path("gone.txt"))

    def test_compress_then_extract(self):
        one = self.write("one.txt", b"first file\n")
        two = self.write("two.bin", bytes(range(256)) * 40)
        archive = self.path("both.zip")
        self.open_view("/file-tools/file-compressor", "文件压缩/解压")
        self.session.answer_dialogs([one, two], archive)
        self.click("选择文件")
        self.session.wait_text("已选择 2 个文件:")
        self.click("开始压缩")
        self.session.wait_text("成功压缩 2 个文件到 " + archive)
        save = self.session.dialog_calls()[-1]
        self.assertEqual(save, {"cmd": "plugin:dialog|save",
                                "args": {"options": {"filters": [{"name": "压缩文件", "extensions": ["zip"]}],
                                                     "defaultPath": one + ".zip"}}})
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(sorted(z.namelist()), ["one.txt", "two.bin"])
        self.snap("tools-compressor-done")

        # The extract tab keeps the selection until the archive is picked.
        self.driver.find_element(By.XPATH, "//button[contains(@class,'mode-tab')][normalize-space()='解压文件']").click()
        self.session.wait_text("已选择压缩文件:")
        self.session.answer_dialogs(archive, self.path("unpacked"))
        self.click("选择压缩文件")
        self.session.wait_text("both.zip")
        self.click("开始解压")
        self.session.wait_text("成功解压文件到 " + self.path("unpacked"))
        self.snap("tools-extractor-done")
        self.assertTrue(filecmp.cmp(one, self.path("unpacked", "one.txt"), shallow=False))
        self.assertTrue(filecmp.cmp(two, self.path("unpacked", "two.bin"), shallow=False))

    def test_convert_markdown_to_html(self):
        source = self.write("notes.md", "# 标题\n\nSome *emphasis* here.\n".encode())
        self.open_view("/file-tools/file-converter", "文件格式转换")
        self.assertFalse(self.button("开始转换").is_enabled())
        self.session.answer_dialogs([source])
        self.click("选择文件")
        self.session.wait_text("notes.md")
        self.assertFalse(self.button("开始转换").is_enabled())
        self.click("HTML")
        self.click("开始转换")
        self.session.wait_text("成功转换 1 个文件为 html 格式")
        self.snap("tools-converter-done")
        with open(self.path("notes.html"), encoding="utf-8") as f:
            html = f.read()
        self.assertIn("<em>emphasis</em>", html)
        self.assertIn("标题", html)

    def test_split_and_merge_back(self):
        data = os.urandom(5 * 1024 + 300)
        source = self.write("blob.bin", data)
        self.open_view("/file-tools/file-splitter", "文件分割/合并")
        self.session.answer_dialogs(source, self.path("chunks"))
        self.click("选择文件")
        self.session.wait_text("blob.bin")
        size = self.driver.find_element(By.ID, "chunk-size")
        self.fill(size, "2")
        Select(self.driver.find_element(By.CSS_SELECTOR, ".unit-box")).select_by_visible_text("KB")
        self.click("开始分割")
        self.session.wait_text("成功分割文件到 " + self.path("chunks"))
        self.snap("tools-splitter-done")
        chunks = sorted(os.listdir(self.path("chunks")))
        self.assertEqual(chunks, ["blob.bin_001.part", "blob.bin_002.part", "blob.bin_003.part"])
        self.assertEqual(os.path.getsize(self.path("chunks", "blob.bin_001.part")), 2048)

        self.driver.find_element(By.XPATH, "//button[contains(@class,'mode-tab')][normalize-space()='合并文件']").click()
        self.assertNotIn("blob.bin", self.session.text())
        # Picked out of order: the view lists them sorted.
        picked = [self.path("chunks", name) for name in reversed(chunks)]
        joined = self.path("joined.bin")
        self.session.answer_dialogs(picked, joined)
        self.click("选择文件片段")
        self.session.wait_text("已选择 3 个文件片段:")
        names = [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, ".selected-files li")]
        self.assertEqual(names, chunks)
        self.click("开始合并")
        self.session.wait_text("成功合并文件到 " + joined)
        self.snap("tools-merger-done")
        with open(joined, "rb") as f:
            self.assertEqual(f.read(), data)

        # An emptied size box sends 0, which the backend refuses.
        self.driver.find_element(By.XPATH, "//button[contains(@class,'mode-tab')][normalize-space()='分割文件']").click()
        self.session.answer_dialogs(source, self.path("zero"))
        self.click("选择文件")
        self.session.wait_text("blob.bin")
        self.fill(self.driver.find_element(By.ID, "chunk-size"), "")
        self.click("开始分割")
        self.session.wait_text("分割失败: ")
        self.assertEqual(self.error_line(), "分割失败: 分片大小必须大于 0")


if __name__ == "__main__":
    unittest.main()
