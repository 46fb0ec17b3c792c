"""The permission grant on the framework's service commands, through the
harness: what is allowed, what is refused, and the services behind it."""
import unittest

from harness import HarnessTest

WINDOW = [
    "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
    "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
    "title", "close", "hide", "show", "minimize", "maximize", "unmaximize", "unminimize", "set_focus",
    "set_always_on_top", "start_dragging",
]
TRAY = ["get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"]
ALLOWED = (["plugin:window|" + c for c in WINDOW] + ["plugin:tray|" + c for c in TRAY]
           + ["plugin:app|app_hide", "plugin:app|app_show", "plugin:dialog|open", "plugin:dialog|save",
              "plugin:global-shortcut|register", "plugin:opener|open_path", "plugin:shell|open",
              "plugin:shell|spawn"])

REFUSED = [
    "plugin:window|start_resize_dragging", "plugin:window|toggle_maximize", "plugin:window|set_size",
    "plugin:window|set_position", "plugin:window|set_title", "plugin:window|set_decorations",
    "plugin:window|set_fullscreen", "plugin:window|set_icon", "plugin:window|center", "plugin:window|create",
    "plugin:window|destroy", "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
    "plugin:event|emit_to", "plugin:path|resolve_directory", "plugin:app|version", "plugin:app|name",
    "plugin:app|default_window_icon", "plugin:webview|create_webview", "plugin:menu|new",
    "plugin:dialog|message", "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:global-shortcut|unregister",
    "plugin:global-shortcut|unregister_all", "plugin:global-shortcut|is_registered",
    "plugin:global-shortcut|register_all", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    "plugin:shell|execute", "plugin:shell|kill", "plugin:shell|stdin_write",
    # Exact names only.
    "plugin:window|Show", "plugin:window|show ", "plugin:dialog|open|x", "plugin:", "plugin:|",
]


class Grant(HarnessTest):
    def test_refused_commands_never_reach_a_service(self):
        h = self.start()
        for name in REFUSED:
            with self.subTest(name=name):
                self.assertEqual(h.error(name, {"message": "x", "label": "main"}),
                                 "Command %s not allowed by ACL" % name)
        status, rest = h.close()
        self.assertEqual(status, 0)
        self.assertEqual([l for l in rest if "event" in l], [], "a refused call changed nothing")

    def test_allowed_commands_pass_the_grant(self):
        h = self.start()
        for name in ALLOWED:
            if name == "plugin:window|close":
                continue  # checked on its own below
            with self.subTest(name=name):
                line = h.call(name, {})
                self.assertNotEqual(line.get("error"), "Command %s not allowed by ACL" % name)

    def test_application_commands_bypass_the_grant(self):
        h = self.start()
        for name in ["close_window", "get_system_info", "get_app_settings"]:
            line = h.call(name, {})
            self.assertNotIn("not allowed by ACL", str(line.get("error")))

    def test_window_group_reaches_the_window(self):
        h = self.start("--before-setup")
        self.assertIsNone(h.ok("plugin:window|hide", {}))
        self.assertFalse(h.ok("plugin:window|is_visible", {}))
        self.assertIsNone(h.ok("plugin:window|show", {}))
        self.assertTrue(h.ok("plugin:window|is_visible", {}))
        self.assertIsNone(h.ok("plugin:window|internal_toggle_maximize", {}))
        self.assertTrue(h.ok("plugin:window|is_maximized", {}))
        self.assertIsNone(h.ok("plugin:window|set_always_on_top", {"value": True}))
        self.assertTrue(h.ok("plugin:window|is_always_on_top", {}))
        self.assertEqual(h.ok("plugin:window|get_all_windows", {}), ["main"])
        self.assertEqual(h.ok("plugin:window|title", {}), "砚禾工具箱")
        self.assertEqual(h.error("plugin:window|show", {"label": "other"}), "window not found")
        self.assertEqual(h.error("plugin:window|set_always_on_top", {}),
                         "invalid args `value` for command `set_always_on_top`: "
                         "command set_always_on_top missing required key value")
        self.assertIsNone(h.ok("plugin:window|close", {}))
        h.wait_event(lambda e: e["event"] == "window_closed")


class Services(HarnessTest):
    def test_dialogs_answer_from_the_queue(self):
        h = self.start("--before-setup")
        cases = [
            ("plugin:dialog|open", {"options": {"multiple": True, "filters": [{"name": "所有文件", "extensions": ["*"]}]}},
             ["/tmp/a", "/tmp/b"]),
            ("plugin:dialog|open", {"options": {"directory": True, "title": "选择文件夹"}}, "/tmp"),
            ("plugin:dialog|save", {"options": {"filters": [{"name": "压缩文件", "extensions": ["zip"]}]}},
             "/tmp/out.zip"),
            ("plugin:dialog|open", {"options": {}}, None),
        ]
        for cmd, args, answer in cases:
            with self.subTest(cmd=cmd, answer=answer):
                h.send({"inject": "dialog", "answer": answer})
                self.assertEqual(h.ok(cmd, args), answer)
                event = h.wait_event(lambda e: e["event"] == "dialog")
                self.assertEqual(event["kind"], cmd.split("|")[1])
                opts = args["options"]
                self.assertEqual(event["multiple"], opts.get("multiple", False))
                self.assertEqual(event["directory"], opts.get("directory", False))
                self.assertEqual(event["title"], opts.get("title", ""))
                self.assertEqual(event["filters"], opts.get("filters", []))
        # Nothing queued: the user cancels.
        self.assertIsNone(h.ok("plugin:dialog|open", {}))
        self.assertEqual(h.error("plugin:dialog|open", {"options": {"multiple": "yes"}}),
                         "invalid args `options` for command `open`: expected a boolean")

    def test_dialog_injection_checks_its_answer(self):
        h = self.start("--before-setup")
        h.send({"inject": "dialog", "answer": 5})
        line = h.next_line()
        self.assertFalse(line["ok"])
        self.assertIn("\"answer\" must be null, a path or a list of paths", line["error"])

    def test_shell_open_follows_its_pattern(self):
        h = self.start("--before-setup")
        for address in ["https://example.org/x", "http://a.b", "mailto:someone@example.org", "tel:12345"]:
            with self.subTest(address=address):
                self.assertIsNone(h.ok("plugin:shell|open", {"path": address}))
                self.assertEqual(h.wait_event(lambda e: e["event"] == "opened_url")["url"], address)
        for address in ["file:///etc/passwd", "https://", "javascript:alert(1)", "mailto:", "HTTPS://x.y",
                        " https://x.y", "ftp://x.y"]:
            with self.subTest(address=address):
                self.assertIn("failed regex validation", h.error("plugin:shell|open", {"path": address}))
        status, rest = h.close()
        self.assertEqual([l for l in rest if l.get("event") == "opened_url"], [])

    def test_shell_open_answers_an_address_of_any_length(self):
        h = self.start("--before-setup")
        address = "https://example.org/" + "a" * 200000
        self.assertIsNone(h.ok("plugin:shell|open", {"path": address}))
        self.assertEqual(h.wait_event(lambda e: e["event"] == "opened_url")["url"], address)
        self.assertIn("failed regex validation", h.error("plugin:shell|open", {"path": "ftp://" + address}))

    def test_scopes_refuse_spawn_and_open_path(self):
        h = self.start("--before-setup")
        for program in ["sh", "/bin/ls", "ffmpeg"]:
            self.assertEqual(h.error("plugin:shell|spawn", {"program": program, "args": []}),
                             "program not allowed on the configured shell scope: " + program)
        for path in ["/etc/passwd", "/tmp", "相对/路径"]:
            self.assertEqual(h.error("plugin:opener|open_path", {"path": path}), "Not allowed to open path " + path)
        status, rest = h.close()
        self.assertEqual([l for l in rest if l.get("event") == "opened"], [])


if __name__ == "__main__":
    unittest.main()
