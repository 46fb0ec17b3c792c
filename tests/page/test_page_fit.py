"""The page as it fits its window, in the real program: every view at every
window size from the floor up inside the window with each control in reach,
drop-downs painted in the page's colours in both themes, long words kept
inside their message boxes, a message line scrolled into view, the
repository link taken from the installation, and the native file chooser
inside the screen's work area."""
import io
import os
import shutil
import tempfile
import time

from PIL import Image

from page_support import ApiServerPageTest, By, PageTest, desktop

SCREEN = (1280, 800)


def png_pixels(data):
    """(width, height, rows of (r, g, b)) of a PNG, as WebDriver's screenshots are."""
    image = Image.open(io.BytesIO(data)).convert("RGB")
    width, height = image.size
    flat = list(image.getdata())
    return width, height, [flat[y * width:(y + 1) * width] for y in range(height)]


def close(a, b, tolerance=6):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


class FitTest(PageTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.session.wait_text("欢迎使用砚禾工具箱")
        cls.work = tempfile.mkdtemp(prefix="quillfen-fit-")
        cls.files = []
        for name in ("one.txt", "two.txt"):
            cls.files.append(os.path.join(cls.work, name))
            with open(cls.files[-1], "w") as f:
                f.write("x")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)
        super().tearDownClass()

    def open_fresh(self, route, heading):
        self.session.go("/")
        self.session.go(route)
        self.session.wait_text(heading)

    def pick(self, answer):
        self.session.answer_dialogs(answer)
        self.button("选择文件").click()

    def fill(self, css, text):
        self.driver.execute_script(
            "const e = document.querySelector(arguments[0]); e.value = arguments[1];"
            "e.dispatchEvent(new Event('input', {bubbles: true}));", css, text)

    def painted(self):
        """Waits two frames so the screenshot shows what the DOM holds."""
        self.driver.execute_async_script(
            "const done = arguments[0];"
            "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));")

    def page_colour(self, name):
        """A theme variable as the engine resolves it, as (r, g, b)."""
        text = self.driver.execute_script(
            "const probe = document.createElement('div');"
            "probe.style.color = 'var(' + arguments[0] + ')';"
            "document.body.appendChild(probe);"
            "const colour = getComputedStyle(probe).color; probe.remove(); return colour;", name)
        return tuple(int(v) for v in text[text.index("(") + 1:text.index(")")].split(",")[:3])

    # The three drop-downs of the page, each in the state that shows it.
    def each_select(self):
        self.open_fresh("/file-tools/batch-renamer", "批量重命名")
        yield "renamer mode", "#rename-mode", ".text-box"
        self.open_fresh("/file-tools/file-splitter", "文件分割/合并")
        self.pick(self.files[0])
        self.session.wait_text("分割选项:")
        yield "splitter unit", ".unit-box", ".size-box"
        self.open_fresh("/file-tools/file-encryptor", "文件加密/解密")
        self.pick(self.files)
        self.session.wait_text("加密选项:")
        yield "encryptor algorithm", "#algorithm", "#password"

    def sample(self, css):
        """The colour most of the control's middle row shows (its background)
        and the control's pixels, cut from a screenshot of the window (the
        driver's element screenshots come out black in this engine)."""
        self.painted()
        rect = self.driver.execute_script(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [r.left, r.top, r.right, r.bottom].map(Math.round);", css)
        _, _, rows = png_pixels(self.driver.get_screenshot_as_png())
        left, top, right, bottom = rect
        inner = [row[left + 2:right - 2] for row in rows[top + 2:bottom - 2]]
        middle = inner[len(inner) // 2]
        background = max(set(middle), key=middle.count)
        return background, [p for row in inner for p in row]


# The window's floor, and sizes between it and the width where the views
# take their wide layout (768px).
WINDOW_SIZES = [(480, 360), (560, 420), (640, 480), (760, 560)]

# Every view the navigation leads to, with a text it shows once it is there.
VIEWS = [("/", "欢迎使用砚禾工具箱"), ("/file-tools", "文件分析"), ("/file-tools/batch-renamer", "批量重命名"),
         ("/file-tools/file-compressor", "文件压缩/解压"), ("/file-tools/file-converter", "文件格式转换"),
         ("/file-tools/file-splitter", "文件分割/合并"), ("/file-tools/file-encryptor", "文件加密/解密"),
         ("/file-tools/file-analyzer", "文件分析"), ("/image-tools", "图像工具"), ("/text-tools", "文本工具"),
         ("/system-tools", "系统工具"), ("/settings", "网络设置"), ("/about", "应用信息"), ("/wallpaper", "其它工具")]

# What of the page lies outside the window, as a list of lines:
# - a shown element (painted: some size, visible, not transparent) that runs
#   past a side of the window, or past its top or bottom without a scrolling
#   column to bring it in;
# - a column that scrolls sideways (its content is wider than it);
# - a control that, scrolled into view, is still not the element the window
#   shows at its middle (cut off, covered, or out of the window); while a
#   modal dialog is open, only the dialog's controls count.
FIT_SCRIPT = r"""
const W = innerWidth, H = innerHeight, slack = 0.5;
const name = (e) => {
  const text = e.textContent.trim().replace(/\s+/g, ' ').slice(0, 24);
  const cls = typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\s+/).join('.') : '';
  return e.tagName.toLowerCase() + cls + (text ? ' "' + text + '"' : '');
};
const box = (r) => [r.left, r.top, r.right, r.bottom].map(Math.round).join(',');
const shown = (e) => {
  const s = getComputedStyle(e), r = e.getBoundingClientRect();
  return s.visibility === 'visible' && s.opacity !== '0' && r.width > 0 && r.height > 0;
};
const scrolls = (s) => s === 'auto' || s === 'scroll';
const inColumn = (e) => {
  for (let p = e.parentElement; p; p = p.parentElement) if (scrolls(getComputedStyle(p).overflowY)) return true;
  return false;
};
// The user scrolls only columns that show a scrollbar; scrollIntoView also
// moves what clips without one (and the page as a whole), which does not count.
const userScrolls = (e, axis) => e !== document.scrollingElement && scrolls(getComputedStyle(e)[axis]);
const forced = () => [...document.querySelectorAll('*')].filter(
  (e) => (e.scrollTop && !userScrolls(e, 'overflowY')) || (e.scrollLeft && !userScrolls(e, 'overflowX')));
const problems = [], reported = [];
// Only the outermost element of a part that runs out is named.
const report = (e, text) => {
  if (reported.some((r) => r.contains(e))) return;
  reported.push(e);
  problems.push(name(e) + text);
};
const elements = [...document.querySelectorAll('body *')].filter(shown);
for (const e of elements) {
  const r = e.getBoundingClientRect();
  if (r.left < -slack || r.right > W + slack) report(e, ' runs past a side at ' + box(r));
  else if (!inColumn(e) && (r.top < -slack || r.bottom > H + slack)) report(e, ' runs past the top or bottom at ' + box(r));
  if (scrolls(getComputedStyle(e).overflowX) && e.scrollWidth > e.clientWidth + 1) {
    problems.push(name(e) + ' scrolls sideways: ' + e.scrollWidth + ' in ' + e.clientWidth);
  }
}
// While a modal dialog is open only its own controls are to be reached.
const modal = document.querySelector('[aria-modal="true"]');
const controls = elements.filter((e) => e.matches('button, input, select, textarea, a[href], [tabindex], [role=link]')
                                        && (!modal || modal.contains(e)));
for (const c of controls) {
  c.scrollIntoView({block: 'nearest', inline: 'nearest'});
  const r = c.getBoundingClientRect();
  const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  const cheats = forced();
  if (cheats.length || !hit || !c.contains(hit)) report(c, ' cannot be scrolled into view, at ' + box(r));
  for (const e of cheats) e.scrollTop = e.scrollLeft = 0;
}
for (const e of document.querySelectorAll('*')) e.scrollTop = e.scrollLeft = 0;
return problems;
"""


class EveryWindowSize:
    """At each size from the window's floor up, every view (and the states
    that add controls to it) lies inside the window, and each of its controls
    can be scrolled into view."""

    def window_id(self):
        ids = self.display.search("--name", "^砚禾工具箱$")
        self.assertEqual(len(ids), 1, ids)
        return ids[0]

    def resize(self, width, height):
        self.display.run("xdotool", "windowsize", self.window_id(), str(width), str(height))
        self.session.wait_for("return innerWidth === %d && innerHeight === %d" % (width, height))

    def settled(self):
        self.session.wait_for("return document.getAnimations().length === 0")

    def each_state(self):
        """Shows each state in turn and yields its name."""
        for panel in (False, True):
            for route, heading in VIEWS:
                self.open_fresh(route, heading)
                yield route + (" with the panel open" if panel else "")
            if not panel:
                self.find(".icon-sidebar .toggle").click()
        self.find(".icon-sidebar .toggle").click()
        self.session.wait_for("return !document.querySelector('.text-sidebar').classList.contains('open')")

        self.button("支持作者").click()
        self.session.wait_text("感谢您使用砚禾工具箱！")
        yield "the donation dialog"
        self.find(".dialog-close").click()
        self.session.wait_for("return document.querySelector('.support-overlay') === null")

        self.open_fresh("/about", "应用信息")
        for section, shows in (("检查更新", "您的应用已是最新版本"), ("问题反馈", "反馈类型")):
            self.button(section).click()
            self.session.wait_text(shows)
            yield "/about " + section
        self.open_fresh("/file-tools/batch-renamer", "批量重命名")
        self.pick(self.files)
        self.session.wait_text("已选择 2 个文件")
        yield "the renamer with files"
        self.open_fresh("/file-tools/file-compressor", "文件压缩/解压")
        self.pick(self.files)
        self.session.wait_text("选择压缩格式:")
        yield "the compressor with files"
        self.open_fresh("/file-tools/file-converter", "文件格式转换")
        self.pick(self.files)
        self.session.wait_text("选择目标格式:")
        yield "the converter with files"
        self.open_fresh("/file-tools/file-splitter", "文件分割/合并")
        self.pick(self.files[0])
        self.session.wait_text("分割选项:")
        yield "the splitter with a file"
        self.open_fresh("/file-tools/file-encryptor", "文件加密/解密")
        self.pick(self.files)
        self.session.wait_text("加密选项:")
        yield "the encryptor with files"
        self.open_fresh("/file-tools/file-analyzer", "文件分析")
        self.pick(self.files[0])
        self.session.wait_text("访问时间:")
        yield "the analyzer with its result"

    def test_every_view_fits_every_window_size(self):
        self.maxDiff = None
        self.addCleanup(self.resize, 1000, 700)
        for width, height in WINDOW_SIZES:
            self.resize(width, height)
            for state in self.each_state():
                with self.subTest(size="%dx%d" % (width, height), state=state):
                    self.settled()
                    self.assertEqual(self.driver.execute_script(FIT_SCRIPT), [])


class LightControls:
    def test_selects_take_the_page_colours_and_the_text_box_height(self):
        for name, select, box in self.each_select():
            with self.subTest(name):
                background, _ = self.sample(select)
                self.assertTrue(close(background, self.page_colour("--color-background")),
                                "%s is painted %s" % (name, background))
                heights = self.driver.execute_script(
                    "return [arguments[0], arguments[1]].map(q => document.querySelector(q)"
                    ".getBoundingClientRect().height)", select, box)
                self.assertLessEqual(abs(heights[0] - heights[1]), 2, "%s: %s" % (name, heights))


class DarkControls(FitTest):
    env = {"GTK_THEME": "Adwaita:dark"}

    def test_selects_take_the_dark_page_colours(self):
        self.assertTrue(self.driver.execute_script("return matchMedia('(prefers-color-scheme: dark)').matches"))
        for name, select, _ in self.each_select():
            with self.subTest(name):
                background, pixels = self.sample(select)
                self.assertTrue(close(background, self.page_colour("--color-background")),
                                "%s is painted %s" % (name, background))
                # The chosen value shows: some of its pixels are near the
                # page's light text colour.
                text = self.page_colour("--color-text")
                self.assertTrue(any(close(p, text, 60) for p in pixels), name + ": the value cannot be seen")


class MessagesInView:
    def content(self, script):
        return self.driver.execute_script("const c = document.querySelector('.content');" + script)

    def test_guard_line_below_the_fold_is_scrolled_into_view(self):
        self.open_fresh("/file-tools/file-encryptor", "文件加密/解密")
        width_without_scrollbar = self.content("return c.clientWidth")
        self.pick(self.files)
        self.session.wait_text("加密选项:")
        self.fill("#password", "secret")
        self.button("开始加密").click()
        self.session.wait_text("两次输入的密码不一致")
        line = self.find(".message.error")
        self.assertEqual(line.text, "两次输入的密码不一致")
        self.session.wait_for(
            "const c = document.querySelector('.content').getBoundingClientRect();"
            "const m = document.querySelector('.message.error').getBoundingClientRect();"
            "return m.top >= c.top && m.bottom <= c.bottom;", timeout=5)
        # The case at hand: the column scrolls, and its scrollbar took no
        # width from the view.
        self.assertGreater(self.content("return c.scrollHeight"), self.content("return c.clientHeight"))
        self.assertEqual(self.content("return c.clientWidth"), width_without_scrollbar)


class LongMessages:
    """An address without break points in a failure text stays in its box."""

    LONG_NAME = "x" * 180

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.session.wait_text("欢迎使用砚禾工具箱")
        cls.work = tempfile.mkdtemp(prefix="quillfen-fit-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)
        super().tearDownClass()

    def fill(self, css, text):
        self.driver.execute_script(
            "const e = document.querySelector(arguments[0]); e.value = arguments[1];"
            "e.dispatchEvent(new Event('input', {bubbles: true}));", css, text)

    def assert_inside(self, box):
        sizes = self.driver.execute_script(
            "const b = document.querySelector(arguments[0]), c = document.querySelector('.content');"
            "const s = [...document.querySelectorAll('.content, .content *')]"
            "  .filter(e => getComputedStyle(e).overflowX !== 'visible' && e.scrollWidth > e.clientWidth);"
            "return [b.scrollWidth, b.clientWidth, b.getBoundingClientRect().right,"
            "        c.getBoundingClientRect().right, s.map(e => e.className)];", box)
        self.assertLessEqual(sizes[0], sizes[1], "%s overflows its box" % box)
        self.assertLessEqual(sizes[2], sizes[3], "%s runs past the content area" % box)
        self.assertEqual(sizes[4], [], "a horizontal scrollbar appeared")

    def test_proxy_failure_stays_in_its_block(self):
        self.session.go("/settings")
        self.session.wait_text("网络设置")
        self.session.wait_for("return document.querySelector('.proxy-box') !== null")
        self.addCleanup(self.session.invoke, "save_app_settings", {"settings": {}})
        self.fill(".proxy-box", "http://127.0.0.1:9")
        self.button("测试代理").click()
        self.session.wait_text("代理测试失败", timeout=40)
        self.assert_inside(".proxy-status")

    def test_update_check_failure_stays_in_its_box(self):
        self.session.invoke("save_app_settings", {"settings": {"proxy": "http://127.0.0.1:9/" + self.LONG_NAME}})
        self.addCleanup(self.session.invoke, "save_app_settings", {"settings": {}})
        self.session.go("/")
        self.session.go("/about")
        self.session.wait_text("应用信息")
        self.driver.execute_script(
            "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === '检查更新').click()")
        self.session.wait_text("检查更新失败", timeout=40)
        self.assert_inside(".error-box")

    def test_tool_failure_stays_in_its_line(self):
        missing = os.path.join(self.work, self.LONG_NAME)
        self.session.go("/")
        self.session.go("/file-tools/file-analyzer")
        self.session.wait_text("文件分析")
        self.session.answer_dialogs(missing)
        self.driver.execute_script(
            "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === '选择文件').click()")
        self.session.wait_text("分析失败")
        self.assert_inside(".message.error")


class RepositoryFromTheInstallation:
    @classmethod
    def extra_env(cls):
        return {"QUILLFEN_REPOSITORY_OWNER": "acme", "QUILLFEN_REPOSITORY_NAME": "toolbox-fork"}

    def test_issue_link_opens_the_installations_repository(self):
        self.session.wait_text("欢迎使用砚禾工具箱")
        page = self.server.base_url + "/acme/toolbox-fork"
        self.assertEqual(self.driver.execute_script("return window.__installation.repository"), page)
        # Read-only for the page's own scripts.
        self.driver.execute_script("try { window.__installation.repository = 'x' } catch (e) {}"
                                   "try { window.__installation = {} } catch (e) {}")
        self.assertEqual(self.driver.execute_script("return window.__installation.repository"), page)
        self.session.go("/about")
        self.session.wait_text("应用信息")
        self.driver.execute_script(
            "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === '问题反馈').click()")
        self.session.wait_text("上提交问题")
        link = self.driver.find_element(By.XPATH, "//a[normalize-space()='GitHub Issues']")
        self.assertEqual(link.get_attribute("href"), page + "/issues/new")
        self.assertEqual(link.get_attribute("target"), "_blank")


class FileChooserFitsTheScreen:
    def chooser(self):
        deadline = time.time() + 15
        while time.time() < deadline:
            found = self.display.search("--onlyvisible", "--name", "^打开$")
            if found:
                return found[0]
            time.sleep(0.2)
        self.fail("the file chooser did not open")

    def test_chooser_opens_inside_the_work_area(self):
        self.open_fresh("/file-tools/file-analyzer", "文件分析")
        self.button("选择文件").click()
        window = self.chooser()
        # Let the window manager place and size it.
        time.sleep(1)
        shape = dict(line.split("=") for line in
                     self.display.run("xdotool", "getwindowgeometry", "--shell", window).stdout.split())
        x, y, w, h = (int(shape[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        self.addCleanup(self.display.run, "xdotool", "windowactivate", "--sync", window, "key", "Escape")
        self.assertGreaterEqual(x, 0, shape)
        self.assertGreaterEqual(y, 0, shape)
        self.assertLessEqual(x + w, SCREEN[0], shape)
        self.assertLessEqual(y + h, SCREEN[1], shape)


# A program's start is most of what a class costs: the tests that need the
# same program share one (the classes above are their parts), and the two
# programs with another setting run beside it.
class LightPage(LightControls, MessagesInView, FileChooserFitsTheScreen, FitTest):
    """The page in the light scheme: its drop-downs, a message line scrolled
    into view, the native file chooser."""


class AtEverySize(EveryWindowSize, FitTest, ApiServerPageTest):
    """The views at the window's smaller sizes, in a program of their own
    (its window changes size); the update check asks the API's stand-in."""


class WithTheApiServer(RepositoryFromTheInstallation, LongMessages, ApiServerPageTest):
    """The installation names a repository of its own and the code-hosting
    API's stand-in: the issue link, and long failure texts."""


if __name__ == "__main__":
    desktop.main_classes_side_by_side()
