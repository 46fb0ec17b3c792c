"""Runs the real program under Xvfb, with openbox and xcompmgr, driven by
WebKit's WebDriver through selenium.

Every session gets its own X display (Xvfb picks a free number itself), its
own driver port and a temporary HOME and XDG_CONFIG_HOME, so tests can run in
parallel and never touch the developer's settings.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

BIN = os.environ.get("QUILLFEN_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")
PROGRAM = os.path.abspath(os.path.join(BIN, "quillfen-toolbox"))
DRIVER = "/usr/bin/WebKitWebDriver"
ORIGIN = "quillfen://localhost/"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Display:
    """An Xvfb server on a display number of its own choosing, with a window
    manager (iconify and maximise need one) and a compositor (transparency)."""

    def __init__(self, width=1280, height=800):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()
        env = dict(os.environ, DISPLAY=self.name)
        self.helpers = [
            subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            subprocess.Popen(["xcompmgr"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        ]
        time.sleep(0.3)

    def run(self, *args):
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.name), capture_output=True, text=True,
                              timeout=30)

    def close(self):
        for p in self.helpers + [self.xvfb]:
            p.terminate()
        for p in self.helpers + [self.xvfb]:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


class Session:
    """The program started by WebKitWebDriver with --automation."""

    def __init__(self, display):
        self.home = tempfile.mkdtemp(prefix="quillfen-desktop-")
        self.config = os.path.join(self.home, "config")
        os.makedirs(self.config)
        self.stderr_path = os.path.join(self.home, "program.log")
        env = dict(os.environ, DISPLAY=display.name, HOME=self.home, XDG_CONFIG_HOME=self.config)
        # The driver starts the program with its own environment.
        self.saved_env = {k: os.environ.get(k) for k in ("DISPLAY", "HOME", "XDG_CONFIG_HOME")}
        os.environ.update(DISPLAY=display.name, HOME=self.home, XDG_CONFIG_HOME=self.config)
        options = Options()
        options.binary_location = PROGRAM
        options.add_argument("--automation")
        # The driver matches this against the name the program gives its
        # automation session.
        options.set_capability("browserName", "quillfen-toolbox")
        options.set_capability("version", None)
        try:
            self.driver = webdriver.WebKitGTK(executable_path=DRIVER, port=free_port(), options=options,
                                              service_log_path=self.stderr_path)
        finally:
            for k, v in self.saved_env.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        self.service = self.driver.service
        self.driver.set_script_timeout(30)

    def program_pids(self):
        """The program's processes started by this session's driver."""
        out = subprocess.run(["pgrep", "-P", str(self.service.process.pid)], capture_output=True, text=True)
        return [int(p) for p in out.stdout.split()]

    def invoke(self, cmd, args=None):
        """Calls the bridge from the page; returns ("ok", value) or ("error", text)."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__bridge.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v]), e => done(['error', String(e)]));",
            cmd, args or {})

    def wait_for(self, script, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = self.driver.execute_script(script)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("timed out waiting for: " + script)

    def close(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        shutil.rmtree(self.home, ignore_errors=True)
