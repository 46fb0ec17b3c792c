"""The program in its normal mode, used from the keyboard alone as a user
would: Tab shows where the focus is, Enter and Space open the cards, the
support dialog holds the keys while it is open, the file choosers accept
with Enter (and GTK reports nothing), and the save dialog suggests a name
and completes one typed without an extension."""
import os
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402

# Before the first card the page has 12 stops: the title bar's three buttons,
# the panel toggle, the six links of the icon bar and its two at the bottom.
SHELL_STOPS = 12
ACCENT = (0, 120, 215)


def accent_changes(before, after, box):
    """Pixels inside `box` (x, y, w, h) that turned the accent colour."""
    width, _, a = before
    _, _, b = after
    x0, y0, w, h = box
    count = 0
    for row in range(y0, y0 + h):
        for col in range(x0, x0 + w):
            i = 3 * (row * width + col)
            if a[i:i + 3] != b[i:i + 3] and all(abs(c - t) < 40 for c, t in zip(b[i:i + 3], ACCENT)):
                count += 1
    return count


def darkened(shot, point):
    """Whether the screen at `point` is dimmed (the dialog's overlay lies there)."""
    width, _, pixels = shot
    i = 3 * (point[1] * width + point[0])
    return max(pixels[i:i + 3]) < 180


def share_differing(a, b, box):
    width, _, pa = a
    x0, y0, w, h = box
    differ = total = 0
    for row in range(y0, y0 + h, 3):
        for col in range(x0, x0 + w, 3):
            i = 3 * (row * width + col)
            total += 1
            differ += pa[i:i + 3] != b[2][i:i + 3]
    return differ / total


class KeyboardTest(unittest.TestCase):
    def setUp(self):
        self.display = desktop.Display()
        self.addCleanup(self.display.close)
        # No update check reaches the network (its notice would add stops).
        self.program = desktop.NormalProgram(self.display, env={"QUILLFEN_API_BASE_URL": "http://127.0.0.1:9"})
        self.addCleanup(self.program.close)
        # The pointer rests outside the window, so no hover look shows.
        self.display.run("xdotool", "mousemove", "0", "0")
        self.x, self.y, self.w, self.h = self.program.geometry()
        # Keys go to the page only once it is there to take them.
        self.program.wait_drawn()
        # The content area: right of the icon bar, below the title bar.
        self.content = (self.x + 60, self.y + 60, self.w - 70, self.h - 70)

    def no_gtk_criticals(self):
        criticals = [line for line in self.program.stderr().splitlines() if "-CRITICAL" in line]
        self.assertEqual(criticals, [])

    def open_compressor(self, on_first_card=False):
        """Home → 文件工具 (Enter) → 文件压缩/解压 (Space), by Tab alone."""
        keys = self.program.keys
        if not on_first_card:
            keys(*["Tab"] * (SHELL_STOPS + 1))
        before = self.program.settled_screen()
        keys("Return")
        self.program.settled_screen()
        # The focus was on the card that went with the view; Tab goes on
        # from its place, so the first press reaches the list's first card.
        keys("Tab", "Tab", "space")
        after = self.program.settled_screen()
        self.assertGreater(share_differing(before, after, self.content), 0.05, "no view opened")
        return after

    def choose_file(self, path):
        """Types `path` into the open chooser and accepts it with Enter."""
        chooser = self.program.wait_window("^打开$")
        self.display.run("xdotool", "windowactivate", "--sync", chooser)
        self.program.keys("ctrl+l")
        self.program.type(path)
        self.program.keys("Return")
        self.no_gtk_criticals()
        self.program.wait_no_window("^打开$")

    def test_cards_show_their_focus_and_open_with_enter_and_space(self):
        keys = self.program.keys
        keys(*["Tab"] * SHELL_STOPS)
        on_last_link = self.program.settled_screen()
        keys("Tab")
        on_card = self.program.settled_screen()
        ring = accent_changes(on_last_link, on_card, self.content)
        # A 2px ring round a card of about 280 x 110 is over a thousand pixels.
        self.assertGreater(ring, 500, "no focus ring shows on the first card")
        self.open_compressor(on_first_card=True)
        # 压缩文件 and 解压文件, then 选择文件: Enter opens the chooser.
        keys("Tab", "Tab", "Tab", "Return")
        self.program.wait_window("^打开$")

    def test_compress_from_the_keyboard_suggests_the_archive_name(self):
        source = os.path.join(self.program.home, "report.txt")
        with open(source, "w") as f:
            f.write("quarterly figures\n")
        self.open_compressor()
        keys = self.program.keys
        keys("Tab", "Tab", "Tab", "Return")
        self.choose_file(source)
        # A second pick (it replaces the first) opens a chooser after one in
        # which the user switched to typing names.
        keys("Return")
        self.choose_file(source)
        # 清除选择, ZIP, TAR, 7Z, then 开始压缩.
        keys(*["Tab"] * 5, "Return")
        self.program.wait_window("^保存$")
        # The suggested name, in the input's folder, is accepted as it stands.
        keys("Return")
        self.program.wait_no_window("^保存$")
        suggested = source + ".zip"
        self._wait_file(suggested)
        self.assertTrue(zipfile.is_zipfile(suggested))
        # A name typed without an extension gets the chosen format's. The
        # button lost the focus while it was disabled; Tab goes on from its
        # place, so Shift+Tab and Tab come back to it.
        self.program.settled_screen()
        keys("shift+Tab", "Tab", "Return")
        saver = self.program.wait_window("^保存$")
        self.display.run("xdotool", "windowactivate", "--sync", saver)
        keys("ctrl+a")
        self.program.type("out")
        keys("Return")
        self.program.wait_no_window("^保存$")
        typed = os.path.join(self.program.home, "out.zip")
        self._wait_file(typed)
        self.assertTrue(zipfile.is_zipfile(typed))
        self.assertFalse(os.path.exists(os.path.join(self.program.home, "out")))
        self.no_gtk_criticals()

    def _wait_file(self, path):
        deadline = time.time() + desktop.WAIT
        while not os.path.exists(path):
            if time.time() > deadline:
                self.fail("%s was not written; the folder holds %s" % (path, os.listdir(os.path.dirname(path))))
            time.sleep(0.1)

    def test_support_dialog_holds_the_keys_and_gives_the_focus_back(self):
        keys = self.program.keys
        corner = (self.x + self.w - 30, self.y + self.h - 30)
        keys("Tab")
        on_button = self.program.settled_screen()
        keys("Return")
        self.assertTrue(darkened(self.program.settled_screen(), corner), "the dialog did not open")
        keys("Escape")
        closed = self.program.settled_screen()
        self.assertFalse(darkened(closed, corner), "Esc did not close the dialog")
        self.assertLess(share_differing(on_button, closed, (self.x, self.y, self.w, self.h)), 0.01,
                        "the page changed under the dialog")
        # The focus is back on the support button: Enter opens it again. Tab
        # goes round inside it, so Enter then presses its close button
        # rather than a link behind the overlay.
        keys("Return")
        self.assertTrue(darkened(self.program.settled_screen(), corner), "the focus did not come back")
        keys(*["Tab"] * 6, "Return")
        closed = self.program.settled_screen()
        self.assertFalse(darkened(closed, corner), "the dialog's close button did not have the focus")
        self.assertLess(share_differing(on_button, closed, (self.x, self.y, self.w, self.h)), 0.01,
                        "a key reached the page behind the dialog")


if __name__ == "__main__":
    unittest.main()
