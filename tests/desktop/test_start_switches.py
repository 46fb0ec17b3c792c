"""The switches the program starts with (GTK's, WebKit's and JavaScriptCore's
own, in its environment from the start): WebKit's web and network processes
run with them, and nothing the program adds names its own folder; the
programs it starts itself, a converter and the opener's handler, get the
environment it was started with, the user's own values included."""
import os
import shutil
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402

# The normal mode's switches, as WebKit's processes must see them.
NORMAL_SWITCHES = {"GDK_BACKEND": "x11", "GDK_GL": "disable", "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "JSC_useJIT": "0"}


def process_environment(pid):
    """The environment process `pid` was started with."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().decode(errors="replace").split("\0")
    return dict(e.split("=", 1) for e in entries if "=" in e)


def write_script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def read_environment_file(path):
    deadline = time.time() + desktop.WAIT
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if time.time() > deadline:
            raise AssertionError(path + " was not written")
        time.sleep(0.1)
    time.sleep(0.2)  # `env` may still be writing
    with open(path) as f:
        return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)


class WebKitsProcesses(unittest.TestCase):
    def test_start_with_the_switches_and_nothing_added_names_the_programs_folder(self):
        display = desktop.Display()
        self.addCleanup(display.close)
        # Neither the user nor the test suite sets any switch here.
        cleared = {name: None for name in list(NORMAL_SWITCHES) + ["QUILLFEN_BIN", "LD_LIBRARY_PATH"]}
        with desktop.changed_environ(cleared):
            program = desktop.NormalProgram(display)
            given = dict(os.environ, DISPLAY=display.name, HOME=program.home, XDG_CONFIG_HOME=program.config)
        self.addCleanup(program.close)
        folder = os.path.dirname(os.path.realpath(desktop.PROGRAM))
        children = desktop.process_tree(program.process.pid)[1:]
        names = {}
        for pid in children:
            with open(f"/proc/{pid}/comm") as f:
                names[pid] = f.read().strip()
        self.assertEqual(sorted(set(names.values())), ["WebKitNetworkPr", "WebKitWebProces"])
        for pid in children:
            env = process_environment(pid)
            self.assertEqual({k: env.get(k) for k in NORMAL_SWITCHES}, NORMAL_SWITCHES, names[pid])
            added = {k: v for k, v in env.items() if given.get(k) != v}
            self.assertEqual({k: v for k, v in added.items() if folder in v}, {}, names[pid])


class ProgramsItStarts(unittest.TestCase):
    def setUp(self):
        self.display = desktop.Display()
        self.addCleanup(self.display.close)
        self.work = tempfile.mkdtemp(prefix="quillfen-switches-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def start(self, user_backend):
        """The program under automation, whose converter (ffmpeg on PATH) and
        opener's handler for text files each write the environment they run
        in; answers (session, the converter's file, the handler's file). The
        converter, confined, writes it as its output."""
        tools = os.path.join(self.work, "bin")
        os.makedirs(tools)
        os.symlink(shutil.which("bwrap"), os.path.join(tools, "bwrap"))
        converted_env = os.path.join(self.work, "notes.mp3")
        write_script(os.path.join(tools, "ffmpeg"), 'for a; do out=$a; done\nenv > "$out"\n')
        opened_env = os.path.join(self.work, "handler-environment")
        handler = os.path.join(self.work, "handler")
        write_script(handler, 'env > "%s"\n' % opened_env)
        data = os.path.join(self.work, "data")
        os.makedirs(os.path.join(data, "applications"))
        with open(os.path.join(data, "applications", "quillfen-test-handler.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Handler\nExec=%s %%f\nMimeType=text/plain;\n" % handler)
        env = {"PATH": tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), "XDG_DATA_HOME": data,
               "GDK_BACKEND": user_backend}
        with desktop.changed_environ({"GDK_BACKEND": None}):
            session = desktop.Session(self.display, env={k: v for k, v in env.items() if v is not None})
        self.addCleanup(session.close)
        with open(os.path.join(session.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ntext/plain=quillfen-test-handler.desktop\n")
        session.wait_for("return document.querySelector('.title-text')")
        return session, converted_env, opened_env

    def check(self, user_backend):
        session, converted_env, opened_env = self.start(user_backend)
        recording = os.path.join(self.work, "notes.wav")
        with open(recording, "wb") as f:
            f.write(b"RIFF")
        self.assertEqual(session.invoke("convert_files", {"files": [recording], "targetFormat": "mp3"}), ["ok", None])
        text = os.path.join(self.work, "notes.txt")
        with open(text, "w") as f:
            f.write("notes\n")
        self.assertEqual(session.invoke("open_file", {"path": text}), ["ok", None])
        self.assertEqual(read_environment_file(opened_env).get("GDK_BACKEND"), user_backend, "the opener's handler")
        # A confined converter gets none of the environment: neither our
        # switches nor the user's own backend.
        converter = read_environment_file(converted_env)
        self.assertEqual({k: v for k, v in converter.items() if k in NORMAL_SWITCHES}, {})

    # The program itself runs on X11 in both cases (the switch replaces the
    # user's value for it and WebKit's processes).
    def test_without_a_backend_of_the_users_they_get_none(self):
        self.check(None)

    def test_they_get_the_users_own_backend(self):
        self.check("wayland")


if __name__ == "__main__":
    unittest.main()
