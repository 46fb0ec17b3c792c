"""Auto-start through the harness: the entry in the temporary config folder."""
import os
import unittest

from harness import HarnessTest, BRIDGE


class AutoStart(HarnessTest):
    def test_round_trip(self):
        h = self.start()
        entry = os.path.join(h.config, "autostart", "QuillfenToolbox.desktop")
        self.assertIs(h.ok("check_auto_start"), False)
        self.assertIsNone(h.ok("set_auto_start", {"enabled": False}))  # already off: no error
        self.assertIsNone(h.ok("set_auto_start", {"enabled": True}))
        self.assertIs(h.ok("check_auto_start"), True)
        with open(entry, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "[Desktop Entry]")
        self.assertIn('Exec="%s"' % os.path.realpath(BRIDGE), lines)
        self.assertIsNone(h.ok("set_auto_start", {"enabled": False}))
        self.assertFalse(os.path.exists(entry))
        self.assertIs(h.ok("check_auto_start"), False)
        self.assertEqual(h.error("set_auto_start", {}),
                         "invalid args `enabled` for command `set_auto_start`: "
                         "command set_auto_start missing required key enabled")
        h.close()
        self.assertEqual(h.command_lines, [])


if __name__ == "__main__":
    unittest.main()
