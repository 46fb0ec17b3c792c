"""The screen reader of the start-up benchmark (scripts/bench/startup.py):
reads the root window of an X display again and again, READ_EVERY_S between
reads, and prints when what it shows changes. A process of its own, so that
the benchmark's memory reading never holds it up.

    python3 scripts/bench/screen_watch.py :N
"""
import ctypes
import ctypes.util
import sys
import time
import zlib

READ_EVERY_S = 0.005


class Screen:
    """The root window of an X display, read through libX11 (ZPixmap), as a
    hash of its pixels. With a compositor running, the root window holds the
    screen as the compositor shows it."""

    class _Image(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

    # A whole screen in one request is many times slower than in strips.
    STRIPS = 4

    def __init__(self, display_name):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XDisplayWidth.argtypes = x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XGetImage.restype = ctypes.POINTER(self._Image)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.display = x11.XOpenDisplay(display_name.encode())
        if not self.display:
            raise RuntimeError("cannot open the display " + display_name)
        self.root = x11.XDefaultRootWindow(self.display)
        self.width = x11.XDisplayWidth(self.display, 0)
        self.height = x11.XDisplayHeight(self.display, 0)

    def read(self):
        """The hash of the screen's pixels now."""
        crc, step = 0, -(-self.height // self.STRIPS)
        for top in range(0, self.height, step):
            rows = min(step, self.height - top)
            image = self.x11.XGetImage(self.display, self.root, 0, top, self.width, rows, 0xFFFFFFFF, 2)  # ZPixmap
            if not image:
                raise RuntimeError("cannot read the screen")
            crc = zlib.crc32(ctypes.string_at(image.contents.data, image.contents.bytes_per_line * rows), crc)
            self.x11.XFree(image.contents.data)
            self.x11.XFree(image)
        return crc

    def close(self):
        self.x11.XCloseDisplay(self.display)


def main(display_name):
    """Prints "<monotonic ns> <hash>" for the first read and each read that
    differs from the one before, until it is ended."""
    screen = Screen(display_name)
    last = None
    while True:
        at = time.monotonic_ns()
        frame = screen.read()
        if frame != last:
            sys.stdout.write("%d %d\n" % (at, frame))
            sys.stdout.flush()
            last = frame
        time.sleep(READ_EVERY_S)


if __name__ == "__main__":
    main(sys.argv[1])
