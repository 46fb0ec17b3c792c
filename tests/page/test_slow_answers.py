"""A page call whose answer takes longer than the web view keeps its script
context for (a slow network, key derivation on a busy machine) is answered
while other calls come and go, and the program goes on answering."""
import unittest

from page_support import ApiServerPageTest
from servers.api_server import Reply

# Starts slow calls, makes quick calls while they are pending, then waits for
# the slow ones; answers [slow outcomes..., quick outcomes...].
OVERLAP_SCRIPT = """
const done = arguments[arguments.length - 1];
const outcome = p => p.then(() => 'ok', () => 'error');
const pause = ms => new Promise(r => setTimeout(r, ms));
(async () => {
  const slow = [], quick = [];
  for (let i = 0; i < 3; i++) {
    slow.push(outcome(window.__bridge.invoke('check_for_updates', {})));
    for (let j = 0; j < 4; j++) {
      await pause(60);
      quick.push(await outcome(window.__bridge.invoke('get_app_settings', {})));
    }
  }
  done([...(await Promise.all(slow)), ...quick]);
})();
"""


class SlowAnswers(ApiServerPageTest):
    def test_answers_after_the_script_context_is_gone(self):
        self.server.reply = Reply(stall=1.3)
        for _ in range(6):
            got = self.driver.execute_async_script(OVERLAP_SCRIPT)
            self.assertEqual(got, ["error"] * 3 + ["ok"] * 12)
        self.assertEqual(self.session.invoke("get_system_info")[0], "ok")


if __name__ == "__main__":
    unittest.main()
