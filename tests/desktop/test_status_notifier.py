"""The tray icon as a StatusNotifierItem: the real program in its normal mode
under Xvfb (with trayer as an XEmbed tray beside), on a private D-Bus session
bus where a watcher of ours stands in for a panel's, and called as a panel
calls it: the item registers, its properties and menu read as a panel reads
them, its Activate and its menu's entries act, and it registers again with a
watcher that comes later or anew; the XEmbed icon shows only while no watcher
does."""
import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402
from PIL import Image  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WATCHER = os.path.join(HERE, "status_notifier_watcher.py")
ICON = os.path.join(HERE, "..", "..", "icons", "icon.ico")
ITEM, ITEM_PATH = "org.kde.StatusNotifierItem", "/StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def icon_argb():
    """The 32 x 32 picture of the application icon as ARGB32 bytes in network
    byte order (alpha, red, green, blue)."""
    with Image.open(ICON) as icon:
        image = icon.ico.getimage((32, 32)).convert("RGBA")
    return [v for r, g, b, a in image.getdata() for v in (a, r, g, b)]


def wait_until(check, message):
    deadline = time.time() + desktop.WAIT
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(message)


class Watcher:
    """Our StatusNotifierWatcher on the bus at `address`, ready once made."""

    def __init__(self, address):
        self.process = subprocess.Popen([sys.executable, WATCHER], stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            if self.next_line() != {"ready": True}:
                raise AssertionError("the watcher did not start")
        except BaseException:
            self.close()
            raise

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))

    def next_line(self):
        try:
            return self.lines.get(timeout=desktop.WAIT)
        except queue.Empty:
            raise AssertionError("the watcher was told nothing") from None

    def registration(self):
        """The next registration: (the service registered, its sender)."""
        line = self.next_line()
        return line["registered"], line["sender"]

    def close(self):
        desktop.stop_processes([self.process])
        self.reader.join(10)
        self.process.stdout.close()


class Panel:
    """Calls an item on the bus at `address` as a panel does."""

    def __init__(self, address):
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def call(self, service, path, interface, method, args, reply="()"):
        return self.bus.call_sync(service, path, interface, method, args, GLib.VariantType(reply),
                                  Gio.DBusCallFlags.NONE, desktop.WAIT * 1000, None).unpack()

    def properties(self, service, path, interface):
        return self.call(service, path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", (interface,)), "(a{sv})")[0]

    def close(self):
        self.bus.close_sync(None)


class StatusNotifierTest(unittest.TestCase):
    watcher_first = True
    tray = False  # trayer as an XEmbed tray beside the panel

    def setUp(self):
        self.display = desktop.Display(tray=self.tray)
        self.addCleanup(self.display.close)
        bus = desktop.private_session_bus()
        self.address = bus.__enter__()
        self.addCleanup(bus.__exit__, None, None, None)
        self.panel = Panel(self.address)
        self.addCleanup(self.panel.close)
        if self.watcher_first:
            self.watcher = self.start_watcher()
        self.program = desktop.NormalProgram(self.display, env={"DBUS_SESSION_BUS_ADDRESS": self.address})
        self.addCleanup(self.program.close)

    def start_watcher(self):
        watcher = Watcher(self.address)
        self.addCleanup(watcher.close)
        return watcher

    def registered_item(self, watcher):
        """The service the program registered with `watcher`; checks that the
        program registered it, under a name of its own."""
        service, sender = watcher.registration()
        self.assertRegex(service, r"^org\.kde\.StatusNotifierItem-%d-[0-9]+$" % self.program.process.pid)
        owner = self.panel.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetNameOwner", GLib.Variant("(s)", (service,)), "(s)")[0]
        self.assertEqual(owner, sender)
        return service

    def xembed_icons(self):
        """Our program's icons in trayer: its small visible windows."""
        icons = []
        for wid in self.display.search("--onlyvisible", "--class", desktop.WINDOW_CLASS):
            g = dict(line.split("=", 1) for line in self.display.run("xdotool", "getwindowgeometry", "--shell",
                                                                     wid).stdout.split())
            if g and int(g["WIDTH"]) <= 64 and int(g["HEIGHT"]) <= 64:
                icons.append(wid)
        return icons


class WithWatcher(StatusNotifierTest):
    def setUp(self):
        super().setUp()
        self.service = self.registered_item(self.watcher)

    def menu_path(self):
        return self.panel.properties(self.service, ITEM_PATH, ITEM)["Menu"]

    def menu_call(self, method, signature, args, reply="()"):
        return self.panel.call(self.service, self.menu_path(), MENU, method, GLib.Variant(signature, args), reply)

    def entry_id(self, label):
        _, (_, _, children) = self.menu_call("GetLayout", "(iias)", (0, -1, []), "(u(ia{sv}av))")
        return next(i for i, props, _ in children if props.get("label") == label)

    def test_properties_read_as_a_panel_reads_them(self):
        item = self.panel.properties(self.service, ITEM_PATH, ITEM)
        expected = {"Category": "ApplicationStatus", "Id": "com.quillfen.toolbox", "Title": "砚禾工具箱",
                    "Status": "Active", "ItemIsMenu": False}
        for name, value in expected.items():
            with self.subTest(name):
                self.assertEqual(item[name], value)
        # The icon at every size of the hicolor theme (test_app_icon.py checks
        # each picture), its 32 x 32 one the application icon's.
        pixmaps = {(width, height): data for width, height, data in item["IconPixmap"]}
        self.assertEqual(sorted(pixmaps), [(size, size) for size in (16, 24, 32, 48, 64, 128, 256)])
        self.assertTrue(pixmaps[(32, 32)] == icon_argb(), "the 32 x 32 picture is not the application icon's")
        self.assertEqual(item["ToolTip"][2], "砚禾工具箱")
        menu = self.panel.properties(self.service, item["Menu"], MENU)
        self.assertEqual((menu["Version"], menu["Status"], menu["TextDirection"]), (3, "normal", "ltr"))

    def test_menu_holds_the_two_entries_and_a_separator(self):
        _, (root, root_props, children) = self.menu_call("GetLayout", "(iias)", (0, -1, []), "(u(ia{sv}av))")
        self.assertEqual((root, root_props), (0, {"children-display": "submenu"}))
        entries = [(props.get("type", "standard"), props.get("label"), props.get("enabled", True))
                   for _, props, _ in children]
        self.assertEqual(entries, [("standard", "显示窗口", True), ("separator", None, True),
                                   ("standard", "退出", True)])
        quit_id = self.entry_id("退出")
        self.assertEqual(self.menu_call("GetProperty", "(is)", (quit_id, "label"), "(v)"), ("退出",))
        self.assertEqual(self.menu_call("GetGroupProperties", "(aias)", ([quit_id, 999], ["label"]), "(a(ia{sv}))"),
                         ([(quit_id, {"label": "退出"})],))

    def test_calls_with_unknown_ids_or_wrong_types_are_refused(self):
        calls = [
            ("GetLayout", "(iias)", (999, -1, [])),
            ("GetProperty", "(is)", (-1, "label")),
            ("Event", "(isvu)", (999, "clicked", GLib.Variant("s", ""), 0)),
            ("AboutToShow", "(i)", (999,)),
            ("Event", "(ss)", ("quit", "clicked")),
        ]
        for method, signature, args in calls:
            with self.subTest(method=method, args=args):
                with self.assertRaises(GLib.Error):
                    self.menu_call(method, signature, args)
        with self.assertRaises(GLib.Error):
            self.panel.call(self.service, ITEM_PATH, ITEM, "Activate", GLib.Variant("(s)", ("left",)))
        self.assertEqual(self.menu_call("EventGroup", "(a(isvu))", ([(999, "clicked", GLib.Variant("s", ""), 0)],),
                                        "(ai)"), ([999],))
        self.assertEqual(self.menu_call("AboutToShowGroup", "(ai)", ([0, 999],), "(aiai)"), ([], [999]))
        # Nothing of it ended the program or took its item away.
        self.assertIsNone(self.program.process.poll())
        self.assertIsInstance(self.entry_id("退出"), int)

    def hide_with_the_close_button(self):
        x, y, width, _ = self.program.geometry()
        self.display.run("xdotool", "mousemove", str(x + width - 37), str(y + 24), "click", "1")
        self.program.wait_no_window("^砚禾工具箱$")
        # Hidden, not minimised: the panel, the only tray here, shows the item.
        state = self.display.run("xprop", "-id", self.program.window, "WM_STATE").stdout
        self.assertNotIn("Iconic", state)

    def test_activate_and_the_show_entry_bring_back_the_hidden_window(self):
        show = self.entry_id("显示窗口")
        ways = {
            "Activate": lambda: self.panel.call(self.service, ITEM_PATH, ITEM, "Activate", GLib.Variant("(ii)", (5, 5))),
            "the show entry": lambda: self.menu_call("Event", "(isvu)", (show, "clicked", GLib.Variant("s", ""), 0)),
        }
        for name, bring_back in ways.items():
            with self.subTest(name):
                self.hide_with_the_close_button()
                bring_back()
                self.program.wait_window("^砚禾工具箱$")
                wait_until(lambda: self.display.run("xdotool", "getactivewindow").stdout.strip() == self.program.window,
                           "the window did not take the focus")

    def test_context_menu_opens_our_menu(self):
        def ours():
            return set(self.display.search("--onlyvisible", "--class", desktop.WINDOW_CLASS))
        before = ours()
        self.panel.call(self.service, ITEM_PATH, ITEM, "ContextMenu", GLib.Variant("(ii)", (5, 5)))
        wait_until(lambda: ours() - before, "no menu opened")
        # The window it opened over keeps its state.
        self.assertTrue(self.program.windows("^砚禾工具箱$"))

    def test_quit_entry_ends_the_program_with_zero(self):
        try:
            self.menu_call("Event", "(isvu)", (self.entry_id("退出"), "clicked", GLib.Variant("s", ""), 0))
        except GLib.Error:
            pass  # the program may be gone before its answer
        self.assertEqual(self.program.process.wait(desktop.WAIT), 0)


class WithWatcherBesideAnXEmbedTray(StatusNotifierTest):
    tray = True

    def test_only_the_item_shows(self):
        self.registered_item(self.watcher)
        # The page has loaded and the item is registered: an XEmbed icon
        # would be in the tray by now.
        self.assertEqual(self.xembed_icons(), [])


class WatcherAfterStart(StatusNotifierTest):
    watcher_first = False
    tray = True

    def test_a_watcher_that_comes_later_or_anew_gets_the_item(self):
        wait_until(self.xembed_icons, "no XEmbed icon without a watcher")
        first = self.start_watcher()
        service = self.registered_item(first)
        wait_until(lambda: not self.xembed_icons(), "the XEmbed icon stayed beside the item")
        # The panel restarts: without its watcher the XEmbed icon is back, and
        # the new watcher gets the same item.
        first.close()
        wait_until(self.xembed_icons, "no XEmbed icon once the watcher was gone")
        self.assertEqual(self.registered_item(self.start_watcher()), service)
        wait_until(lambda: not self.xembed_icons(), "the XEmbed icon stayed beside the item")


if __name__ == "__main__":
    desktop.main_classes_side_by_side()
