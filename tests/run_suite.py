"""Runs one Python test suite so that every process it starts ends with it,
however it ends: passed, failed, or killed by ctest's time-out.

The suite runs in a process group of its own. A guard process, detached from
this one (so a kill of this process and its children does not reach it),
waits on a pipe that only this process holds; when this process is gone,
killed or not, the guard kills the suite's whole group: Xvfb, the window
manager, the driver, the program and whatever they started.
"""
import os
import signal
import subprocess
import sys


def kill_group(group, sig=signal.SIGKILL):
    try:
        os.killpg(group, sig)
    except (ProcessLookupError, PermissionError):
        pass


def start_guard(group):
    read_end, write_end = os.pipe()
    first = os.fork()
    if first == 0:
        os.close(write_end)
        if os.fork() != 0:
            os._exit(0)
        os.setsid()
        # ctest reads our output until every holder of it is gone.
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        try:
            while os.read(read_end, 1):
                pass
        except OSError:
            pass
        kill_group(group)
        os._exit(0)
    os.close(read_end)
    os.waitpid(first, 0)
    return write_end


def main():
    suite = subprocess.Popen([sys.executable] + sys.argv[1:], start_new_session=True)
    start_guard(suite.pid)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda number, _frame: kill_group(suite.pid, number))
    code = suite.wait()
    # Whatever the suite left behind ends now, not when the guard sees us go.
    kill_group(suite.pid)
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
