"""The page's bridge in the real program under Xvfb: calls go as WebKit's
script messages with reply, each call gets its own answer once (answers come
back in any order), large calls and answers arrive whole, a frame that is
not our page is refused, even one of our own address, and the answers of a
page that was loaded again go nowhere in the new one."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402
from test_page_recovery import HeldApi  # noqa: E402

# Makes every script message to our handler fail, until the page is loaded again.
SPOIL_SCRIPT_MESSAGES = (
    "window.webkit.messageHandlers.quillfen.postMessage = () => Promise.reject('script message');")

# Many calls at once, of every kind of answer (at once, from a worker, refused
# by the grant, unknown names carrying their number); answers [[i, outcome]...]
# in the order they came back.
BURST_SCRIPT = """
const [count, done] = [arguments[0], arguments[arguments.length - 1]];
const calls = [];
for (let i = 0; i < count; i++) {
  const kind = i % 5;
  const [cmd, args] = kind === 0 ? ['get_system_info', {}]
    : kind === 1 ? ['get_app_settings', {}]
    : kind === 2 ? ['plugin:dialog|message', { message: String(i) }]
    : kind === 3 ? ['rename_files', { files: 'not a list ' + i }]
    : ['no_such_' + i, {}];
  calls.push(window.__bridge.invoke(cmd, args));
}
const order = [];
Promise.all(calls.map((p, i) => p.then(
  (v) => { order.push(i); return ['ok', v]; },
  (e) => { order.push(i); return ['error', String(e)]; })))
  .then((outcomes) => done({ outcomes, order }));
"""


def expected_outcome(i, settings):
    kind = i % 5
    if kind == 0:
        return ["ok", None]  # checked apart: the system information
    if kind == 1:
        return ["ok", settings]
    if kind == 2:
        return ["error", "Command plugin:dialog|message not allowed by ACL"]
    if kind == 3:
        return ["error", None]  # checked apart: names the command and the key
    return ["error", "Command no_such_%d not found" % i]


class BridgeChecks:
    """The answers the page gets."""

    def check_burst(self, session):
        settings = session.invoke("get_app_settings")
        self.assertEqual(settings[0], "ok")
        got = session.driver.execute_async_script(BURST_SCRIPT, 200)
        self.assertEqual(sorted(got["order"]), list(range(200)), "every call answered once")
        for i, outcome in enumerate(got["outcomes"]):
            with self.subTest(call=i):
                want = expected_outcome(i, settings[1])
                self.assertEqual(outcome[0], want[0])
                if i % 5 == 0:
                    self.assertEqual(outcome[1]["app_version"], "0.1.2")
                elif i % 5 == 3:
                    self.assertIn("rename_files", outcome[1])
                    self.assertIn("files", outcome[1])
                else:
                    self.assertEqual(outcome[1], want[1])

    def check_texts(self, session):
        cases = [
            ("plugin:event|listen", {}, ["error", "Command plugin:event|listen not allowed by ACL"]),
            ("no_such_command", {}, ["error", "Command no_such_command not found"]),
            ("plugin:window|is_visible", {}, ["ok", True]),
        ]
        for cmd, args, expected in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(session.invoke(cmd, args), expected)
        # What the page cannot turn into JSON fails there, as before.
        self.assertEqual(
            session.driver.execute_script(
                "const a = {}; a.a = a; try { window.__bridge.invoke('get_system_info', a); return 'sent'; }"
                " catch (e) { return e instanceof TypeError ? 'TypeError' : String(e); }"),
            "TypeError")

    def log(self, session):
        with open(session.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()


# A frame's script posting to the handler WebKit gives every frame, without
# the key only our page's bridge script holds (a call's text alone, and one
# after a guessed key): [outcome, text] per message.
CHILD_FRAME_SCRIPT = """
const done = arguments[arguments.length - 1];
const f = document.createElement('iframe');
f.src = '/about';
f.onload = async () => {
  const w = f.contentWindow;
  const call = JSON.stringify({ cmd: 'get_system_info', args: {} });
  const got = [typeof w.__bridge];
  for (const message of [call, '0'.repeat(32) + call]) {
    got.push(await w.webkit.messageHandlers.quillfen.postMessage(message)
      .then((v) => ['ok', v], (e) => ['error', e.message]));
  }
  f.remove();
  done(got);
};
document.body.appendChild(f);
"""


class ThroughScriptMessages(unittest.TestCase, BridgeChecks):
    @classmethod
    def setUpClass(cls):
        cls.display = desktop.Display()
        cls.session = desktop.Session(cls.display)
        cls.driver = cls.session.driver
        cls.session.wait_for("return document.querySelector('.title-text')")

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.display.close()

    def reload(self):
        self.driver.get(desktop.ORIGIN)
        self.session.wait_for("return document.querySelector('.title-text')")

    def test_each_call_gets_its_own_answer_once(self):
        self.check_burst(self.session)
        self.check_texts(self.session)

    def test_calls_go_as_script_messages_after_a_reload_too(self):
        # A reload (a new window object) gets the bridge again.
        self.driver.refresh()
        self.session.wait_for("return document.querySelector('.title-text')")
        self.assertEqual(self.session.invoke("get_system_info")[0], "ok")
        # The calls went as script messages: spoiling them spoils the call.
        self.driver.execute_script(SPOIL_SCRIPT_MESSAGES)
        try:
            self.assertEqual(self.session.invoke("get_system_info"), ["error", "script message"])
        finally:
            self.reload()

    def test_large_calls_and_answers_arrive_whole(self):
        # An unknown name of 8 MiB (with 8 MiB of arguments) comes back whole
        # in its refusal.
        got = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const name = 'no_such_' + 'x'.repeat(8 << 20);"
            "window.__bridge.invoke(name, { pad: 'y'.repeat(8 << 20) })"
            ".then(() => done('answered'), (e) => done(e === 'Command ' + name + ' not found' ? 'whole' : e.length));")
        self.assertEqual(got, "whole")
        self.assertEqual(self.session.invoke("get_system_info")[0], "ok")

    def test_a_child_frame_is_refused(self):
        # A frame of our own address inside our page is still not our page.
        got = self.driver.execute_async_script(CHILD_FRAME_SCRIPT)
        refused = ["error", "Command get_system_info not allowed by ACL"]
        self.assertEqual(got, ["undefined", refused, ["error", "invalid bridge message"]])
        self.assertEqual(self.session.invoke("get_system_info")[0], "ok")


# Starts `count` update checks without waiting for them; their outcomes go to
# window.__checks as they come.
START_CHECKS = """
window.__checks = [];
for (let i = 0; i < arguments[0]; i++) {
  window.__bridge.invoke('check_for_updates').then(
    (v) => window.__checks.push(['ok', v]), (e) => window.__checks.push(['error', String(e)]));
}
"""
NEWER, OLDER = b'[{"tag_name": "v9.9.9"}]', b'[{"tag_name": "v0.1.0"}]'


class AnswersOfAPageLoadedAgain(unittest.TestCase):
    """Calls left waiting by a page that was loaded again are answered into
    the new page, which never made them: it takes none of them for its own
    calls, which wait on."""

    def setUp(self):
        self.display = desktop.Display()
        self.addCleanup(self.display.close)
        self.api = HeldApi()
        self.addCleanup(self.api.close)
        self.session = desktop.Session(self.display, env={"QUILLFEN_API_BASE_URL": self.api.url})
        self.addCleanup(self.session.close)
        self.driver = self.session.driver
        self.session.wait_for("return document.querySelector('.title-text')")

    def wait_until(self, check, message):
        deadline = time.time() + desktop.WAIT
        while not check():
            if time.time() > deadline:
                self.fail(message)
            time.sleep(0.05)

    def log(self):
        with open(self.session.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_go_nowhere_in_the_new_page(self):
        calls = 10
        # The page's own update check (made a while after its load), then
        # ours: all held. The new page numbers its calls as the old one did.
        self.wait_until(lambda: self.api.held() >= 1, "the page made no update check")
        old = self.api.held() + calls
        self.driver.execute_script(START_CHECKS, calls)
        self.wait_until(lambda: self.api.held() == old, "the old page's checks were not all made")
        self.driver.refresh()
        self.session.wait_for("return document.querySelector('.title-text')")
        self.driver.execute_script(START_CHECKS, calls)
        self.wait_until(lambda: self.api.held() >= old + calls, "the new page's checks were not all made")
        # The old page's checks end now, with a newer release: the program
        # says so for each, and then answers a later call of the new page.
        seen = self.log().count("序列化后的 JSON: ")
        self.api.release(old, NEWER)
        self.wait_until(lambda: self.log().count("序列化后的 JSON: ") >= seen + old,
                        "the old page's checks did not end")
        self.assertEqual(self.session.invoke("get_app_settings")[0], "ok")
        self.assertEqual(self.driver.execute_script("return window.__checks"), [])
        # Its own checks are its own answers.
        self.api.release(body=OLDER)
        self.wait_until(lambda: len(self.driver.execute_script("return window.__checks")) == calls,
                        "the new page's checks were not answered")
        for outcome in self.driver.execute_script("return window.__checks"):
            self.assertEqual(outcome[0], "ok", outcome)
            self.assertFalse(outcome[1]["hasUpdate"], outcome)


if __name__ == "__main__":
    unittest.main()
