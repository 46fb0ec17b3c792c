"""The application's icon as the desktop reads it from the real program in
its normal mode under Xvfb, on a private session bus with a panel's watcher
of ours: the window's _NET_WM_ICON and the StatusNotifierItem's IconPixmap
hold every size of the hicolor theme, each the committed picture of that
size; where the icon theme has the application's icon (installed), the
window's icon comes from the theme and the item names it (IconName)."""
import os
import shutil
import sys
import tempfile
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402
from test_status_notifier import ITEM, ITEM_PATH, Panel, Watcher  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ICONS = os.path.join(HERE, "..", "..", "icons")
APP_ID = "com.quillfen.toolbox"
SIZES = (16, 24, 32, 48, 64, 128, 256)
RED = (255, 0, 0, 255)


def picture(size):
    """The committed picture of one size as (alpha, red, green, blue) tuples."""
    name = "128x128@2x.png" if size == 256 else "%dx%d.png" % (size, size)
    with Image.open(os.path.join(ICONS, name)) as image:
        return [(a, r, g, b) for r, g, b, a in image.convert("RGBA").getdata()]


def window_icons(display, window):
    """The window's _NET_WM_ICON: {(width, height): (alpha, red, green, blue) tuples}."""
    # xprop reads no more than -len bytes of a property (about 250 kB unless told).
    out = display.run("xprop", "-len", str(1 << 24), "-id", window, "-notype", "-f", "_NET_WM_ICON", "32c", "=$0+",
                      "_NET_WM_ICON").stdout
    values = [int(v) for v in out.split("=", 1)[1].split(",")]
    icons, at = {}, 0
    while at < len(values):
        width, height = values[at], values[at + 1]
        cells = values[at + 2:at + 2 + width * height]
        icons[(width, height)] = [(v >> 24 & 255, v >> 16 & 255, v >> 8 & 255, v & 255) for v in cells]
        at += 2 + width * height
    return icons


def item_icons(pixmaps):
    """An IconPixmap value in the same form."""
    return {(width, height): [tuple(data[i:i + 4]) for i in range(0, len(data), 4)] for width, height, data in pixmaps}


class AppIcon(unittest.TestCase):
    def start(self, data_dirs):
        """The program with the data folders `data_dirs`; its item's properties."""
        display = desktop.Display()
        self.addCleanup(display.close)
        bus = desktop.private_session_bus()
        address = bus.__enter__()
        self.addCleanup(bus.__exit__, None, None, None)
        panel = Panel(address)
        self.addCleanup(panel.close)
        watcher = Watcher(address)
        self.addCleanup(watcher.close)
        program = desktop.NormalProgram(display, env={"DBUS_SESSION_BUS_ADDRESS": address, "XDG_DATA_DIRS": data_dirs})
        self.addCleanup(program.close)
        service, _ = watcher.registration()
        return window_icons(display, program.window), panel.properties(service, ITEM_PATH, ITEM)

    def assertPictures(self, got, expected):
        """Equal pictures, told apart by their sizes and the sizes that differ
        (a diff of the pixels would take minutes)."""
        self.assertEqual(sorted(got), sorted(expected))
        self.assertEqual([size for size in expected if got[size] != expected[size]], [])

    def test_every_size_is_offered(self):
        # The machine's own data folders, where the tests install nothing.
        window, item = self.start("/usr/share")
        expected = {(size, size): picture(size) for size in SIZES}
        self.assertPictures(window, expected)
        self.assertPictures(item_icons(item["IconPixmap"]), expected)
        self.assertEqual(item["IconName"], "")

    def test_an_installed_icon_is_used_by_its_theme_name(self):
        # A theme folder holding the application's icon at one size, drawn
        # red: the window's icon is that picture, so the theme gave it.
        data = tempfile.mkdtemp(prefix="quillfen-theme-")
        self.addCleanup(shutil.rmtree, data, True)
        apps = os.path.join(data, "icons", "hicolor", "48x48", "apps")
        os.makedirs(apps)
        Image.new("RGBA", (48, 48), RED).save(os.path.join(apps, APP_ID + ".png"))
        window, item = self.start(data + ":/usr/share")
        self.assertPictures(window, {(48, 48): [(255, 255, 0, 0)] * 48 * 48})
        self.assertEqual(item["IconName"], APP_ID)
        # Pictures too, for a panel that does not look names up.
        self.assertEqual(sorted(item_icons(item["IconPixmap"])), [(size, size) for size in SIZES])


if __name__ == "__main__":
    unittest.main()
