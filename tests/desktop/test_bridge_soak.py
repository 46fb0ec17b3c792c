"""The page's calls as a steady stream under long use: batches of 1, 20 or
200 calls at once of the commands the page makes most (answered at once, from
a worker, with a file's record), with pauses of 0 to 2.5 s between batches,
with the engine's JIT on and off. The program's UI process lives through it
and every call gets its right answer.

The suite runs each JIT setting for QUILLFEN_SOAK_SECONDS (90 unless told);
a long soak is the same with a larger figure, e.g. 1800 for half an hour:

    QUILLFEN_SOAK_SECONDS=1800 python3 tests/run_suite.py tests/desktop/test_bridge_soak.py
"""
import os
import random
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402

SECONDS = float(os.environ.get("QUILLFEN_SOAK_SECONDS", "90"))
SIZES = (1, 20, 200)
LONGEST_PAUSE = 2.5

# One batch: the calls of `kinds` (indices into the table below) all at once;
# answers [number answered, the first few wrong answers].
BATCH_SCRIPT = """
const [kinds, path, size, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
const table = [
  ['get_system_info', {}, (v) => v && v.app_version === '0.1.2'],
  ['get_app_settings', {}, (v) => v !== null && typeof v === 'object' && !Array.isArray(v)],
  ['check_auto_start', {}, (v) => typeof v === 'boolean'],
  ['analyze_file', { filePath: path }, (v) => v && v.size === size],
];
let answered = 0;
const wrong = [];
Promise.all(kinds.map((k) => {
  const [cmd, args, right] = table[k];
  return window.__bridge.invoke(cmd, args).then(
    (v) => { answered++; if (!right(v)) wrong.push(cmd + ' answered ' + JSON.stringify(v)); },
    (e) => { answered++; wrong.push(cmd + ' failed: ' + String(e)); });
})).then(() => done([answered, wrong.slice(0, 5)]));
"""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2:][:1] != "Z"


class Soak:
    """Runs the batches for SECONDS with the engine's switches `env`."""
    env = {}

    @classmethod
    def setUpClass(cls):
        cls.display = desktop.Display()
        cls.session = desktop.Session(cls.display, env=cls.env)
        cls.session.wait_for("return document.querySelector('.title-text')")
        cls.file = tempfile.NamedTemporaryFile(dir=cls.session.home, suffix=".bin")
        cls.file.write(b"q" * 4321)
        cls.file.flush()

    @classmethod
    def tearDownClass(cls):
        cls.file.close()
        cls.session.close()
        cls.display.close()

    def log_tail(self):
        with open(self.session.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()[-3000:]

    def test_the_program_answers_every_call_of_a_long_stream(self):
        (program,) = self.session.program_pids()
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        batches = calls = 0
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            size = rng.choice(SIZES)
            kinds = [rng.randrange(4) for _ in range(size)]
            where = "batch %d (%d calls, %d before it; seed %d)" % (batches + 1, size, calls, seed)
            try:
                answered, wrong = self.session.driver.execute_async_script(
                    BATCH_SCRIPT, kinds, self.file.name, 4321)
            except Exception as e:
                self.fail("%s: no answer (%s); the UI process %s\n%s" % (
                    where, type(e).__name__, "lives" if alive(program) else "is gone", self.log_tail()))
            self.assertEqual((answered, wrong), (size, []), where)
            self.assertTrue(alive(program), where)
            batches, calls = batches + 1, calls + size
            time.sleep(rng.uniform(0, LONGEST_PAUSE))
        print("%s: %d batches, %d calls in %.0f s, seed %d" % (type(self).__name__, batches, calls, SECONDS, seed))
        self.assertEqual(self.session.invoke("get_system_info")[0], "ok")
        self.assertTrue(alive(program))


class JitOn(Soak, unittest.TestCase):
    env = {}


class JitOff(Soak, unittest.TestCase):
    env = {"JSC_useJIT": "0"}


if __name__ == "__main__":
    desktop.main_classes_side_by_side()
