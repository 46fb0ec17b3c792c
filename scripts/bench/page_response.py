"""How fast the page answers the user in the program's normal mode (no
--automation, so with the switches it starts WebKit with), read from the
screen under Xvfb with openbox and xcompmgr:

- keystroke to paint: a key typed into the renamer's "前缀文本" box with 5,000
  files picked (through the real file chooser), from the key event (XTest)
  to the first read of the screen that shows the frame the window then stays
  on (the box and the preview both redrawn); its peer is the same key with
  one file picked, in the same program;
- click to paint: a click (XTest) on a navigation link, a tab of the
  compressor and a format button of the converter, from the press to the
  first read of the content area that differs from what it showed before.

The places of the boxes, buttons and links are learnt first from the same
page in a WebDriver session (the same 1000 x 700 window, the same layout).
The screen is read as the rectangle that changes, again and again, a read
taking a few milliseconds (printed). Each configuration is one program of its
own, run in turn: the program as built, the program with JavaScriptCore's JIT
on (`JSC_useJIT=1`, which the program keeps), and, with `--before DIR`, the
program in DIR (an older build's bin folder), each with the same work.
Not part of `make test`; build first (make build).

    python3 scripts/bench/page_response.py [--keys N] [--rounds N] [--before DIR]
"""
import argparse
import ctypes
import ctypes.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
sys.path.insert(0, os.path.join(ROOT, "tests", "page"))
os.environ.setdefault("QUILLFEN_BIN", os.path.join(ROOT, "build", "bin"))
import desktop  # noqa: E402
from page_support import DIALOG_ANSWERER  # noqa: E402

FILES = 5000
KEY_GOAL_MS = 100
CLICK_GOAL_MS = 100
# The screen has settled once it has not changed for this long (after an
# input: once it has changed, every input here changes what is read).
SETTLE_S = 0.8
TIMEOUT_S = 60
VIEWS = ["文件工具", "图像工具", "设置", "关于", "首页", "文本工具", "系统工具", "其它工具"]


class X:
    """One connection to the display: reads rectangles of the root window
    (as the compositor shows it) as hashes, and sends input through XTest."""

    class _Image(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

    def __init__(self, display_name):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(self._Image)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XStringToKeysym.restype = ctypes.c_ulong
        x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_ulong]
        self.x11, self.xtst = x11, xtst
        self.display = x11.XOpenDisplay(display_name.encode())
        if not self.display:
            raise RuntimeError("cannot open the display " + display_name)
        self.root = x11.XDefaultRootWindow(self.display)

    def read(self, box):
        """The hash of the pixels of `box` (x, y, w, h) now."""
        x, y, w, h = box
        image = self.x11.XGetImage(self.display, self.root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise RuntimeError("cannot read the screen")
        crc = zlib.crc32(ctypes.string_at(image.contents.data, image.contents.bytes_per_line * h))
        self.x11.XFree(image.contents.data)
        self.x11.XFree(image)
        return crc

    def key(self, name):
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XSync(self.display, 0)

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XSync(self.display, 0)

    def click(self):
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XSync(self.display, 0)

    def close(self):
        self.x11.XCloseDisplay(self.display)


class Watch:
    """Reads of one rectangle after an input: (ns since the input, hash) of
    each read that differs from the one before, until it settles."""

    def __init__(self, x, box, program):
        self.x, self.box, self.program = x, box, program

    def settled(self):
        """The frame of the rectangle once it stays for SETTLE_S."""
        deadline = time.monotonic() + TIMEOUT_S
        frame, since = self.x.read(self.box), time.monotonic()
        while time.monotonic() - since < SETTLE_S:
            if time.monotonic() > deadline:
                raise RuntimeError("the screen did not settle")
            now = self.x.read(self.box)
            if now != frame:
                frame, since = now, time.monotonic()
        return frame

    def after(self, act):
        """Does `act` (an input) and reads until the rectangle settles:
        (before, [(ns after the input, hash)], mean ns a read took)."""
        before = self.settled()
        frames, reads = [], 0
        t0 = time.monotonic_ns()
        act()
        deadline = t0 + TIMEOUT_S * 10**9
        last, since = before, t0
        while True:
            at = time.monotonic_ns()
            now = self.x.read(self.box)
            reads += 1
            if now != last:
                frames.append((at - t0, now))
                last, since = now, at
            if frames and at - since >= SETTLE_S * 1e9:
                break
            if self.program.process.poll() is not None:
                raise RuntimeError("the program ended (exit status %s)" % self.program.process.returncode)
            if at > deadline:
                raise RuntimeError("the screen did not change or did not settle after the input")
        return before, frames, (time.monotonic_ns() - t0) / reads


def geometry(folder):
    """The places the runs click and read, learnt from the page in a WebDriver
    session: rectangles (x, y, w, h) in the window."""
    display = desktop.Display()
    session = desktop.Session(display)
    rect = """const r = (e) => { const b = e.getBoundingClientRect();
                 return [Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)]; };"""
    js = session.driver.execute_script
    try:
        session.wait_for("return document.querySelector('.title-text')")
        found = {"content": js(rect + "return r(document.querySelector('.content'))")}
        for label in VIEWS:
            found[label] = js(rect + "return r(document.querySelector(`.icon-sidebar [aria-label='${arguments[0]}']`))",
                              label)
        card = rect + """return r([...document.querySelectorAll('.tool-card')]
                                  .find((c) => c.textContent.includes(arguments[0])))"""
        page_button = rect + """return r([...document.querySelectorAll('button')]
                                  .find((b) => b.textContent.trim() === arguments[0]))"""
        for path, cards in (("/file-tools", ("批量重命名", "文件压缩/解压", "文件格式转换")),):
            session.driver.get(desktop.ORIGIN.rstrip("/") + path)
            session.wait_for("return document.querySelector('.tool-card')")
            for name in cards:
                found[name] = js(card, name)
        session.driver.get(desktop.ORIGIN + "file-tools/file-compressor")
        session.wait_for("return document.querySelector('.mode-tab')")
        found["tabs"] = js(rect + "return [...document.querySelectorAll('.mode-tab')].map(r)")
        session.driver.get(desktop.ORIGIN + "file-tools/file-converter")
        session.wait_for("return document.querySelector('.format-button')")
        found["formats"] = js(rect + "return [...document.querySelectorAll('.format-button')].slice(0, 6).map(r)")
        session.driver.get(desktop.ORIGIN + "file-tools/batch-renamer")
        session.wait_for("return document.querySelector('.text-box')")
        found["pick"] = js(page_button, "选择文件")
        session.driver.execute_script(DIALOG_ANSWERER)
        js("window.__dialogAnswers.push(arguments[0])", [os.path.join(folder, n) for n in names(FILES)])
        js("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '选择文件').click()")
        session.wait_for("return document.querySelector('.preview')")
        found["box"] = js(rect + "return r(document.querySelector('.text-box'))")
        # The start of the new names of the preview's rows in view, below
        # its header row.
        found["rows"] = js(rect + """const t = r(document.querySelector('.preview-table'));
                                     const c = r(document.querySelector('.content'));
                                     const top = t[1] + 38;
                                     return [t[0] + Math.round(t[2] / 2), top, 160, c[1] + c[3] - top]""")
        return found
    finally:
        session.close()
        display.close()


def names(count):
    return ["IMG_%05d.jpg" % i for i in range(1, count + 1)]


class Program:
    """The program as a user starts it, with `env` added, in a folder of its
    own whose HOME holds `files` files and nothing else (the file chooser
    opens there), with GTK settings without a blinking caret."""

    def __init__(self, display, program, env, files):
        self.root = tempfile.mkdtemp(prefix="quillfen-bench-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        for name in names(files):
            open(os.path.join(self.home, name), "w").close()
        config = os.path.join(self.root, "config")
        desktop.write_gtk_settings(config, {"gtk-cursor-blink": "false"})
        mark = os.path.join(self.root, "load-mark")
        full = {k: v for k, v in os.environ.items() if k not in ("JSC_useJIT",)}
        full.update(env, DISPLAY=display.name, HOME=self.home, XDG_CONFIG_HOME=config,
                    XDG_CACHE_HOME=os.path.join(self.root, "cache"), XDG_DATA_HOME=os.path.join(self.root, "data"),
                    QUILLFEN_LOAD_MARK_FILE=mark, QUILLFEN_API_BASE_URL="http://127.0.0.1:9")
        self.display = display
        self.process = subprocess.Popen([program], env=full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + TIMEOUT_S
        while not (os.path.exists(mark) and os.path.getsize(mark) > 0):
            if time.time() > deadline or self.process.poll() is not None:
                self.close()
                raise RuntimeError("the page did not load")
            time.sleep(0.05)
        self.window = self.wait_window("^砚禾工具箱$")
        out = display.run("xdotool", "getwindowgeometry", "--shell", self.window).stdout
        g = dict(line.split("=", 1) for line in out.split())
        self.origin = int(g["X"]), int(g["Y"])

    def wait_window(self, name):
        deadline = time.time() + TIMEOUT_S
        while time.time() < deadline:
            found = self.display.search("--onlyvisible", "--name", name)
            if found:
                return found[0]
            time.sleep(0.1)
        raise RuntimeError("no window %r appeared" % name)

    def on_screen(self, rect):
        return (self.origin[0] + rect[0], self.origin[1] + rect[1], rect[2], rect[3])

    def centre(self, rect):
        x, y, w, h = self.on_screen(rect)
        return x + w // 2, y + h // 2

    def choose_all(self):
        """Picks every file of HOME in the open file chooser."""
        chooser = self.wait_window("^打开$")
        d = self.display
        d.run("xdotool", "windowactivate", "--sync", chooser)
        time.sleep(3.0)  # the folder listed
        d.run("xdotool", "key", "ctrl+a")
        time.sleep(0.5)
        d.run("xdotool", "key", "Return")
        deadline = time.time() + TIMEOUT_S
        while self.display.search("--onlyvisible", "--name", "^打开$"):
            if time.time() > deadline:
                raise RuntimeError("the chooser stayed open")
            time.sleep(0.1)
        d.run("xdotool", "windowactivate", "--sync", self.window)

    def close(self):
        desktop.stop_processes([self.process])
        shutil.rmtree(self.root, ignore_errors=True)


def first_change(before, frames):
    """ms from the input to the first read that differed from before."""
    if not frames:
        raise RuntimeError("the input changed nothing on the screen")
    return frames[0][0] / 1e6


def settled_at(before, frames):
    """ms from the input to the first read of the frame it settled on."""
    if not frames or frames[-1][1] == before:
        raise RuntimeError("the input changed nothing on the screen")
    final = frames[-1][1]
    return min(at for at, f in frames if f == final) / 1e6


def typing(x, program, places, keys):
    """Keys typed into the prefix box with every file of the program's HOME
    picked, then as many Backspaces: ms from each key to the settled frame of
    the preview's rows in view (the start of their new names)."""
    # Not the box itself: its caret blinks whatever GTK's settings say.
    watch = Watch(x, program.on_screen(places["rows"]), program)
    empty = watch.settled()
    x.move(*program.centre(places["pick"]))
    x.click()
    program.choose_all()
    deadline = time.monotonic() + TIMEOUT_S
    while x.read(watch.box) == empty:
        if time.monotonic() > deadline:
            raise RuntimeError("the preview did not show the picked files")
        time.sleep(0.05)
    x.move(*program.centre(places["box"]))
    x.click()
    start = watch.settled()
    times, read_ns = [], []
    for key in ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j"][:keys] + ["BackSpace"] * keys:
        before, frames, per_read = watch.after(lambda: x.key(key))
        times.append(settled_at(before, frames))
        read_ns.append(per_read)
    # The work was done: typing and deleting the same text gives back the
    # frame the preview started from.
    if watch.settled() != start:
        raise RuntimeError("the preview did not come back to its first names")
    return times, read_ns


def clicking(x, program, places, rounds):
    """Clicks on navigation links, the compressor's tabs and the converter's
    format buttons: ms from each to the first change of the content area."""
    content = program.on_screen(places["content"])
    # What is read: for the links, the content area but its left edge, where
    # the link's tooltip stands (which shrinks with the pressed link); for the
    # tabs and the format buttons, their own row. Smaller rectangles are read
    # more often.
    views = Watch(x, (content[0] + 90, content[1], content[2] - 90, content[3]), program)
    watch = Watch(x, content, program)
    read_ns = []
    # From a view without a text box, whose caret would blink.
    x.move(*program.centre(places["首页"]))
    x.click()
    time.sleep(0.5)
    out = {"views": [], "tabs": [], "formats": []}
    for _ in range(rounds):
        for label in VIEWS:
            x.move(*program.centre(places[label]))
            before, frames, per_read = views.after(x.click)
            read_ns.append(per_read)
            # The work was done: the content area shows another view.
            if frames[-1][1] == before:
                raise RuntimeError("the click on %s left the content as it was" % label)
            out["views"].append(first_change(before, frames))
    for name, kind, count in (("文件压缩/解压", "tabs", 2), ("文件格式转换", "formats", 6)):
        x.move(*program.centre(places["文件工具"]))
        watch.after(x.click)
        x.move(*program.centre(places[name]))
        watch.after(x.click)
        # The tabs from the one not shown; the formats each chosen in turn.
        rects = [program.on_screen(r) for r in places[kind]]
        left, top = min(r[0] for r in rects), min(r[1] for r in rects)
        row = Watch(x, (left, top, max(r[0] + r[2] for r in rects) - left, max(r[1] + r[3] for r in rects) - top),
                    program)
        for i in ([1, 0] if kind == "tabs" else list(range(count))) * rounds:
            x.move(*program.centre(places[kind][i]))
            before, frames, per_read = row.after(x.click)
            read_ns.append(per_read)
            out[kind].append(first_change(before, frames))
    out["click read ms"] = statistics.median(read_ns) / 1e6
    return out


def spread(values):
    return "%.0f (%.0f-%.0f)" % (statistics.median(values), min(values), max(values))


def open_renamer(x, program, places):
    for place in ("文件工具", "批量重命名"):
        x.move(*program.centre(places[place]))
        x.click()
        time.sleep(1.0)


def run(config, display, x, places, args):
    """The work of one configuration: typing with FILES files and clicks in
    one program, typing with one file in another."""
    name, binary, env = config
    result = {}
    program = Program(display, binary, env, FILES)
    try:
        open_renamer(x, program, places)
        result["keys"], reads = typing(x, program, places, args.keys)
        result["read ms"] = statistics.median(reads) / 1e6
        result.update(clicking(x, program, places, args.rounds))
    finally:
        program.close()
    program = Program(display, binary, env, 1)
    try:
        open_renamer(x, program, places)
        result["keys one"], _ = typing(x, program, places, args.keys)
    finally:
        program.close()
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys", type=int, default=8, help="keys typed (then as many deleted) per selection")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of clicks")
    parser.add_argument("--before", help="the bin folder of an older build, run with the same work")
    args = parser.parse_args()
    if not os.access(desktop.PROGRAM, os.X_OK):
        sys.exit("build the program first (make build)")
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    configs = [("as built", desktop.PROGRAM, {}), ("JIT on", desktop.PROGRAM, {"JSC_useJIT": "1"})]
    if args.before:
        configs.insert(0, ("before", os.path.join(os.path.abspath(args.before), "quillfen-toolbox"), {}))
    scratch = tempfile.mkdtemp(prefix="quillfen-bench-geometry-")
    try:
        places = geometry(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    display = desktop.Display()
    x = X(display.name)
    results = []
    try:
        for config in configs:
            results.append((config[0], run(config, display, x, places, args)))
    finally:
        x.close()
        display.close()
    print(f"load average before the run: {load}; normal mode, read from the screen (a read takes about "
          f"{statistics.median(r['read ms'] for _, r in results):.1f} ms of the preview's rows, "
          f"{statistics.median(r['click read ms'] for _, r in results):.1f} ms of what a click changes); "
          f"median (min-max) ms")
    for name, r in results:
        keys, one = statistics.median(r["keys"]), statistics.median(r["keys one"])
        print(f"{name}:")
        print(f"  key in 前缀文本 to the painted preview, {FILES} files: {spread(r['keys'])}; peer, the same key with "
              f"1 file: {spread(r['keys one'])}; ratio {keys / one:.2f}x; goal <= {KEY_GOAL_MS} ms: "
              f"{'met' if keys <= KEY_GOAL_MS else 'missed'}")
        for kind, label in (("views", "navigation link"), ("tabs", "compressor tab"), ("formats", "format button")):
            med = statistics.median(r[kind])
            print(f"  click on a {label} to the first repaint: {spread(r[kind])}; goal <= {CLICK_GOAL_MS} ms: "
                  f"{'met' if med <= CLICK_GOAL_MS else 'missed'}")


if __name__ == "__main__":
    main()
