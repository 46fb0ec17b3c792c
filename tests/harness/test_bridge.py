"""The command bridge through the harness: names, decoding texts, concurrency,
the protocol's own errors, and the settings read at start."""
import json
import os
import unittest

from harness import HarnessTest

NOT_FOUND_NAMES = [
    "Open_file", "open_file ", "open-file", "", "check_for_update", "save_app_setting",
    "x" * 18, "register_global_shortcuts", "plugin", "get_system_infos",
]


class Dispatch(HarnessTest):
    def test_unknown_names_are_not_found(self):
        h = self.start("--before-setup")
        for name in NOT_FOUND_NAMES:
            self.assertEqual(h.error(name, {}), "Command %s not found" % name)

    def test_system_info_whatever_the_payload(self):
        h = self.start("--before-setup")
        for payload in [{}, [], None, {"x": 1}]:
            self.assertEqual(h.ok("get_system_info", payload), {"os": "linux x86_64 linux", "app_version": "0.1.2"})
        line = h.call("get_system_info", bytes="raw")
        self.assertTrue(line["ok"])

    def test_decoding_texts(self):
        h = self.start("--before-setup")
        cases = [
            ("split_file", {"filePath": "a", "outputDir": "b", "chunkSize": 1.5},
             "invalid args `chunkSize` for command `split_file`: invalid type: floating point `1.5`, expected u64"),
            ("split_file", {"filePath": "a", "outputDir": "b", "chunkSize": -1},
             "invalid args `chunkSize` for command `split_file`: invalid value: integer `-1`, expected u64"),
            ("split_file", {"filePath": "a", "outputDir": "b", "chunkSize": "1024"},
             "invalid args `chunkSize` for command `split_file`: invalid type: string \"1024\", expected u64"),
            ("split_file", {"filepath": "a"},
             "invalid args `filePath` for command `split_file`: command split_file missing required key filePath"),
            ("open_file", {}, "invalid args `path` for command `open_file`: command open_file missing required key path"),
            ("open_file", [], "invalid args `path` for command `open_file`: command open_file missing required key path"),
            ("save_app_settings", {"settings": None},
             "invalid args `settings` for command `save_app_settings`: invalid type: null, expected struct AppSettings"),
            ("save_app_settings", {"settings": {"auto_launch": 1}},
             "invalid args `settings` for command `save_app_settings`: invalid type: integer `1`, expected a boolean"),
            ("save_app_settings", {"settings": [True, False, None, None, None, None]},
             "invalid args `settings` for command `save_app_settings`: invalid length 6, expected fewer elements in array"),
            ("rename_files", {"files": [{"original_path": "a", "new_name": "b"}, {"original_path": "c"}]},
             "invalid args `files` for command `rename_files`: missing field `new_name`"),
            ("rename_files", {"files": [{}]}, "invalid args `files` for command `rename_files`: missing field `original_path`"),
            ("rename_files", {"files": [[]]},
             "invalid args `files` for command `rename_files`: invalid length 0, expected struct RenameItem with 2 elements"),
            ("rename_files", {"files": [["a", "b", "c"]]},
             "invalid args `files` for command `rename_files`: invalid length 3, expected fewer elements in array"),
            ("rename_files", {"files": [5]},
             "invalid args `files` for command `rename_files`: invalid type: integer `5`, expected struct RenameItem"),
            ("rename_files", {"files": [{"original_path": 1, "new_name": "b"}]},
             "invalid args `files` for command `rename_files`: invalid type: integer `1`, expected a string"),
            ("merge_files", {"filePaths": ["a", 5], "outputPath": "o"},
             "invalid args `filePaths` for command `merge_files`: invalid type: integer `5`, expected a string"),
            ("merge_files", {"filePaths": "a", "outputPath": "o"},
             "invalid args `filePaths` for command `merge_files`: invalid type: string \"a\", expected a sequence"),
            ("compress_files", {"format": "zip"},
             "invalid args `files` for command `compress_files`: command compress_files missing required key files"),
            ("set_auto_start", {"enabled": "yes"},
             "invalid args `enabled` for command `set_auto_start`: invalid type: string \"yes\", expected a boolean"),
            ("submit_feedback", {"feedbackType": "bug", "title": "t", "description": "d", "email": 3, "includeSystemInfo": True},
             "invalid args `email` for command `submit_feedback`: invalid type: integer `3`, expected a string"),
            ("analyze_file", {"filePath": {"a": [1]}},
             "invalid args `filePath` for command `analyze_file`: invalid type: map, expected a string"),
            ("analyze_file", {"filePath": [1]},
             "invalid args `filePath` for command `analyze_file`: invalid type: sequence, expected a string"),
            ("analyze_file", {"filePath": 1e300},
             "invalid args `filePath` for command `analyze_file`: invalid type: floating point `1" + "0" * 300 + ".0`, expected a string"),
            ("analyze_file", {"filePath": 18446744073709551616},
             "invalid args `filePath` for command `analyze_file`: invalid type: floating point `18446744073709552000.0`, expected a string"),
            ("analyze_file", {"filePath": True},
             "invalid args `filePath` for command `analyze_file`: invalid type: boolean `true`, expected a string"),
        ]
        for cmd, args, text in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(h.error(cmd, args), text)

    def test_bytes_payload(self):
        h = self.start("--before-setup")
        line = h.call("split_file", bytes="\x00\x01")
        self.assertEqual(line["error"], "invalid args `filePath` for command `split_file`: command split_file "
                                        "expected a value for key filePath but the IPC call used a bytes payload")
        # A command without keyed arguments does not look at the payload.
        self.assertTrue(h.call("get_app_settings", bytes="x")["ok"])

    def test_string_found_text_escapes(self):
        h = self.start("--before-setup")
        self.assertEqual(h.error("set_auto_start", {"enabled": "a\"b\\c\n\u0001"}),
                         "invalid args `enabled` for command `set_auto_start`: invalid type: "
                         "string \"a\\\"b\\\\c\\n\\u{1}\", expected a boolean")

    def test_many_calls_at_once_each_answered_once(self):
        h = self.start("--before-setup")
        ids = [h.request("get_app_settings", {}, id="call-%d" % i) for i in range(300)]
        ids += [h.request("get_system_info", None, id="info-%d" % i) for i in range(50)]
        status, rest = h.close()
        self.assertEqual(status, 0)
        answered = [line["id"] for line in rest if "event" not in line]
        self.assertEqual(sorted(answered), sorted(ids))
        self.assertTrue(all(line["ok"] for line in rest if "event" not in line))

    def test_protocol_errors_keep_the_harness_going(self):
        h = self.start("--before-setup")
        for bad in ["not json", "[1, 2]", '{"x": 1}', '{"inject": "no-such-kind"}', '{"cmd": 5}', "[" * 10000]:
            h.send(bad)
            line = h.next_line()
            self.assertIsNone(line["id"])
            self.assertFalse(line["ok"])
            self.assertTrue(line["error"].startswith("harness: "), line["error"])
        self.assertEqual(h.ok("get_system_info")["app_version"], "0.1.2")
        status, _ = h.close()
        self.assertEqual(status, 0)

    def test_deeply_nested_payload_is_refused_not_crashed(self):
        h = self.start("--before-setup")
        deep = "[" * 100 + "]" * 100
        h.send('{"id": 1, "cmd": "merge_files", "args": {"filePaths": %s, "outputPath": "o"}}' % deep)
        line = h.answer(1)
        self.assertEqual(line["error"], "invalid args `filePaths` for command `merge_files`: invalid type: sequence, expected a string")


class Settings(HarnessTest):
    DEFAULT = {"minimize_to_tray": False, "auto_launch": False, "close_action": "minimize",
               "global_shortcut": "Alt+Space", "proxy": None}

    def test_no_file_gives_the_default_record_and_no_line(self):
        h = self.start("--before-setup")
        self.assertEqual(h.ok("get_app_settings"), self.DEFAULT)
        h.close()
        self.assertEqual(h.stderr_lines, [])
        self.assertTrue(os.path.isdir(os.path.join(h.config, "quillfen")))

    def test_start_lines_for_bad_files(self):
        cases = [
            ("[true, false, null, null, null, null]", "解析设置文件失败: trailing characters at line 1 column 33"),
            ("{\"close_action\": \"a\", \"close_action\": \"b\"}",
             "解析设置文件失败: duplicate field `close_action` at line 1 column 36"),
            (b"{\"proxy\": \"\xff\"}", "读取设置文件失败: stream did not contain valid UTF-8"),
            ("", "解析设置文件失败: EOF while parsing a value at line 1 column 0"),
        ]
        for text, line in cases:
            with self.subTest(text=text):
                h = self.start("--before-setup", settings_text=text)
                self.assertEqual(h.ok("get_app_settings"), self.DEFAULT)
                h.close()
                self.assertEqual(h.stderr_lines, [line])
                with open(h.settings_path, "rb") as f:
                    self.assertEqual(f.read(), text if isinstance(text, bytes) else text.encode())

    def test_file_that_is_a_folder(self):
        home = self.tmpdir()
        os.makedirs(os.path.join(home, "quillfen", "settings.json"))
        h = self.start("--before-setup", config_dir=home)
        self.assertEqual(h.ok("get_app_settings"), self.DEFAULT)
        h.close()
        self.assertEqual(h.stderr_lines, ["读取设置文件失败: Is a directory (os error 21)"])

    def test_files_that_are_not_settings_files_are_refused_without_waiting(self):
        limit = 1 << 20
        big = b'{"close_action": "close"}' + b" " * (limit - 25)
        cases = [
            ("FIFO", lambda p: os.mkfifo(p), "读取设置文件失败: not a regular file"),
            ("link to /dev/zero", lambda p: os.symlink("/dev/zero", p), "读取设置文件失败: not a regular file"),
            ("one byte too large", lambda p: open(p, "wb").write(big + b" "),
             "读取设置文件失败: file larger than 1048576 bytes"),
            ("as large as allowed", lambda p: open(p, "wb").write(big), None),
        ]
        for name, make, line in cases:
            with self.subTest(name):
                config = self.tmpdir()
                os.makedirs(os.path.join(config, "quillfen"))
                make(os.path.join(config, "quillfen", "settings.json"))
                h = self.start("--before-setup", config_dir=config)
                held = h.ok("get_app_settings")
                self.assertEqual(held, dict(self.DEFAULT, close_action="close") if line is None else self.DEFAULT)
                # The close button reads the file again, and must not wait on it either.
                close = h.call("close_window")
                h.close()
                if line is None:
                    self.assertTrue(close["ok"])
                    self.assertEqual(h.stderr_lines, ["使用已保存的关闭操作: close", "执行关闭操作: 直接退出"])
                else:
                    self.assertTrue(close["ok"])
                    self.assertEqual(h.stderr_lines, [line, line])

    def test_no_config_folder_at_all(self):
        h = self.start("--before-setup", env={"XDG_CONFIG_HOME": None, "HOME": None})
        self.assertEqual(h.error("save_app_settings", {"settings": {}}), "无法找到配置目录")
        self.assertEqual(h.ok("get_app_settings"), self.DEFAULT)
        h.close()
        self.assertEqual(h.stderr_lines, ["获取设置路径失败: 无法找到配置目录"])

    def test_save_then_read_back_and_restart(self):
        h = self.start("--before-setup")
        page_record = {"auto_launch": True, "check_update_on_start": True, "global_shortcut": "Ctrl+Shift+K",
                       "close_action": "close", "proxy": ""}
        self.assertIsNone(h.ok("save_app_settings", {"settings": page_record}))
        expected = {"minimize_to_tray": False, "auto_launch": True, "close_action": "close",
                    "global_shortcut": "Ctrl+Shift+K", "proxy": ""}
        self.assertEqual(h.ok("get_app_settings"), expected)
        h.close()
        with open(h.settings_path, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text, json.dumps(expected, indent=2, ensure_ascii=False))
        self.assertEqual(os.listdir(os.path.dirname(h.settings_path)), ["settings.json"])
        h2 = self.start("--before-setup", config_dir=h.config)
        self.assertEqual(h2.ok("get_app_settings"), expected)

    def test_save_when_the_folder_cannot_be_created_still_holds_the_record(self):
        cfg = os.path.join(self.tmpdir(), "plainfile")
        with open(cfg, "w") as f:
            f.write("x")
        h = self.start("--before-setup", env={"XDG_CONFIG_HOME": cfg})
        err = h.error("save_app_settings", {"settings": [True]})
        self.assertEqual(err, "创建配置目录失败: Not a directory (os error 20)")
        self.assertTrue(h.ok("get_app_settings")["minimize_to_tray"])

    def test_save_when_a_folder_holds_the_files_place(self):
        config = self.tmpdir()
        os.makedirs(os.path.join(config, "quillfen", "settings.json"))
        h = self.start("--before-setup", config_dir=config)
        self.assertEqual(h.error("save_app_settings", {"settings": [True]}),
                         "创建设置文件失败: Is a directory (os error 21)")
        self.assertTrue(h.ok("get_app_settings")["minimize_to_tray"])
        h.close()
        # No temporary was written beside it.
        self.assertEqual(os.listdir(os.path.join(config, "quillfen")), ["settings.json"])


if __name__ == "__main__":
    unittest.main()
