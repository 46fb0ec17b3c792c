"""Desktop integration on the headless platform: the setup step's lines, the
window toggle and the shortcut debounce, re-registration, the tray handlers,
and the window commands for every state of the settings file."""
import json
import os
import unittest

from harness import HarnessTest

PRESS = {"inject": "shortcut", "state": "pressed"}
RELEASE = {"inject": "shortcut", "state": "released"}


def sleep(ms):
    return {"inject": "sleep", "ms": ms}


def windows(lines):
    return [(e["visible"], e["focused"], e["minimized"]) for e in lines if e.get("event") == "window"]


def settings(**fields):
    record = {"minimize_to_tray": False, "auto_launch": False, "close_action": "minimize",
              "global_shortcut": "Alt+Space", "proxy": None}
    record.update(fields)
    return json.dumps(record)


class Shell(HarnessTest):
    def run_lines(self, lines, **kwargs):
        """Starts the harness with its setup step, sends `lines`, ends the input."""
        h = self.start(**kwargs)
        for line in lines:
            h.send(line)
        status, rest = h.close()
        return h, status, rest

    def after(self, lines, first):
        """The lines from the first that begins with `first` on."""
        for i, line in enumerate(lines):
            if line.startswith(first):
                return lines[i:]
        self.fail("no line begins %r in %r" % (first, lines))


class SetupStep(Shell):
    def test_start_shortcut_lines_per_settings(self):
        cases = [
            (None, ["没有应用设置，使用默认的Alt+Space快捷键", "成功注册默认快捷键 Alt+Space"], "默认快捷键事件触发: "),
            (settings(global_shortcut=None), ["没有配置快捷键，使用默认的Alt+Space", "成功注册默认快捷键 Alt+Space"],
             "默认快捷键事件触发: "),
            (settings(global_shortcut="Ctrl+Shift+K"),
             ["从设置中读取快捷键: Ctrl+Shift+K", "成功注册用户自定义快捷键: Ctrl+Shift+K"], "用户自定义快捷键事件触发: "),
            (settings(global_shortcut="Alt+Space"),
             ["从设置中读取快捷键: Alt+Space", "成功注册用户自定义快捷键: Alt+Space"], "用户自定义快捷键事件触发: "),
            (settings(global_shortcut="Ctrl+-"),
             ["从设置中读取快捷键: Ctrl+-", "解析用户自定义快捷键失败: 无法解析快捷键: Ctrl+-, 将使用默认快捷键",
              "成功注册默认快捷键 Alt+Space"], "默认快捷键事件触发: "),
            (settings(global_shortcut=""),
             ["从设置中读取快捷键: ", "解析用户自定义快捷键失败: 无法解析快捷键: , 将使用默认快捷键",
              "成功注册默认快捷键 Alt+Space"], "默认快捷键事件触发: "),
        ]
        for text, expected, handler_line in cases:
            with self.subTest(settings=text):
                h, status, rest = self.run_lines([PRESS], settings_text=text)
                self.assertEqual(status, 0)
                self.assertEqual(h.stderr_lines[:len(expected) + 1], expected + ["显示主窗口"])
                self.assertTrue(h.stderr_lines[len(expected) + 1].startswith(handler_line), h.stderr_lines)
                self.assertNotIn("无法获取配置文件中的托盘图标 ID: tray-1, 将创建新的托盘图标", h.stderr_lines)

    def test_saved_shortcut_leaves_alt_space_unregistered(self):
        h, _, rest = self.run_lines([{"inject": "shortcut", "state": "pressed", "combo": "Alt+Space"}],
                                    settings_text=settings(global_shortcut="Ctrl+Shift+K"))
        self.assertEqual([l["error"] for l in rest if "error" in l], ["harness: no registered shortcut matches"])
        self.assertEqual(windows(rest), [])

    def test_before_setup_nothing_is_registered(self):
        h = self.start("--before-setup")
        h.send(PRESS)
        status, rest = h.close()
        self.assertEqual([l["error"] for l in rest if "error" in l], ["harness: no registered shortcut matches"])
        self.assertEqual(h.stderr_lines, [])


class ToggleAndDebounce(Shell):
    def test_toggle_lines_hide_then_show(self):
        h, _, rest = self.run_lines([PRESS, RELEASE, sleep(700), PRESS, RELEASE])
        self.assertEqual(self.after(h.stderr_lines, "默认快捷键事件触发: ")[1:4],
                         ["正在切换窗口显示状态...", "窗口当前可见，正在隐藏", "窗口已成功隐藏"])
        second = self.after(h.stderr_lines[4:], "默认快捷键事件触发: ")
        self.assertEqual(second[1:5], ["正在切换窗口显示状态...", "窗口当前隐藏，正在显示", "窗口已成功显示",
                                       "窗口已成功获得焦点"])
        self.assertEqual(windows(rest), [(False, False, False), (True, False, False), (True, True, False)])

    def test_without_a_tray_host_the_shortcut_minimises(self):
        h, _, rest = self.run_lines([{"inject": "tray-host", "present": False}, PRESS, RELEASE, sleep(700), PRESS,
                                     RELEASE])
        self.assertEqual(self.after(h.stderr_lines, "默认快捷键事件触发: ")[1:5],
                         ["正在切换窗口显示状态...", "窗口当前可见，正在隐藏", "没有可用的系统托盘，窗口改为最小化",
                          "窗口已成功隐藏"])
        # Never unmapped: minimised, then back with one more press.
        self.assertEqual(windows(h.events + rest), [(True, False, True), (True, False, False), (True, True, False)])

    def test_debounce(self):
        accepted = "默认快捷键事件触发: "
        ignored = "默认快捷键事件被忽略（防抖）"
        cases = [
            ("short press", [PRESS, RELEASE], 1, 0),
            ("held one second", [PRESS, sleep(1000), RELEASE], 1, 0),
            ("presses faster than the quiet period",
             [PRESS, RELEASE, sleep(30), PRESS, RELEASE, sleep(30), PRESS, RELEASE, sleep(30), PRESS, RELEASE,
              sleep(600), PRESS, RELEASE, sleep(30), PRESS, RELEASE], 2, 4),
        ]
        for name, lines, toggles, ignores in cases:
            with self.subTest(name):
                h, _, rest = self.run_lines(lines + [sleep(50)])
                self.assertEqual(sum(l.startswith(accepted) for l in h.stderr_lines), toggles)
                self.assertEqual(h.stderr_lines.count(ignored), ignores)
                self.assertEqual(sum(1 for w in windows(rest) if w[0] is False), (toggles + 1) // 2)

    def test_toggle_lines_when_window_operations_fail(self):
        def fails(op):
            return {"inject": "window-fails", "op": op, "error": "boom"}
        cases = [
            ("visibility unknown", [fails("is_visible")], ["无法获取窗口可见性状态: boom，尝试显示窗口"]),
            ("hide fails", [fails("hide")], ["窗口当前可见，正在隐藏", "隐藏窗口失败: boom"]),
            ("show fails", [{"id": 1, "cmd": "hide_window"}, sleep(100), fails("show")],
             ["窗口当前隐藏，正在显示", "显示窗口失败: boom", "窗口已成功获得焦点"]),
            ("focus fails", [{"id": 1, "cmd": "hide_window"}, sleep(100), fails("set_focus")],
             ["窗口当前隐藏，正在显示", "窗口已成功显示", "设置窗口焦点失败: boom"]),
        ]
        for name, before, expected in cases:
            with self.subTest(name):
                h, _, _ = self.run_lines(before + [PRESS])
                lines = self.after(h.stderr_lines, "正在切换窗口显示状态...")
                self.assertEqual(lines[1:], expected)

    def test_a_window_minimised_for_want_of_a_tray_comes_back_with_one_press(self):
        h = self.start()
        h.send({"inject": "tray-host", "present": False})
        self.assertIsNone(h.ok("close_window"))
        h.send(PRESS)
        h.send(RELEASE)
        status, rest = h.close()
        self.assertEqual(status, 0)
        self.assertIn("没有可用的系统托盘，窗口改为最小化", h.stderr_lines)
        self.assertEqual(self.after(h.stderr_lines, "默认快捷键事件触发: ")[1:5],
                         ["正在切换窗口显示状态...", "窗口当前隐藏，正在显示", "窗口已成功显示", "窗口已成功获得焦点"])
        self.assertEqual(windows(h.events + rest), [(True, False, True), (True, False, False), (True, True, False)])

    def test_accepted_line_describes_shortcut_and_pressed_event(self):
        h, _, _ = self.run_lines([PRESS], settings_text=settings(global_shortcut="ctrl + shift + k"))
        line = self.after(h.stderr_lines, "用户自定义快捷键事件触发: ")[0]
        self.assertIn("modifiers: Control+Shift, key: KeyK", line)
        self.assertIn(", 事件: ShortcutEvent {", line)
        self.assertIn("state: Pressed", line)


class Registration(Shell):
    def test_success_rewrites_the_settings_file(self):
        h = self.start(settings_text=settings(close_action="close", proxy="http://127.0.0.1:1"))
        self.assertIsNone(h.ok("register_global_shortcut", {"shortcut": "Ctrl+Shift+K"}))
        h.send(PRESS)
        h.send({"inject": "shortcut", "state": "pressed", "combo": "Alt+Space"})
        status, rest = h.close()
        with open(h.settings_path) as f:
            text = f.read()
        self.assertEqual(text, json.dumps(json.loads(settings(close_action="close", proxy="http://127.0.0.1:1",
                                                              global_shortcut="Ctrl+Shift+K")), indent=2))
        command_lines = self.after(h.stderr_lines, "注册用户自定义快捷键: ")[:14]
        self.assertEqual(command_lines, [
            "注册用户自定义快捷键: Ctrl+Shift+K", "=== 开始注册全局快捷键 ===", "快捷键字符串: Ctrl+Shift+K",
            "正在注销现有快捷键...", "现有快捷键已注销", "正在解析快捷键字符串...", "快捷键解析成功",
            "正在注册快捷键事件监听器...", "正在注册快捷键...", "快捷键注册成功", "正在保存快捷键设置...",
            "快捷键设置已保存到文件", "=== 全局快捷键注册完成 ===", "快捷键注册成功"])
        # The new combination reaches the handler of a re-registration.
        self.assertTrue(any(l.startswith("快捷键事件触发: ") and ", 事件类型: " in l for l in h.stderr_lines))
        # The old combination is gone with its handler.
        self.assertEqual([l["error"] for l in rest if "error" in l], ["harness: no registered shortcut matches"])
        self.assertEqual(status, 0)

    def test_without_a_record_nothing_is_stored(self):
        h = self.start()
        self.assertIsNone(h.ok("register_global_shortcut", {"shortcut": "F5"}))
        self.assertEqual(h.ok("get_app_settings")["global_shortcut"], "Alt+Space")
        h.close()
        self.assertIn("获取设置状态失败", h.stderr_lines)
        self.assertFalse(os.path.exists(h.settings_path))

    def test_failures_keep_the_working_shortcut_and_show_the_window(self):
        cases = [
            ("Ctrl+-", "解析快捷键失败: 无法解析快捷键: Ctrl+-"),
            ("Ctrl+Shift+K", "注册全局快捷键失败: the key combination Control+Shift+KeyK is already registered"),
        ]
        for text, error in cases:
            with self.subTest(text):
                original = settings(global_shortcut="F5")
                h = self.start(settings_text=original)
                h.send({"inject": "hold-shortcut", "combo": "Ctrl+Shift+K"})
                h.send(PRESS)  # hides the window
                h.wait_event(lambda e: e.get("event") == "window" and not e["visible"])
                self.assertEqual(h.error("register_global_shortcut", {"shortcut": text}), error)
                # Shown and focused whatever became of the registration.
                h.wait_event(lambda e: e.get("event") == "window" and e["visible"] and e["focused"])
                h.send(sleep(700))
                h.send({"inject": "shortcut", "state": "pressed", "combo": "F5"})
                status, rest = h.close()
                self.assertEqual([l for l in rest if "error" in l], [])
                self.assertEqual(windows(rest), [(False, False, False)])
                self.assertIn("注册快捷键失败: " + error, h.stderr_lines)
                self.assertIn("已恢复原快捷键: F5", h.stderr_lines)
                self.assertEqual(sum(l.startswith("用户自定义快捷键事件触发: ") for l in h.stderr_lines), 2)
                with open(h.settings_path) as f:
                    self.assertEqual(f.read(), original)


    def test_window_error_takes_precedence(self):
        cases = [
            ("show fails after a failed registration", "Ctrl+Shift+K", "show", "显示窗口失败: boom"),
            ("show fails after a registration", "F6", "show", "显示窗口失败: boom"),
            ("focus fails after a failed registration", "Ctrl+Shift+K", "set_focus", "设置窗口焦点失败: boom"),
            ("focus fails after a registration", "F6", "set_focus", "设置窗口焦点失败: boom"),
        ]
        for name, text, op, error in cases:
            with self.subTest(name):
                h = self.start()
                h.send({"inject": "hold-shortcut", "combo": "Ctrl+Shift+K"})
                h.send({"inject": "window-fails", "op": op, "error": "boom"})
                self.assertEqual(h.error("register_global_shortcut", {"shortcut": text}), error)
                h.close()


class Tray(Shell):
    def hidden_then(self, lines, **kwargs):
        return self.run_lines([{"id": 1, "cmd": "hide_window"}, sleep(100)] + lines, **kwargs)

    def test_icon_events(self):
        cases = [
            ("left press", {"event": "click", "button": "left", "state": "pressed"}, True, True),
            ("left release", {"event": "click", "button": "left", "state": "released"}, True, False),
            ("right press", {"event": "click", "button": "right", "state": "pressed"}, False, True),
            ("middle press", {"event": "click", "button": "middle", "state": "pressed"}, False, False),
            ("double click right", {"event": "double-click", "button": "right"}, True, False),
            ("pointer enters", {"event": "enter"}, False, False),
        ]
        for name, event, shows, menu in cases:
            with self.subTest(name):
                h, status, rest = self.hidden_then([dict(inject="tray", **event)])
                self.assertEqual(windows(rest)[1:], [(True, False, False), (True, True, False)] if shows else [])
                self.assertEqual(any(e.get("event") == "menu-opened" for e in rest), menu)

    def test_menu_show_and_quit(self):
        h, status, rest = self.hidden_then([{"inject": "menu", "id": "other"}, {"inject": "menu", "id": "show"}])
        self.assertEqual(windows(rest), [(False, False, False), (True, False, False), (True, True, False)])
        self.assertEqual(status, 0)
        h, status, rest = self.run_lines([{"inject": "menu", "id": "quit"}, sleep(200), PRESS],
                                         settings_text=settings(close_action="minimize"))
        self.assertEqual([e for e in rest if e.get("event") == "exit"], [{"event": "exit", "code": 0}])
        self.assertEqual(windows(rest), [])
        self.assertEqual(status, 0)


class ServiceCommands(Shell):
    def test_tray_group_reaches_the_tray(self):
        h = self.start()
        menu = [{"id": "a", "text": "A"}, {"separator": True}]
        self.assertEqual(h.ok("plugin:tray|new", {"id": "extra", "tooltip": "t", "menu": menu}), "extra")
        self.assertEqual(h.ok("plugin:tray|get_by_id", {"id": "extra"}), "extra")
        self.assertEqual(h.ok("plugin:tray|get_by_id", {"id": "tray-1"}), "tray-1")
        for cmd, args in [("set_tooltip", {"tooltip": "x"}), ("set_title", {"title": None}),
                          ("set_icon", {"icon": None}), ("set_icon_as_template", {"asTemplate": True}),
                          ("set_menu", {"menu": menu})]:
            self.assertIsNone(h.ok("plugin:tray|" + cmd, dict(id="extra", **args)), cmd)
        self.assertIsNone(h.ok("plugin:tray|set_temp_dir_path", {"path": None}))
        self.assertEqual(h.error("plugin:tray|set_visible", {"id": "nope", "visible": True}), "tray icon not found: nope")
        # The declared icon: no menu on a left press once that is switched off,
        # none at all while hidden.
        self.assertIsNone(h.ok("plugin:tray|set_show_menu_on_left_click", {"id": "tray-1", "onLeft": False}))
        h.send({"inject": "tray", "event": "click", "button": "left", "state": "pressed"})
        self.assertIsNone(h.ok("plugin:tray|set_visible", {"id": "tray-1", "visible": False}))
        h.send({"inject": "tray", "event": "click", "button": "right", "state": "pressed"})
        self.assertIsNone(h.ok("plugin:tray|set_visible", {"id": "tray-1", "visible": True}))
        h.send({"inject": "tray", "event": "click", "button": "right", "state": "pressed"})
        self.assertIsNone(h.ok("plugin:tray|remove_by_id", {"id": "extra"}))
        self.assertIsNone(h.ok("plugin:tray|get_by_id", {"id": "extra"}))
        status, rest = h.close()
        self.assertEqual(sum(e.get("event") == "menu-opened" for e in h.events + rest), 1)

    def test_tray_menu_of_wrong_types_is_refused(self):
        h = self.start()
        prefix = "invalid args `menu` for command `%s`: "
        for menu, error in [([{"separator": "yes"}], "`separator` must be true or false"),
                            ([{"separator": 1}], "`separator` must be true or false"),
                            ([{"id": 5, "text": "A"}], "an item needs the texts `id` and `text`"),
                            ([3], "an entry must be an object"),
                            ({"id": "a"}, "expected a list of entries")]:
            for cmd in ["set_menu", "new"]:
                with self.subTest(menu=menu, cmd=cmd):
                    self.assertEqual(h.error("plugin:tray|" + cmd, {"id": "tray-1", "menu": menu}),
                                     prefix % cmd + error)
        self.assertIsNone(h.ok("plugin:tray|set_menu", {"id": "tray-1", "menu": [{"separator": None, "id": "a",
                                                                                  "text": "A"}]}))
        status, rest = h.close()
        self.assertEqual(status, 0)

    def test_global_shortcut_register(self):
        h = self.start()
        h.send({"inject": "hold-shortcut", "combo": "Ctrl+Shift+K"})
        self.assertIsNone(h.ok("plugin:global-shortcut|register", {"shortcuts": ["Ctrl+Alt+J"]}))
        self.assertEqual(h.error("plugin:global-shortcut|register", {"shortcuts": ["Ctrl+Shift+K"]}),
                         "the key combination Control+Shift+KeyK is already registered")
        self.assertEqual(h.error("plugin:global-shortcut|register", {"shortcuts": ["Ctrl+-"]}), "无法解析快捷键: Ctrl+-")
        self.assertEqual(h.error("plugin:global-shortcut|unregister", {}),
                         "Command plugin:global-shortcut|unregister not allowed by ACL")
        h.send({"inject": "shortcut", "state": "pressed", "combo": "Ctrl+Alt+J"})
        status, rest = h.close()
        self.assertEqual([l for l in rest if "error" in l], [])


class WindowCommands(Shell):
    def close_with(self, text, tray_host=True):
        h = self.start(settings_text=text)
        if not tray_host:
            h.send({"inject": "tray-host", "present": False})
        line = h.call("close_window")
        held = h.ok("get_app_settings") if line["ok"] and not any(
            e.get("event") == "exit" for e in h.events) else None
        status, rest = h.close()
        lines = h.stderr_lines[h.stderr_lines.index("显示主窗口") + 1:]
        file_text = None
        if os.path.exists(h.settings_path):
            with open(h.settings_path, "rb") as f:
                file_text = f.read()
        return line, lines, windows(h.events + rest), status, file_text, held

    def test_close_per_settings_file(self):
        saved = "使用已保存的关闭操作: "
        hide = "执行关闭操作: 最小化到托盘"
        repair = "使用默认关闭操作: 最小化到托盘"
        hidden = [(False, False, False)]
        cases = [
            ("missing", None, [saved + "minimize", hide], hidden, None),
            ("minimize", settings(close_action="minimize"), [saved + "minimize", hide], hidden, "same"),
            ("Close", settings(close_action="Close"), [saved + "Close", "未知的关闭操作: Close", repair], hidden, "minimize"),
            ("hide", settings(close_action="hide"), [saved + "hide", "未知的关闭操作: hide", repair], hidden, "minimize"),
            ("empty", settings(close_action=""), [saved, "未知的关闭操作: ", repair], hidden, "minimize"),
            ("null", settings(close_action=None, proxy="p"), [repair], hidden, "minimize"),
            ("undecodable", "{", ["解析设置文件失败: EOF while parsing an object at line 1 column 1"], hidden, "same"),
            ("not UTF-8", b"\xff\xfe", ["读取设置文件失败: stream did not contain valid UTF-8"], hidden, "same"),
        ]
        for name, text, expected_lines, expected_windows, file_after in cases:
            with self.subTest(name):
                line, lines, wins, status, file_text, held = self.close_with(text)
                self.assertEqual(line, {"id": line["id"], "ok": True, "value": None})
                self.assertEqual(lines, expected_lines)
                self.assertEqual(wins, expected_windows)
                self.assertEqual(status, 0)
                if file_after is None:
                    self.assertIsNone(file_text)
                elif file_after == "same":
                    self.assertEqual(file_text, text if isinstance(text, bytes) else text.encode())
                else:
                    record = json.loads(file_text)
                    self.assertEqual(record["close_action"], "minimize")
                    self.assertEqual(file_text.decode(), json.dumps(record, indent=2))
                    self.assertEqual(held, record)
                    expected = json.loads(text)
                    expected["close_action"] = "minimize"
                    self.assertEqual(record, expected)

    def test_close_action_close_exits_with_zero(self):
        text = settings(close_action="close")
        line, lines, wins, status, file_text, _ = self.close_with(text)
        self.assertTrue(line["ok"])
        self.assertEqual(lines, ["使用已保存的关闭操作: close", "执行关闭操作: 直接退出"])
        self.assertEqual((wins, status, file_text), ([], 0, text.encode()))

    def test_without_tray_host_close_minimises(self):
        line, lines, wins, status, _, _ = self.close_with(settings(close_action="minimize"), tray_host=False)
        self.assertTrue(line["ok"])
        self.assertEqual(lines, ["使用已保存的关闭操作: minimize", "执行关闭操作: 最小化到托盘",
                                 "没有可用的系统托盘，窗口改为最小化"])
        self.assertEqual(wins, [(True, False, True)])

    def test_window_errors_are_answered(self):
        for cmd, op in [("minimize_window", "minimize"), ("hide_window", "hide"), ("close_window", "hide")]:
            with self.subTest(cmd):
                h = self.start()
                h.send({"inject": "window-fails", "op": op, "error": "boom"})
                self.assertEqual(h.error(cmd), "boom")
                h.close()

    def test_hide_and_minimize(self):
        h = self.start()
        self.assertIsNone(h.ok("minimize_window"))
        self.assertIsNone(h.ok("hide_window"))
        self.assertIsNone(h.ok("hide_window"))
        status, rest = h.close()
        self.assertEqual(windows(h.events + rest), [(True, False, True), (False, False, True)])
        self.assertEqual(h.stderr_lines.count("隐藏窗口到系统托盘"), 2)


if __name__ == "__main__":
    unittest.main()
