"""The page's bridge in the real program under Xvfb: calls go through our
web-process extension and its socket, each call gets its own answer once
(answers come back in any order), a frame that is not our page is refused,
nobody but our web process may use the socket, and a program without the
extension answers the same through script messages after saying so once."""
import os
import shutil
import socket
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402

FALLBACK_LINE = "page bridge: no web extension at "

# Many calls at once, of every kind of answer (at once, from a worker, refused
# by the grant, unknown names carrying their number); answers [[i, outcome]...]
# in the order they came back.
SPOIL_SCRIPT_MESSAGES = (
    "window.webkit.messageHandlers.quillfen.postMessage = () => Promise.reject('script message');")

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
    """The answers every transport must give alike."""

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


def listening_address(pid):
    """The abstract socket names the process listens on."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    names = []
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            parts = line.split()
            # Flags 00010000 mark a listening socket; abstract names start with "@".
            if len(parts) >= 8 and parts[6] in inodes and parts[3] == "00010000" and parts[7].startswith("@"):
                names.append(parts[7][1:])
    return names


def frame(body):
    return struct.pack("<I", len(body)) + body


def call_frame(call_id, uri, message):
    return frame(struct.pack("<QBI", call_id, 1, len(uri)) + uri + message)


class WithTheExtension(unittest.TestCase, BridgeChecks):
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

    def test_calls_go_through_the_extension(self):
        self.assertEqual(self.driver.execute_script("return typeof window.__quillfenPageChannel"), "undefined")
        # With script messages out of order, the page still gets its answers.
        self.driver.execute_script(SPOIL_SCRIPT_MESSAGES)
        try:
            status, info = self.session.invoke("get_system_info")
            self.assertEqual((status, info["app_version"]), ("ok", "0.1.2"))
        finally:
            self.driver.get(desktop.ORIGIN)
            self.session.wait_for("return document.querySelector('.title-text')")
        self.assertNotIn("page bridge:", self.log(self.session))

    def test_each_call_gets_its_own_answer_once(self):
        self.check_burst(self.session)
        self.check_texts(self.session)

    def test_a_child_frame_is_refused(self):
        # A frame of our own address inside our page is still not our page.
        got = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const f = document.createElement('iframe');
            f.src = '/about';
            f.onload = () => {
              const post = f.contentWindow.__quillfenPageChannel;
              if (typeof post !== 'function') return done('no channel in the frame');
              post(JSON.stringify({ cmd: 'get_system_info', args: {} }), (r) => { f.remove(); done(r); });
            };
            document.body.appendChild(f);
        """)
        self.assertEqual(got, {"ok": False, "error": "Command get_system_info not allowed by ACL"})
        self.assertEqual(self.session.invoke("get_system_info")[0], "ok")

    def test_only_our_web_process_may_use_the_socket(self):
        names = [n for p in self.session.program_pids() for n in listening_address(p)]
        self.assertEqual(len(names), 1, names)
        call = call_frame(1, b"quillfen://localhost/", b'{"cmd":"get_system_info","args":{}}')
        for first in (frame(b"0" * 64), call, frame(b"x" * 300)):
            with self.subTest(first=first[:12]):
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(10)
                    s.connect("\0" + names[0])
                    s.sendall(first + call)
                    self.assertEqual(s.recv(100), b"", "closed without an answer")
        self.assertEqual(self.session.invoke("get_system_info")[0], "ok")


class WithoutTheExtension(unittest.TestCase, BridgeChecks):
    """The program copied to a folder of its own, with no extension beside it."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quillfen-no-extension-")
        cls.program = os.path.join(cls.folder, "quillfen-toolbox")
        shutil.copy2(desktop.PROGRAM, cls.program)
        cls.display = desktop.Display()
        cls.session = desktop.Session(cls.display, program=cls.program)
        cls.session.wait_for("return document.querySelector('.title-text')")

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.display.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_answers_the_same_through_script_messages_and_says_so_once(self):
        self.check_burst(self.session)
        self.check_texts(self.session)
        # A reload (a new window object) finds no channel either and says nothing more.
        self.session.driver.refresh()
        self.session.wait_for("return document.querySelector('.title-text')")
        self.assertEqual(self.session.invoke("get_system_info")[0], "ok")
        log = self.log(self.session)
        self.assertEqual(log.count(FALLBACK_LINE), 1, log)
        # The calls went as script messages: spoiling them spoils the call.
        self.session.driver.execute_script(SPOIL_SCRIPT_MESSAGES)
        self.assertEqual(self.session.invoke("get_system_info"), ["error", "script message"])
        self.assertIn(FALLBACK_LINE + os.path.join(self.folder, "web-extensions", "libquillfen-page-bridge.so"), log)


if __name__ == "__main__":
    unittest.main()
