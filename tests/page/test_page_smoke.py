"""A first look at the page in the real window: Home renders, and the dialog
answerer hands the page a queued answer while real commands still reach the
backend. The page lists the speech voices and speaks."""
import os
import unittest

from page_support import PageTest, desktop

# The voice names once the page has them, and the first utterance's end.
VOICES_SCRIPT = ("const done = arguments[arguments.length - 1];"
                 "const names = () => speechSynthesis.getVoices().map(v => v.name).sort();"
                 "if (names().length) done(names()); else speechSynthesis.onvoiceschanged = () => done(names());")
SPEAK_SCRIPT = ("const done = arguments[arguments.length - 1];"
                "const said = new SpeechSynthesisUtterance('hello');"
                "said.onend = () => done('end'); said.onerror = e => done('error ' + e.error);"
                "speechSynthesis.speak(said);")


class Smoke(PageTest):
    def test_home_and_dialog_answerer(self):
        self.session.wait_text("欢迎使用砚禾工具箱")
        self.session.answer_dialogs("/tmp/picked.txt")
        got = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__bridge.invoke('plugin:dialog|open', {options: {}}).then(done, e => done('error ' + e));")
        self.assertEqual(got, "/tmp/picked.txt")
        self.assertEqual(self.session.invoke("get_system_info")[1]["app_version"], "0.1.2")

    def test_speech_lists_its_voices_and_speaks(self):
        self.session.wait_text("欢迎使用砚禾工具箱")
        tree = [p for pid in self.session.program_pids() for p in desktop.process_tree(pid)]
        self.assertGreaterEqual(len(tree), 3)
        self.assertEqual(self.driver.execute_async_script(VOICES_SCRIPT), ["awb", "kal", "rms", "slt"])
        self.assertEqual(self.driver.execute_async_script(SPEAK_SCRIPT), "end")
        loaded = {os.path.basename(v).split(".so")[0] for pid in tree for v in desktop.speech_voices(pid)}
        self.assertIn("libflite_cmu_us_kal", loaded)


if __name__ == "__main__":
    unittest.main()
