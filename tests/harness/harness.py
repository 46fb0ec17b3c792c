"""Drives build/bin/quillfen-bridge: JSON lines in, JSON lines out.

Every harness gets its own temporary XDG_CONFIG_HOME and HOME, so no test
reads or writes the developer's settings or autostart entry.
"""
import json
import os
import queue
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("QUILLFEN_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")
BRIDGE = os.path.join(BIN, "quillfen-bridge")
# How long a wait for an answer or an event lasts. Only a failing test waits
# this long; key derivation alone can take a minute on a machine whose cores
# are all busy, and longer under a sanitizer.
WAIT = 120


def _id_key(id):
    return json.dumps(id, sort_keys=True, ensure_ascii=False)


class Harness:
    """One harness process. Every answer is checked against the requests sent,
    whether or not a test waits for it: a request answered twice, or an answer
    to an id never sent, fails the test (at the next wait, or at the end)."""

    def __init__(self, *args, env=None, config_dir=None, settings_text=None, program=None):
        self.home = tempfile.mkdtemp(prefix="quillfen-home-")
        self.config = config_dir or os.path.join(self.home, "config")
        os.makedirs(self.config, exist_ok=True)
        if settings_text is not None:
            os.makedirs(os.path.join(self.config, "quillfen"), exist_ok=True)
            with open(self.settings_path, "wb") as f:
                f.write(settings_text if isinstance(settings_text, bytes) else settings_text.encode())
        full_env = dict(os.environ)
        full_env["HOME"] = self.home
        full_env["XDG_CONFIG_HOME"] = self.config
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        self._lock = threading.Lock()
        self._unanswered = {}  # id key -> requests sent and not yet answered
        self._answered = set()
        self._protocol_errors_allowed = 0
        self.faults = []
        self.proc = subprocess.Popen([program or BRIDGE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self.lines = queue.Queue()
        self.events = []
        self._stderr = []
        self._last_stderr = time.time()
        self._err_lock = threading.Lock()
        self._err_partial = b""
        self._err_fd = self.proc.stderr.fileno()
        os.set_blocking(self._err_fd, False)
        self._next_id = 0
        self._out_thread = threading.Thread(target=self._read_out, daemon=True)
        self._out_thread.start()
        self._err_thread = threading.Thread(target=self._read_err, daemon=True)
        self._err_thread.start()

    @property
    def command_lines(self):
        """The diagnostic lines after the setup step's own (all of them with
        --before-setup): setup always ends by showing the window."""
        lines = list(self.stderr_lines)
        if "显示主窗口" in lines:
            return lines[lines.index("显示主窗口") + 1:]
        return lines

    @property
    def settings_path(self):
        return os.path.join(self.config, "quillfen", "settings.json")

    def _read_out(self):
        for raw in self.proc.stdout:
            line = json.loads(raw)
            if isinstance(line, dict) and "event" not in line:
                self._count_answer(line)
            self.lines.put(line)
        self.lines.put(None)

    def _expect_answer(self, text):
        """Notes the answer a line sent will get: a well-formed request one
        with its id; any other line (an injection, a malformed line) at most
        one protocol error, with a null id."""
        try:
            line = json.loads(text)
        except (ValueError, RecursionError):
            line = None
        request = (isinstance(line, dict) and isinstance(line.get("cmd"), str)
                   and isinstance(line.get("bytes", ""), str))
        with self._lock:
            if request:
                key = _id_key(line.get("id"))
                self._unanswered[key] = self._unanswered.get(key, 0) + 1
            else:
                self._protocol_errors_allowed += 1

    def _count_answer(self, line):
        key = _id_key(line.get("id"))
        with self._lock:
            if self._unanswered.get(key, 0) > 0:
                self._unanswered[key] -= 1
                self._answered.add(key)
            elif line.get("id") is None and self._protocol_errors_allowed > 0:
                self._protocol_errors_allowed -= 1
            elif key in self._answered:
                self.faults.append("request %s answered twice: %s" % (key, json.dumps(line, ensure_ascii=False)))
            else:
                self.faults.append("answer to an id never sent: %s" % json.dumps(line, ensure_ascii=False))

    def check_answers(self):
        """Fails if the harness answered a request twice or answered an id never sent."""
        with self._lock:
            faults = list(self.faults)
        if faults:
            raise AssertionError("; ".join(faults))

    def _drain_err(self):
        """Takes every byte standard error holds right now off the pipe (the
        pipe is non-blocking); False once the harness has closed it."""
        with self._err_lock:
            while True:
                try:
                    data = os.read(self._err_fd, 65536)
                except BlockingIOError:
                    return True
                except OSError:
                    return False
                if not data:
                    if self._err_partial:
                        self._stderr.append(self._err_partial.decode("utf-8", "replace"))
                        self._err_partial = b""
                    return False
                self._last_stderr = time.time()
                *complete, self._err_partial = (self._err_partial + data).split(b"\n")
                self._stderr.extend(raw.decode("utf-8", "replace") for raw in complete)

    def _read_err(self):
        while True:
            try:
                select.select([self._err_fd], [], [])
            except (OSError, ValueError):
                return
            if not self._drain_err():
                return

    @property
    def stderr_lines(self):
        """The diagnostic lines so far. The harness writes a line before the
        answer that follows it, so every line written before an answer we hold
        is already in the pipe: reading the pipe here, rather than trusting
        the reader thread to have got to it, takes them all whatever the
        machine's load. Lines that come later still get a moment of quiet."""
        self._drain_err()
        deadline = time.time() + 2
        while time.time() < deadline and time.time() - self._last_stderr < 0.15:
            time.sleep(0.02)
            self._drain_err()
        return self._stderr

    def send(self, obj):
        text = obj if isinstance(obj, str) else json.dumps(obj, ensure_ascii=False)
        self._expect_answer(text)
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def request(self, cmd, args=None, id=None, **extra):
        if id is None:
            self._next_id += 1
            id = self._next_id
        line = {"id": id, "cmd": cmd, **extra}
        if args is not None:
            line["args"] = args
        self.send(line)
        return id

    def next_line(self, timeout=WAIT):
        line = self.lines.get(timeout=timeout)
        self.check_answers()
        if line is not None and "event" in line:
            self.events.append(line)
        return line

    def answer(self, id, timeout=WAIT):
        """Waits for the answer to `id`; events seen meanwhile are kept in self.events."""
        deadline = time.time() + timeout
        while True:
            line = self.next_line(timeout=max(0.1, deadline - time.time()))
            if line is None:
                raise AssertionError("harness ended before answering %r; stderr: %s" % (id, self.stderr_lines))
            if "event" not in line and line.get("id") == id:
                return line

    def answers(self, ids, timeout=WAIT):
        """Waits for the answers to every id in `ids`, whatever their order;
        returns them in the order they arrived."""
        wanted = set(ids)
        got = []
        deadline = time.time() + timeout
        while wanted:
            line = self.next_line(timeout=max(0.1, deadline - time.time()))
            if line is None:
                raise AssertionError("harness ended before answering %r; stderr: %s" % (wanted, self.stderr_lines))
            if "event" not in line and line.get("id") in wanted:
                wanted.discard(line["id"])
                got.append(line)
        return got

    def call(self, cmd, args=None, timeout=WAIT, **extra):
        return self.answer(self.request(cmd, args, **extra), timeout=timeout)

    def ok(self, cmd, args=None, timeout=WAIT):
        line = self.call(cmd, args, timeout=timeout)
        if not line["ok"]:
            raise AssertionError("%s failed: %s" % (cmd, line["error"]))
        return line["value"]

    def error(self, cmd, args=None, timeout=WAIT):
        line = self.call(cmd, args, timeout=timeout)
        if line["ok"]:
            raise AssertionError("%s succeeded with %r" % (cmd, line["value"]))
        return line["error"]

    def wait_event(self, predicate, timeout=WAIT):
        for e in self.events:
            if predicate(e):
                self.events.remove(e)
                return e
        deadline = time.time() + timeout
        while True:
            line = self.next_line(timeout=max(0.1, deadline - time.time()))
            if line is None:
                raise AssertionError("harness ended before the event")
            if "event" in line and predicate(line):
                self.events.remove(line)
                return line

    def close(self, timeout=WAIT):
        """Ends the input and returns (exit status, remaining lines)."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        rest = []
        deadline = time.time() + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.time()))
            if line is None:
                break
            rest.append(line)
        status = self.proc.wait(timeout=timeout)
        self._err_thread.join(timeout=5)
        self.check_answers()
        return status, rest

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out_thread.join(timeout=5)
        shutil.rmtree(self.home, ignore_errors=True)
        self.check_answers()


class HarnessTest(unittest.TestCase):
    """Gives each test a `start()` that is cleaned up afterwards."""

    def start(self, *args, **kwargs):
        h = Harness(*args, **kwargs)
        self.addCleanup(h.cleanup)
        return h

    def tmpdir(self, prefix="quillfen-files-"):
        d = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, d, True)
        return d


class WorkFolderTest(HarnessTest):
    """A harness test with a temporary folder for the files it hands over."""

    folder_prefix = "quillfen-files-"

    def setUp(self):
        self.dir = self.tmpdir(self.folder_prefix)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def put(self, name, data=b"x"):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()
