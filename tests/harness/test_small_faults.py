"""Small things the bridge must get right whatever it is fed: an address to
open that holds NUL, an executable path that holds "%" in the autostart entry
(read back with GLib's own desktop-entry reader), and a proxy secret that is
also the proxy's host or comes from the system's proxy variables."""
import json
import os
import shutil
import subprocess
import sys
import unittest

from harness import HarnessTest, BRIDGE, WAIT
from servers.api_server import ApiServer, Reply

# GLib's reader, run by the system's Python, which has PyGObject.
GLIB_LAUNCH = r"""
import os, sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
entry, home, request, output = sys.argv[1:]
try:
    info = Gio.DesktopAppInfo.new_from_filename(entry)
except TypeError:
    info = None
if info is None:
    print("refused")
    sys.exit(0)
context = Gio.AppLaunchContext()
context.setenv("HOME", home)
context.setenv("XDG_CONFIG_HOME", os.path.join(home, "config"))
with open(request, "rb") as stdin, open(output, "wb") as stdout:
    pids = []
    info.launch_uris_as_manager_with_fds([], context, GLib.SpawnFlags.SEARCH_PATH | GLib.SpawnFlags.DO_NOT_REAP_CHILD,
                                         None, None, lambda _info, pid, _data: pids.append(pid), None,
                                         stdin.fileno(), stdout.fileno(), -1)
for pid in pids:
    os.waitpid(pid, 0)
print("launched %d" % len(pids))
"""


class SmallFaults(HarnessTest):
    def test_shell_open_refuses_an_address_holding_nul(self):
        h = self.start("--before-setup")
        refusal = h.error("plugin:shell|open", {"path": "ftp://x.y"})
        self.assertEqual(h.error("plugin:shell|open", {"path": "https://a\u0000b"}), refusal)
        self.assertIsNone(h.ok("plugin:shell|open", {"path": "https://ab"}))
        status, rest = h.close()
        self.assertEqual([e["url"] for e in h.events + rest if e.get("event") == "opened_url"], ["https://ab"])

    def test_autostart_entry_for_a_path_holding_percent_is_read_and_launched_by_glib(self):
        # A copy of the bridge in a folder whose name holds "%", and "%41"
        # that must not be read as an escape.
        folder = os.path.join(self.tmpdir(), "100% 工具 %41")
        os.makedirs(folder)
        program = os.path.join(folder, "quillfen-bridge")
        shutil.copy2(os.path.realpath(BRIDGE), program)
        h = self.start(program=program)
        self.assertIsNone(h.ok("set_auto_start", {"enabled": True}))
        self.assertIs(h.ok("check_auto_start"), True)
        h.close()
        entry = os.path.join(h.config, "autostart", "QuillfenToolbox.desktop")

        # What GLib launches answers a call: it is our program.
        work = self.tmpdir()
        request = os.path.join(work, "request")
        output = os.path.join(work, "output")
        with open(request, "w") as f:
            f.write(json.dumps({"id": 1, "cmd": "check_auto_start"}) + "\n")
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, "config"))
        run = subprocess.run(["/usr/bin/python3", "-c", GLIB_LAUNCH, entry, home, request, output],
                             capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(run.stdout.strip(), "launched 1", run.stderr)
        with open(output) as f:
            answers = [json.loads(line) for line in f if line.strip()]
        self.assertIn({"id": 1, "ok": True, "value": False}, answers)


class ProxySecret(HarnessTest):
    def setUp(self):
        self.server = ApiServer()
        self.addCleanup(self.server.close)
        self.server.reply = Reply(body=[{"tag_name": "v0.1.0"}])

    def run_check(self, settings, env):
        h = self.start(env={**self.server.env(), **env}, settings_text=json.dumps(settings))
        answer = h.call("check_for_updates")
        h.close()
        return answer, h.command_lines, h.stderr_lines

    def test_the_secret_is_masked_in_every_text(self):
        cases = [
            # The user's proxy whose host is its password.
            ({"proxy": "http://u:PWhost@PWhost:1"}, {}, "PWhost", "使用自定义代理: http://u:***@***:1"),
            # A system proxy variable; the service is reached over http, so the
            # library uses it.
            ({}, {"http_proxy": "http://u:envhost9@envhost9:1"}, "envhost9", None),
        ]
        for settings, env, secret, announced in cases:
            with self.subTest(secret=secret):
                answer, lines, errors = self.run_check(settings, env)
                self.assertFalse(answer["ok"], answer)
                printed = json.dumps(answer, ensure_ascii=False) + "\n".join(lines + errors)
                self.assertNotIn(secret, printed)
                self.assertIn("***", answer["error"])
                if announced:
                    self.assertEqual(lines[0], announced)


if __name__ == "__main__":
    unittest.main()
