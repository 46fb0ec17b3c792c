"""Calls the page sends without waiting for each other: saves of the settings
and shortcut registrations end in the last one sent, in the record and the
file alike, and calls that wait on the network hold back no other command."""
import json
import os
import socket
import unittest

from harness import HarnessTest
from servers.api_server import PROXY_VARIABLES

DEFAULT = {"minimize_to_tray": False, "auto_launch": False, "close_action": "minimize",
           "global_shortcut": "Alt+Space", "proxy": None}


def file_record(h):
    with open(h.settings_path, encoding="utf-8") as f:
        return json.load(f)


class SettingsWriters(HarnessTest):
    def test_back_to_back_saves_end_in_the_last_one(self):
        h = self.start("--before-setup")
        for attempt in range(20):
            first = dict(DEFAULT, close_action="close", proxy="http://p:%d" % attempt)
            last = dict(DEFAULT, close_action="minimize", proxy="http://p:%d" % attempt)
            ids = [h.request("save_app_settings", {"settings": first}),
                   h.request("save_app_settings", {"settings": last})]
            self.assertTrue(all(line["ok"] for line in h.answers(ids)))
            self.assertEqual(h.ok("get_app_settings"), last, attempt)
            self.assertEqual(file_record(h), last, attempt)

    def test_saves_and_the_close_repair_agree(self):
        # The repair of an unknown close action rewrites the file and the
        # record; a save racing it must not end up in only one of them.
        h = self.start(settings_text=json.dumps(dict(DEFAULT, close_action="bogus")))
        for attempt in range(10):
            page = dict(DEFAULT, close_action="bogus" if attempt % 2 else "minimize", proxy=str(attempt))
            ids = [h.request("save_app_settings", {"settings": page}), h.request("close_window")]
            self.assertTrue(all(line["ok"] for line in h.answers(ids)))
            self.assertEqual(h.ok("get_app_settings"), file_record(h), attempt)

    def test_back_to_back_shortcut_registrations_do_not_interleave(self):
        h = self.start(settings_text=json.dumps(DEFAULT))
        for attempt in range(10):
            combos = ["Ctrl+Alt+%d" % (attempt % 10), "Ctrl+Shift+%d" % (attempt % 10)]
            before = len(h.stderr_lines)
            ids = [h.request("register_global_shortcut", {"shortcut": c}) for c in combos]
            self.assertTrue(all(line["ok"] for line in h.answers(ids)))
            lines = h.stderr_lines[before:]
            starts = [i for i, l in enumerate(lines) if l == "=== 开始注册全局快捷键 ==="]
            ends = [i for i, l in enumerate(lines) if l == "=== 全局快捷键注册完成 ==="]
            self.assertEqual(len(starts), 2, lines)
            # The second registration begins only after the first has ended.
            self.assertLess(ends[0], starts[1], lines)
            winner = next(l for l in lines[starts[1]:] if l.startswith("快捷键字符串: ")).removeprefix("快捷键字符串: ")
            self.assertEqual(file_record(h)["global_shortcut"], winner)
            self.assertEqual(h.ok("get_app_settings")["global_shortcut"], winner)


def thread_count(h):
    return len(os.listdir("/proc/%d/task" % h.proc.pid))


class WorkerThreads(HarnessTest):
    def test_workers_start_as_calls_need_them(self):
        # A process that answers one call has started one worker, not the
        # pool; a burst of calls starts more, never past the pool's bound.
        h = self.start("--before-setup")
        h.ok("get_app_settings")
        # The main loop, the input reader, one worker, and room for a
        # sanitizer's own thread: far below the pool's size.
        self.assertLessEqual(thread_count(h), 6)
        self.assertTrue(all(line["ok"] for line in h.answers([h.request("get_app_settings") for _ in range(40)])))
        self.assertLessEqual(thread_count(h), 3 + max(8, 2 * os.cpu_count()))


class NetworkCalls(HarnessTest):
    def test_window_commands_answer_while_network_calls_stall(self):
        # A service that takes connections and never says a word.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(512)
        self.addCleanup(silent.close)
        env = {name: None for name in PROXY_VARIABLES}
        env["QUILLFEN_API_BASE_URL"] = "http://127.0.0.1:%d" % silent.getsockname()[1]
        env["QUILLFEN_FEEDBACK_API_TOKEN"] = "t" * 40
        h = self.start(env=env)
        feedback = {"feedbackType": "bug", "title": "t", "description": "d", "includeSystemInfo": False}
        stalled = [h.request("check_for_updates") for _ in range(50)]
        stalled += [h.request("submit_feedback", feedback) for _ in range(50)]
        window = [h.request("get_app_settings"), h.request("minimize_window"), h.request("save_app_settings",
                  {"settings": DEFAULT}), h.request("close_window"), h.request("get_app_settings")]
        # Whatever arrives until the window commands have all answered.
        pending = set(window)
        arrived = []
        while pending:
            line = h.next_line(timeout=60)
            self.assertIsNotNone(line, "harness ended")
            if "event" in line:
                continue
            arrived.append(line["id"])
            pending.discard(line["id"])
        self.assertEqual([i for i in arrived if i in stalled], [], "a stalled call answered first")
        self.assertEqual(sorted(arrived), sorted(window))


if __name__ == "__main__":
    unittest.main()
