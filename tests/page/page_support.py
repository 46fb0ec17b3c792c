"""Support for the page's browser tests: the real program under Xvfb driven
through WebKit's WebDriver (see tests/desktop/desktop.py), plus a page-side
answerer for the native file dialogs so tests need no file chooser."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "desktop"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
import desktop  # noqa: E402
from servers.api_server import ApiServer, Reply  # noqa: E402

from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402,F401
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

# Wraps window.__bridge.invoke for the plugin:dialog|... names only: each call
# takes the next queued answer (null = cancel). Every other command goes to the
# real backend. Installed again after every reload.
DIALOG_ANSWERER = """
if (!window.__dialogAnswers) {
  window.__dialogAnswers = [];
  window.__dialogCalls = [];
  const real = window.__bridge.invoke.bind(window.__bridge);
  window.__bridge.invoke = function (cmd, args) {
    if (typeof cmd === 'string' && cmd.startsWith('plugin:dialog|')) {
      window.__dialogCalls.push({cmd, args});
      if (window.__dialogAnswers.length === 0) return Promise.reject('test: no dialog answer queued for ' + cmd);
      return Promise.resolve(window.__dialogAnswers.shift());
    }
    return real(cmd, args);
  };
}
"""


class PageSession(desktop.Session):
    """A program session with extra environment variables for the program."""

    def __init__(self, display, env=None, gtk_settings=None):
        with desktop.changed_environ(env or {}):
            super().__init__(display, gtk_settings=gtk_settings)

    def answer_dialogs(self, *answers):
        """Queues answers for the next native dialog calls of the page."""
        self.driver.execute_script(DIALOG_ANSWERER)
        self.driver.execute_script("window.__dialogAnswers.push(...arguments[0]);", list(answers))

    def dialog_calls(self):
        return self.driver.execute_script("return window.__dialogCalls || [];")

    def go(self, path):
        """Navigates inside the page without a reload (as a click would)."""
        self.driver.execute_script("window.history.pushState({}, '', arguments[0]);"
                                   "window.dispatchEvent(new PopStateEvent('popstate'));", path)

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def wait_text(self, needle, timeout=desktop.WAIT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                # The driver's text of an element walks the whole page to
                # judge what is shown, a second or more on a busy machine:
                # it is asked only once the engine's own rendered text
                # (innerText, which leaves out what is not drawn) holds the
                # needle, and it decides.
                if (self.driver.execute_script("return document.body.innerText.includes(arguments[0])", needle)
                        and needle in self.text()):
                    return
            except WebDriverException:
                pass  # the driver did not answer this once (a busy machine); ask again
            time.sleep(0.1)
        raise AssertionError("timed out waiting for text %r; page shows:\n%s" % (needle, self.text()))

    def screenshot(self, name):
        """Keeps a screenshot as a test artefact (not in git)."""
        folder = os.path.join(os.path.dirname(__file__), "..", "..", "build", "page-screenshots")
        os.makedirs(folder, exist_ok=True)
        self.driver.save_screenshot(os.path.join(folder, name + ".png"))


class PageTest(unittest.TestCase):
    """One display and one program session per test class."""

    env = None
    gtk_settings = None
    # Whether the display has a tray (trayer), which the window can hide to.
    tray = False

    @classmethod
    def setUpClass(cls):
        cls.display = desktop.Display(tray=cls.tray)
        cls.session = PageSession(cls.display, env=cls.env, gtk_settings=cls.gtk_settings)
        cls.driver = cls.session.driver

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.display.close()

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def button(self, text, timeout=desktop.WAIT):
        """The button with that text, once it is shown (a button still
        sliding in is not yet interactable)."""
        locator = (By.XPATH, "//button[normalize-space()='%s']" % text)
        return WebDriverWait(self.driver, timeout).until(expected_conditions.visibility_of_element_located(locator))


class ApiServerPageTest(PageTest):
    """The installation settings point at a stand-in of the code-hosting API."""

    @classmethod
    def first_reply(cls):
        """The stand-in's answer until a test sets another; `cls.server` is up."""
        return Reply(body=[{"tag_name": "v0.1.0"}])

    @classmethod
    def extra_env(cls):
        return {}

    @classmethod
    def setUpClass(cls):
        cls.server = ApiServer()
        cls.server.reply = cls.first_reply()
        cls.env = {**cls.server.env(), "QUILLFEN_FEEDBACK_API_TOKEN": "test-token", **cls.extra_env()}
        try:
            super().setUpClass()
        except Exception:
            cls.server.close()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.server.close()
