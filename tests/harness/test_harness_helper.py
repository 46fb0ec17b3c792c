"""The harness helper itself: against a stand-in bridge that answers as told,
a request answered twice and an answer to an id never sent fail the test even
when no test waits for those answers."""
import os
import sys
import tempfile
import unittest

from harness import Harness, HarnessTest

# Answers every request line as its "mode" argument says.
STAND_IN = r"""
import json, sys
for raw in sys.stdin:
    line = json.loads(raw)
    if "cmd" not in line:
        continue
    mode = line.get("args", {}).get("mode")
    answer = {"id": line["id"], "ok": True, "value": None}
    if mode == "stray":
        answer["id"] = "nobody-sent-this"
    print(json.dumps(answer), flush=True)
    if mode == "twice":
        print(json.dumps(answer), flush=True)
"""


class AnswerChecks(HarnessTest):
    def stand_in(self):
        fd, path = tempfile.mkstemp(suffix=".py")
        with os.fdopen(fd, "w") as f:
            f.write("#!%s\n%s" % (sys.executable, STAND_IN))
        os.chmod(path, 0o755)
        self.addCleanup(os.remove, path)
        return path

    def test_only_single_answers_to_sent_ids_pass(self):
        cases = [  # (mode of the second request, fault named, or None)
            ("once", None),
            ("twice", "answered twice"),
            ("stray", "never sent"),
        ]
        for mode, fault in cases:
            with self.subTest(mode=mode):
                h = Harness(program=self.stand_in())
                h.ok("first", {"mode": "once"})
                h.request("second", {"mode": mode})  # nobody waits for this one
                h.send({"inject": "sleep", "ms": 1})
                if fault is None:
                    h.close()
                    h.cleanup()
                else:
                    with self.assertRaisesRegex(AssertionError, fault):
                        h.close()
                    with self.assertRaisesRegex(AssertionError, fault):
                        h.cleanup()


if __name__ == "__main__":
    unittest.main()
