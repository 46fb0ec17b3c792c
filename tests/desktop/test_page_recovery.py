"""The real program, started as a user starts it, when its web process is
killed: the page comes back, a few times in a row; past that the window shows
a native message on an opaque background instead of staying transparent and
empty, the program keeps running and its button ends it. Calls the lost page
left waiting are answered late without harm."""
import collections
import os
import signal
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402

# How often the page comes back in a row before the message shows.
RETURNS = 3


class HeldApi:
    """The code-hosting service's API on 127.0.0.1, holding every request
    (the page's update check, made a few seconds after each load) until
    `release` answers the first `count` held ones (all, unless told) with the
    release list `body` (an empty one, unless told)."""

    def __init__(self):
        self._held = []
        self._lock = threading.Lock()
        api = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                request = {"released": threading.Event(), "body": b"[]"}
                with api._lock:
                    api._held.append(request)
                request["released"].wait(desktop.WAIT)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(request["body"])))
                self.end_headers()
                self.wfile.write(request["body"])

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def held(self):
        with self._lock:
            return len(self._held)

    def release(self, count=None, body=b"[]"):
        with self._lock:
            count = len(self._held) if count is None else count
            released, self._held = self._held[:count], self._held[count:]
        for r in released:
            r["body"] = body
            r["released"].set()

    def close(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()


class PageRecoveryTest(unittest.TestCase):
    def setUp(self):
        self.display = desktop.Display()
        self.addCleanup(self.display.close)
        self.api = HeldApi()
        self.addCleanup(self.api.close)
        self.program = desktop.NormalProgram(self.display, env={"QUILLFEN_API_BASE_URL": self.api.url})
        self.addCleanup(self.program.close)

    def wait_until(self, check, message):
        deadline = time.time() + desktop.WAIT
        while time.time() < deadline:
            self.assertIsNone(self.program.process.poll(), "the program ended:\n" + self.program.stderr())
            value = check()
            if value:
                return value
            time.sleep(0.05)
        self.fail(message + "\n" + self.program.stderr()[-3000:])

    def load_mark(self):
        with open(self.program.mark) as f:
            return f.read().strip()

    def kill_web_process_with_a_call_waiting(self):
        """Waits for the page's update check to reach the API (a call of the
        page's that is not answered yet), then kills the web process."""
        self.wait_until(self.api.held, "the page made no call")
        web = self.wait_until(lambda: desktop.web_processes(self.program.process.pid), "no web process")
        self.assertEqual(len(web), 1, web)
        os.kill(web[0], signal.SIGKILL)
        self.wait_until(lambda: web[0] not in desktop.web_processes(self.program.process.pid),
                        "the web process stayed")

    def message_shows(self):
        """Whether the window shows the message's panel: one opaque colour
        nearly everywhere (the page, even the last picture of a lost one,
        has its title bar, icon bar and cards; a window with nothing in it
        shows the screen behind)."""
        x, y, w, h = self.program.geometry()
        width, _, pixels = desktop.screen_pixels(self.display)
        bare = pixels[0:3]  # the screen's corner, which the centred window leaves free
        points = [pixels[3 * (row * width + col):3 * (row * width + col) + 3]
                  for row in range(y, y + h, 7) for col in range(x, x + w, 7)]
        colour, count = collections.Counter(points).most_common(1)[0]
        return colour != bare and count / len(points) > 0.95

    def test_the_page_comes_back_then_the_message_shows(self):
        for i in range(RETURNS):
            with self.subTest(end=i + 1):
                before = self.load_mark()
                self.kill_web_process_with_a_call_waiting()
                # Loaded again in a new web process (which calls the program
                # again: the next round waits for its update check).
                self.wait_until(lambda: self.load_mark() != before, "the page did not come back")
                # The lost page's call is answered now, into nothing.
                self.api.release()
        before = self.load_mark()
        self.kill_web_process_with_a_call_waiting()
        self.wait_until(self.message_shows, "the message did not show")
        self.api.release()
        self.assertEqual(self.load_mark(), before, "the page came back once more")
        self.assertEqual(desktop.web_processes(self.program.process.pid), [])
        self.assertEqual(self.program.windows("^砚禾工具箱$"), [self.program.window])
        # The message's button has the focus and ends the program.
        self.display.run("xdotool", "windowactivate", "--sync", self.program.window)
        self.program.keys("Return")
        self.assertEqual(self.program.process.wait(desktop.WAIT), 0, self.program.stderr())
        self.assertEqual(self.program.stderr().count("web process crashed; loading the page again"), RETURNS)
        self.assertEqual(self.program.stderr().count("web process crashed; the page is not loaded again"), 1)


if __name__ == "__main__":
    unittest.main()
