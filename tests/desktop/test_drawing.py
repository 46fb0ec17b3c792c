"""How the real program draws under Xvfb with a compositor, started as a user
starts it (not under automation): the page shows in the transparent frameless
window while the program's own process loads no GL driver (the web process
paints the page and hands it over in shared memory), and the web process runs
the page's scripts without a JIT."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402

# Mesa's and GLVND's driver libraries: any of them in a process means it
# brought up OpenGL or EGL there.
GL_DRIVER_MARKS = ("libGLX_mesa", "libEGL_mesa", "_dri.so", "libgallium", "libLLVM")

SWITCHES = ("GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE", "JSC_useJIT")


def gl_drivers(pid):
    """The GL driver libraries process `pid` has mapped."""
    return sorted(p for p in desktop.mapped_files(pid) if any(m in os.path.basename(p) for m in GL_DRIVER_MARKS))


def writable_executable(pid):
    """The mappings of process `pid` that are both writable and executable:
    JavaScriptCore's JIT reserves one for its code."""
    with open(f"/proc/{pid}/maps") as f:
        return [line.split()[0] for line in f if "w" in line.split()[1] and "x" in line.split()[1]]


class DrawingTest(unittest.TestCase):
    def setUp(self):
        self.display = desktop.Display()
        self.addCleanup(self.display.close)
        self.home = tempfile.mkdtemp(prefix="quillfen-drawing-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.config = os.path.join(self.home, "config")
        os.makedirs(self.config)

    def window_geometry(self):
        deadline = time.time() + desktop.WAIT
        while time.time() < deadline:
            ids = self.display.search("--onlyvisible", "--name", "^砚禾工具箱$")
            if ids:
                out = self.display.run("xdotool", "getwindowgeometry", "--shell", ids[0]).stdout
                g = dict(line.split("=", 1) for line in out.split())
                return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])
            time.sleep(0.1)
        self.fail("the main window did not appear")

    def test_page_shows_in_the_window_and_the_program_itself_loads_no_gl_driver(self):
        mark = os.path.join(self.home, "load-mark")
        env = dict(os.environ, DISPLAY=self.display.name, HOME=self.home, XDG_CONFIG_HOME=self.config,
                   QUILLFEN_LOAD_MARK_FILE=mark)
        for name in SWITCHES:
            env.pop(name, None)
        proc = subprocess.Popen([desktop.PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.terminate)
        deadline = time.time() + desktop.WAIT
        while not (os.path.exists(mark) and open(mark).read().strip()):
            self.assertLess(time.time(), deadline, "the page did not load")
            self.assertIsNone(proc.poll(), "the program ended")
            time.sleep(0.05)

        # The window is transparent and frameless: what the screen shows in
        # its place is the page as the compositor blends it, so most of it
        # differs from the bare screen around it (taken at the top-left
        # corner, which the centred window leaves free).
        x, y, w, h = self.window_geometry()
        share = 0.0
        deadline = time.time() + desktop.WAIT
        while time.time() < deadline:
            width, _, pixels = desktop.screen_pixels(self.display)
            bare = pixels[0:3]
            inside = [pixels[3 * (row * width + col):3 * (row * width + col) + 3]
                      for row in range(y, y + h, 7) for col in range(x, x + w, 7)]
            share = sum(p != bare for p in inside) / len(inside)
            if share > 0.9:
                break
            time.sleep(0.2)
        self.assertGreater(share, 0.9, "the page does not show in the window")

        self.assertEqual(gl_drivers(proc.pid), [], "the program's own process loaded GL drivers")
        # The page that shows was painted by a web process of the program's.
        web = desktop.web_processes(proc.pid)
        self.assertTrue(web, "the program has no web process of its own")
        for pid in web:
            self.assertEqual(writable_executable(pid), [], "the web process runs a JIT")
        tree = desktop.process_tree(proc.pid)
        self.assertGreaterEqual(len(tree), 3, "the program, its web and its network process")


if __name__ == "__main__":
    unittest.main()
