"""Runs the real program under Xvfb, with openbox and xcompmgr, or in a
Wayland session (weston's headless back-end, with or without XWayland), with
a private D-Bus session bus when a test needs one, driven by WebKit's
WebDriver through selenium or by xdotool.

Every session gets its own X display (Xvfb and weston pick a free number
themselves), its own driver port and a temporary HOME and XDG_CONFIG_HOME, so
tests can run in parallel and never touch the developer's settings. Every test
process has a D-Bus session bus of its own, so no program a test starts talks
to the desktop's (where a panel would take its tray icon).
"""
import atexit
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

BIN = os.environ.get("QUILLFEN_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")
PROGRAM = os.path.abspath(os.path.join(BIN, "quillfen-toolbox"))
DRIVER = "/usr/bin/WebKitWebDriver"
ORIGIN = "quillfen://localhost/"
# How long a test waits for the program to reach a state. Only a failing
# test waits this long, so it is generous: with every core busy the program
# can be many times slower than on an idle machine.
WAIT = 60


def process_tree(pid):
    """`pid` and every process below it (web and network processes)."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def web_processes(pid):
    """The web processes below the program `pid` that are running (not yet
    reaped ones left out)."""
    found = []
    for child in process_tree(pid)[1:]:
        try:
            with open(f"/proc/{child}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # "pid (comm) state ...": the name is cut to 15 bytes by the kernel.
        name, state = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:][:1]
        if name == "WebKitWebProces" and state != "Z":
            found.append(child)
    return found


def mapped_files(pid):
    """The paths of the files process `pid` has mapped (a path may hold spaces:
    it is everything after the line's first five fields)."""
    with open(f"/proc/{pid}/maps") as f:
        fields = (line.rstrip("\n").split(maxsplit=5) for line in f)
        return {f[5] for f in fields if len(f) == 6 and f[5].startswith("/")}


def speech_voices(pid):
    """The speech voice libraries of flite's (its voices and their languages
    and lexicons) that process `pid` has mapped."""
    return sorted(p for p in mapped_files(pid) if os.path.basename(p).startswith("libflite_cmu_"))


# The class of every window of the program (the bundle identifier, by which
# docks match the desktop entry), as an xdotool --class pattern.
WINDOW_CLASS = "^com\\.quillfen\\.toolbox$"

# Calls the bridge from the page; the answer is ["ok", value] or ["error", text].
INVOKE_SCRIPT = ("const done = arguments[arguments.length - 1];"
                 "window.__bridge.invoke(arguments[0], arguments[1])"
                 ".then(v => done(['ok', v]), e => done(['error', String(e)]));")


@contextlib.contextmanager
def private_session_bus():
    """A D-Bus session bus of our own for the block; yields its address."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--print-address", "--nofork"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    try:
        address = bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        yield address
    finally:
        stop_processes([bus])
        bus.stdout.close()


_TEST_PROCESS_BUS = contextlib.ExitStack()
os.environ["DBUS_SESSION_BUS_ADDRESS"] = _TEST_PROCESS_BUS.enter_context(private_session_bus())
atexit.register(_TEST_PROCESS_BUS.close)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb(width=1280, height=800):
    """Starts Xvfb on a display number of its own choosing; returns (process, ":N")."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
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
    return xvfb, ":" + number.decode().strip()


def stop_processes(processes):
    for p in processes:
        p.terminate()
    for p in processes:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()


def _set_environ(values):
    for k, v in values.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


@contextlib.contextmanager
def changed_environ(changes):
    """Applies `changes` to os.environ for the block (None removes a variable)
    and puts back what was there before."""
    saved = {k: os.environ.get(k) for k in changes}
    try:
        _set_environ(changes)
        yield
    finally:
        _set_environ(saved)


def start_driver(binary, log_path, env):
    """Starts WebKitWebDriver, which starts `binary --automation` with the
    driver's own environment: `env` is put there only while it starts."""
    options = Options()
    options.binary_location = binary
    options.add_argument("--automation")
    # The driver matches this against the name the program gives its
    # automation session.
    options.set_capability("browserName", "quillfen-toolbox")
    options.set_capability("version", None)
    with changed_environ(env):
        driver = webdriver.WebKitGTK(executable_path=DRIVER, port=free_port(), options=options,
                                     service_log_path=log_path)
    driver.set_script_timeout(WAIT)
    return driver


def openbox_config(mouse=""):
    """An openbox configuration without key bindings of its own (so a
    shortcut such as Alt+Space is the program's), one desktop, focus on new
    windows; `mouse` is its mouse bindings' XML, if any."""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<openbox_config xmlns="http://openbox.org/3.4/rc">\n'
            '  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>\n'
            '  <desktops><number>1</number></desktops>\n'
            '  <keyboard></keyboard>\n' + mouse + '</openbox_config>\n')


def find_windows(display_name, *criteria):
    """The ids of the windows `xdotool search` finds on the display with
    `criteria`. Debian's xdotool gives up the whole search, with an X error
    and no ids, when any window on the display closes while it reads it (a
    drag icon, a tooltip); such a search is made again."""
    env = dict(os.environ, DISPLAY=display_name)
    for _ in range(50):
        done = subprocess.run(["xdotool", "search", *criteria], env=env, capture_output=True, text=True, timeout=30)
        if "X Error" not in done.stderr:
            return done.stdout.split()
        time.sleep(0.05)
    raise AssertionError("xdotool search kept failing: " + done.stderr)


class Display:
    """An Xvfb server on a display number of its own choosing, with a window
    manager (iconify and maximise need one), a compositor (transparency) and,
    when asked, trayer as an X11 system tray."""

    def __init__(self, width=1280, height=800, tray=False):
        self.xvfb, self.name = start_xvfb(width, height)
        env = dict(os.environ, DISPLAY=self.name)
        self.helpers = [
            subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            subprocess.Popen(["xcompmgr"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        ]
        if tray:
            self.helpers.append(subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.3)

    def run(self, *args):
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.name), capture_output=True, text=True,
                              timeout=30)

    def search(self, *criteria):
        return find_windows(self.name, *criteria)

    def close(self):
        stop_processes(self.helpers + [self.xvfb])


class Weston:
    """A Wayland session: weston's headless back-end on a socket of its own in
    a private XDG_RUNTIME_DIR, with XWayland (its X display is `name`, as
    Display's is) or without (`name` is None). `env` holds what a program of
    the session gets besides DISPLAY: WAYLAND_DISPLAY and XDG_RUNTIME_DIR."""

    def __init__(self, xwayland=True):
        self.runtime = tempfile.mkdtemp(prefix="quillfen-wayland-")
        os.chmod(self.runtime, 0o700)
        self.socket = "wayland-quillfen"
        self.log = os.path.join(self.runtime, "weston.log")
        command = ["weston", "--backend=headless-backend.so", "--socket=" + self.socket, "--log=" + self.log,
                   "--idle-time=0"]
        if xwayland:
            command.append("--xwayland")
        self.process = subprocess.Popen(command, env=dict(os.environ, XDG_RUNTIME_DIR=self.runtime),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.name = None
        try:
            deadline = time.time() + WAIT
            while not (os.path.exists(os.path.join(self.runtime, self.socket)) and (self.name or not xwayland)):
                if time.time() > deadline or self.process.poll() is not None:
                    raise RuntimeError("weston did not start:\n" + self.log_text())
                if xwayland:
                    # weston takes the first free X display and says which.
                    for line in self.log_text().splitlines():
                        if "xserver listening on display " in line:
                            self.name = line.rsplit(" ", 1)[1].strip()
                time.sleep(0.05)
        except BaseException:
            self.close()
            raise
        self.env = dict(WAYLAND_DISPLAY=self.socket, XDG_RUNTIME_DIR=self.runtime)

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def run(self, *args):
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.name, **self.env), capture_output=True,
                              text=True, timeout=30)

    def search(self, *criteria):
        return find_windows(self.name, *criteria)

    def close(self):
        # XWayland and weston's own clients are its children, which outlive
        # it a while: they are ended first, while weston still holds them
        # (their ids cannot be reused before it reaps them).
        for pid in process_tree(self.process.pid)[1:]:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        stop_processes([self.process])
        shutil.rmtree(self.runtime, ignore_errors=True)


def main_classes_side_by_side():
    """Runs each test class of the suite being run (`__main__`) in a process
    of its own, all at once, then prints each one's output in order; fails
    when any of them failed. Each class has its own display and program, so
    they share nothing, and most of a class's time is spent waiting on its
    program. The processes stay in this one's process group, which
    tests/run_suite.py ends with the suite."""
    import __main__
    folder, name = os.path.split(os.path.abspath(__main__.__file__))
    module = os.path.splitext(name)[0]
    classes = [n for n, c in vars(__main__).items()
               if isinstance(c, type) and issubclass(c, unittest.TestCase) and c.__module__ == "__main__"
               and unittest.defaultTestLoader.getTestCaseNames(c)]
    runs = []
    for cls in classes:
        out = tempfile.TemporaryFile()
        runs.append((cls, out, subprocess.Popen([sys.executable, "-m", "unittest", module + "." + cls], cwd=folder,
                                                stdout=out, stderr=subprocess.STDOUT)))
    failed = []
    for cls, out, proc in runs:
        if proc.wait() != 0:
            failed.append(cls)
        out.seek(0)
        sys.stdout.write("--- %s\n%s" % (cls, out.read().decode(errors="replace")))
    sys.stdout.write("classes failed: %s\n" % (", ".join(failed) or "none"))
    sys.exit(1 if failed else 0)


# Prints a GTK setting as a GTK program sees it on $DISPLAY: from the display's
# settings manager if one runs, else from the user's settings file.
GTK_SETTING_SCRIPT = """
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
Gtk.init_check(sys.argv)
print(Gtk.Settings.get_default().get_property(sys.argv[1]))
"""


def write_gtk_settings(config, settings):
    """Writes GTK's own settings file under the configuration folder `config`."""
    folder = os.path.join(config, "gtk-3.0")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.ini"), "w") as f:
        f.write("[Settings]\n" + "".join("%s = %s\n" % kv for kv in settings.items()))


class Session:
    """The program (`program`, ours unless told) started by WebKitWebDriver
    with --automation; `gtk_settings` go into its GTK settings file, `env`
    into its environment."""

    def __init__(self, display, gtk_settings=None, program=None, env=None):
        self.display = display
        self.home = tempfile.mkdtemp(prefix="quillfen-desktop-")
        self.config = os.path.join(self.home, "config")
        os.makedirs(self.config)
        if gtk_settings:
            write_gtk_settings(self.config, gtk_settings)
        self.stderr_path = os.path.join(self.home, "program.log")
        self.driver = start_driver(program or PROGRAM, self.stderr_path,
                                   dict(env or {}, DISPLAY=display.name, HOME=self.home, XDG_CONFIG_HOME=self.config))
        self.service = self.driver.service

    def program_pids(self):
        """The program's processes started by this session's driver."""
        out = subprocess.run(["pgrep", "-P", str(self.service.process.pid)], capture_output=True, text=True)
        return [int(p) for p in out.stdout.split()]

    def gtk_setting(self, name):
        """A GTK setting as the program reads it on this display."""
        env = dict(os.environ, DISPLAY=self.display.name, HOME=self.home, XDG_CONFIG_HOME=self.config)
        done = subprocess.run(["/usr/bin/python3", "-c", GTK_SETTING_SCRIPT, name], env=env, capture_output=True,
                              text=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError("cannot read the GTK setting %s: %s" % (name, done.stderr))
        return done.stdout.strip()

    def double_click_seconds(self):
        """The longest gap between two presses that still makes a double press."""
        if not hasattr(self, "_double_click"):
            self._double_click = int(self.gtk_setting("gtk-double-click-time")) / 1000
        return self._double_click

    def wait_out_double_click(self):
        """Lets the double-click time pass, so the next press counts as a first one."""
        time.sleep(self.double_click_seconds() + 0.05)

    def invoke(self, cmd, args=None):
        """Calls the bridge from the page; returns ("ok", value) or ("error", text)."""
        return self.driver.execute_async_script(INVOKE_SCRIPT, cmd, args or {})

    def wait_for(self, script, timeout=WAIT):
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


# --- The program in its normal mode (no WebDriver), driven by keys. ---------

def screen_pixels(display):
    """The screen as the compositor shows it: (width, height, RGB bytes)."""
    data = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"],
                          env=dict(os.environ, DISPLAY=display.name), capture_output=True, timeout=60,
                          check=True).stdout
    # Binary PPM: "P6", width, height, maximum value, each followed by one
    # whitespace byte, then the pixels.
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    return int(fields[1]), int(fields[2]), data[pos + 1:]


class NormalProgram:
    """The program (`program`, ours unless told) as a user starts it, on
    `display`, in the working folder `cwd` (this process's unless told), with
    a temporary HOME and XDG_CONFIG_HOME (holding `settings_text` as its
    settings file, if given), its standard error kept in a file; `close` ends
    it."""

    def __init__(self, display, env=None, settings_text=None, program=None, cwd=None):
        self.display = display
        self.home = tempfile.mkdtemp(prefix="quillfen-normal-")
        self.config = os.path.join(self.home, "config")
        os.makedirs(self.config)
        if settings_text is not None:
            os.makedirs(os.path.join(self.config, "quillfen"))
            with open(os.path.join(self.config, "quillfen", "settings.json"), "w") as f:
                f.write(settings_text)
        # The program writes the time of the page's latest finished load here.
        self.mark = mark = os.path.join(self.home, "load-mark")
        self.stderr_path = os.path.join(self.home, "program.log")
        self.stdout_path = os.path.join(self.home, "program.out")
        full = dict(os.environ, DISPLAY=display.name, HOME=self.home, XDG_CONFIG_HOME=self.config,
                    QUILLFEN_LOAD_MARK_FILE=mark, **(env or {}))
        with open(self.stderr_path, "w") as err, open(self.stdout_path, "w") as out:
            self.process = subprocess.Popen([program or PROGRAM], env=full, cwd=cwd, stdout=out, stderr=err)
        try:
            deadline = time.time() + WAIT
            while not (os.path.exists(mark) and os.path.getsize(mark) > 0):
                if time.time() > deadline or self.process.poll() is not None:
                    raise AssertionError("the page did not load:\n" + self.stderr())
                time.sleep(0.05)
            self.window = self.wait_window("^砚禾工具箱$")
        except BaseException:
            self.close()
            raise

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def output_lines(self):
        """What the program has said on standard output (its diagnostic lines)."""
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def windows(self, name):
        """The visible windows whose title matches the pattern `name`."""
        return self.display.search("--onlyvisible", "--name", name)

    def wait_window(self, name, timeout=WAIT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.windows(name)
            if found:
                return found[0]
            time.sleep(0.1)
        raise AssertionError("no window %r appeared" % name)

    def wait_no_window(self, name, timeout=WAIT):
        deadline = time.time() + timeout
        while self.windows(name):
            if time.time() > deadline:
                raise AssertionError("the window %r stayed" % name)
            time.sleep(0.1)

    def geometry(self, window=None):
        out = self.display.run("xdotool", "getwindowgeometry", "--shell", window or self.window).stdout
        g = dict(line.split("=", 1) for line in out.split())
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def wait_drawn(self, timeout=WAIT):
        """Waits until the window shows the page on the screen. A finished
        load is not yet a drawn page, and the window is transparent until the
        page's first frame: its area shows one colour (what lies behind it)
        until then."""
        x, y, w, h = self.geometry()
        deadline = time.time() + timeout
        while time.time() < deadline:
            width, _, pixels = screen_pixels(self.display)
            colours = {bytes(pixels[3 * (row * width + col):3 * (row * width + col) + 3])
                       for row in range(y, y + h, 7) for col in range(x, x + w, 7)}
            if len(colours) > 1:
                return
            time.sleep(0.1)
        raise AssertionError("the window never showed the page")

    def keys(self, *keys, pause=0.15):
        """Presses each key (xdotool names: Tab, Return, space, Escape) on the
        window that has the keyboard focus."""
        for key in keys:
            self.display.run("xdotool", "key", "--clearmodifiers", key)
            time.sleep(pause)

    def type(self, text):
        self.display.run("xdotool", "type", "--delay", "30", text)

    def settled_screen(self, timeout=WAIT):
        """The screen once two shots in a row agree (transitions over)."""
        last = screen_pixels(self.display)
        deadline = time.time() + timeout
        while time.time() < deadline:
            time.sleep(0.4)
            shot = screen_pixels(self.display)
            if shot[2] == last[2]:
                return shot
            last = shot
        return last

    def close(self):
        stop_processes([self.process])
        shutil.rmtree(self.home, ignore_errors=True)
