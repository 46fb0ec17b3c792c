"""The runner every Python suite goes through: what a suite started ends with
it, also when the suite is killed (as ctest's time-out does)."""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

RUNNER = os.path.join(os.path.dirname(__file__), "..", "run_suite.py")

# A suite that starts a long-lived child, like a display server, reports the
# child's pid and then hangs.
HANGING_SUITE = textwrap.dedent("""
    import subprocess, sys, time
    child = subprocess.Popen(["sleep", "300"])
    with open(sys.argv[1], "w") as f:
        f.write(str(child.pid))
    time.sleep(300)
""")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


class SuiteRunner(unittest.TestCase):
    def start(self):
        folder = tempfile.mkdtemp(prefix="quillfen-runner-")
        suite, pid_file = os.path.join(folder, "suite.py"), os.path.join(folder, "pid")
        with open(suite, "w") as f:
            f.write(HANGING_SUITE)
        runner = subprocess.Popen([sys.executable, RUNNER, suite, pid_file])
        self.addCleanup(lambda: runner.poll() is None and runner.kill())
        deadline = time.time() + 30
        while not os.path.exists(pid_file) or not open(pid_file).read():
            self.assertLess(time.time(), deadline, "the suite did not start")
            time.sleep(0.05)
        child = int(open(pid_file).read())
        self.addCleanup(lambda: alive(child) and os.kill(child, signal.SIGKILL))
        return runner, child

    def wait_gone(self, pid):
        deadline = time.time() + 30
        while alive(pid) and time.time() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(pid), "the suite's child outlived the suite")

    def test_a_killed_runner_takes_the_suites_processes_with_it(self):
        runner, child = self.start()
        runner.kill()
        runner.wait()
        self.wait_gone(child)

    def test_a_terminated_runner_ends_the_suite_and_answers_failure(self):
        runner, child = self.start()
        runner.terminate()
        self.assertNotEqual(runner.wait(timeout=30), 0)
        self.wait_gone(child)


if __name__ == "__main__":
    unittest.main()
