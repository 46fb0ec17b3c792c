"""The user's proxy setting with a real HTTP proxy (Debian's tinyproxy on a
loopback port): the update check goes through it, a refused proxy text falls
back to a direct connection (except in a test of that proxy, which fails),
and a password in it is never printed."""
import base64
import json
import unittest

from harness import HarnessTest
from servers.api_server import ApiServer, Reply, Tinyproxy, free_port

RELEASES_PATH = "/repos/quillfen/quillfen-toolbox/releases"


class Proxy(HarnessTest):
    def setUp(self):
        self.server = ApiServer()
        self.addCleanup(self.server.close)
        self.proxy = Tinyproxy()
        self.addCleanup(self.proxy.close)
        self.server.reply = Reply(body=[{"tag_name": "v0.1.0"}])
        self.request_line = "GET %s%s HTTP/1.1" % (self.server.base_url, RELEASES_PATH)

    def check(self, proxy, env=None):
        settings = json.dumps({"proxy": proxy})
        h = self.start(env={**self.server.env(), **(env or {})}, settings_text=settings)
        line = h.call("check_for_updates")
        h.close()
        return line, h.command_lines

    def test_proxy_without_scheme_is_used(self):
        text = "127.0.0.1:%d" % self.proxy.port
        line, lines = self.check(text)
        self.assertTrue(line["ok"], line)
        self.assertEqual(lines[0], "使用自定义代理: " + text)
        self.assertIn(self.request_line, self.proxy.log())
        self.assertEqual(len(self.server.requests), 1)

    def test_password_is_masked(self):
        line, lines = self.check("http://user:s3cretpw@127.0.0.1:%d" % self.proxy.port)
        self.assertTrue(line["ok"], line)
        self.assertEqual(lines[0], "使用自定义代理: http://user:***@127.0.0.1:%d" % self.proxy.port)
        self.assertNotIn("s3cretpw", "\n".join(lines))
        self.assertIn(self.request_line, self.proxy.log())

    def test_credentials_reach_the_proxy_decoded(self):
        # The password holds "@", ":" and an escaped "@"; tinyproxy passes the
        # Proxy-Authorization header on to the server, which shows what the
        # proxy was given.
        line, lines = self.check("alice:p%%40ss:w@rd@127.0.0.1:%d" % self.proxy.port)
        self.assertTrue(line["ok"], line)
        self.assertEqual(lines[0], "使用自定义代理: alice:***@127.0.0.1:%d" % self.proxy.port)
        self.assertIn(self.request_line, self.proxy.log())
        [request] = self.server.requests
        self.assertEqual(dict(request["headers"]).get("Proxy-Authorization"),
                         "Basic " + base64.b64encode(b"alice:p@ss:w@rd").decode())
        self.assertNotIn("ss:w", "\n".join(lines))

    def test_no_secret_in_any_answer_or_line(self):
        # Texts the HTTP library itself cannot read, or reads differently,
        # with a proxy that refuses connections: the command fails on the
        # proxy, never going around it, and "hunter2" shows nowhere.
        port = free_port()
        texts = ["http://alice:hunter2@secret@127.0.0.1:%d", "http://alice smith:hunter2@127.0.0.1:%d",
                 "http://user:hunter2@@127.0.0.1:%d", "http://user:1234/hunter2@127.0.0.1:%d",
                 "http://user:12#hunter2@127.0.0.1:%d", "http://user:12?hunter2@127.0.0.1:%d",
                 "http://hunter2@127.0.0.1:%d", "user%%3Ahunter2@127.0.0.1:%d"]
        feedback = {"feedbackType": "bug", "title": "t", "description": "d", "includeSystemInfo": False}
        for text in texts:
            with self.subTest(proxy=text):
                h = self.start(env=self.server.env(QUILLFEN_FEEDBACK_API_TOKEN="t" * 40),
                               settings_text=json.dumps({"proxy": text % port}))
                check = h.call("check_for_updates")
                submit = h.call("submit_feedback", feedback)
                h.close()
                printed = json.dumps([check, submit], ensure_ascii=False) + "\n".join(h.stderr_lines)
                self.assertNotIn("hunter2", printed)
                self.assertTrue(check["error"].startswith("请求 GitHub API 失败: error sending request for url ("),
                                check)
                self.assertTrue(submit["error"].startswith("提交反馈失败: error sending request for url ("), submit)
                self.assertIn("127.0.0.1 port %d" % port, check["error"])
                self.assertEqual(h.command_lines[0].split(": ")[0], "使用自定义代理")
        self.assertEqual(self.server.requests, [])

    def test_credentials_that_cannot_be_sent_are_refused_not_bypassed(self):
        # A NUL would cut the password short: the proxy is refused with its
        # line instead of being announced and then used without it.
        line, lines = self.check("http://alice:pa%%00ss@127.0.0.1:%d" % self.proxy.port)
        self.assertTrue(line["ok"], line)
        self.assertEqual(lines[0], "设置代理失败: builder error: the proxy user name or password holds a NUL "
                                   "character, 将尝试直接连接")
        self.assertFalse(any(l.startswith("使用自定义代理") for l in lines), lines)
        self.assertNotIn("GET ", self.proxy.log())
        self.assertEqual(len(self.server.requests), 1)

    def test_socks5_falls_back_to_a_direct_connection(self):
        # The system's proxy variables apply once the user's proxy is refused:
        # here they name nothing, so the request goes straight to the server.
        line, lines = self.check("socks5://127.0.0.1:%d" % self.proxy.port)
        self.assertTrue(line["ok"], line)
        self.assertEqual(lines[0], "设置代理失败: builder error: unsupported proxy scheme socks5, 将尝试直接连接")
        self.assertEqual(len(self.server.requests), 1)
        self.assertNotIn("GET ", self.proxy.log())

    def test_a_test_of_a_proxy_fails_without_it(self):
        # The Settings view's proxy test passes the text it tests: one that
        # cannot be used fails with the reason and sends nothing, neither
        # straight to the server nor through the proxy the settings hold.
        held = "127.0.0.1:%d" % self.proxy.port
        unused = "socks5://127.0.0.1:%d" % free_port()
        advice = "。请填写 http 或 https 代理的地址，例如 http://127.0.0.1:7890"
        refused = [("hello world", "relative URL without a base"),
                   (unused, "unsupported proxy scheme socks5"),
                   ("", "relative URL without a base")]
        h = self.start(env=self.server.env(), settings_text=json.dumps({"proxy": held}))
        for text, reason in refused:
            with self.subTest(proxy=text):
                self.assertEqual(h.error("check_for_updates", {"testProxy": text}),
                                 "代理地址无法使用: builder error: " + reason + advice)
        self.assertEqual(self.server.requests, [])
        self.assertNotIn("GET ", self.proxy.log())
        # A proxy that can be used is used, and is the only way out.
        self.assertTrue(h.error("check_for_updates", {"testProxy": "http://127.0.0.1:%d" % free_port()})
                        .startswith("请求 GitHub API 失败: error sending request for url ("))
        self.assertEqual(self.server.requests, [])
        tested = "http://127.0.0.1:%d" % self.proxy.port
        self.assertEqual(h.ok("check_for_updates", {"testProxy": tested})["hasUpdate"], False)
        h.close()
        self.assertIn(self.request_line, self.proxy.log())
        self.assertEqual(len(self.server.requests), 1)
        self.assertEqual(h.command_lines.count("使用自定义代理: " + tested), 1)
        self.assertFalse(any(l.startswith("设置代理失败") for l in h.command_lines), h.command_lines)

    def test_system_proxy_variable_without_a_proxy_setting(self):
        line, lines = self.check("", env={"http_proxy": "http://127.0.0.1:%d" % self.proxy.port})
        self.assertTrue(line["ok"], line)
        self.assertFalse(any("代理" in l for l in lines), lines)
        self.assertIn(self.request_line, self.proxy.log())

    def test_feedback_through_the_proxy(self):
        settings = json.dumps({"proxy": "127.0.0.1:%d" % self.proxy.port})
        self.server.reply = Reply(status=201, body=b"{}")
        h = self.start(env=self.server.env(QUILLFEN_FEEDBACK_API_TOKEN="t" * 40), settings_text=settings)
        self.assertIsNone(h.ok("submit_feedback", {"feedbackType": "bug", "title": "t", "description": "d",
                                                   "includeSystemInfo": False}))
        h.close()
        self.assertEqual(h.command_lines, ["使用自定义代理提交反馈: 127.0.0.1:%d" % self.proxy.port])
        self.assertIn("POST %s/repos/quillfen/quillfen-toolbox/issues" % self.server.base_url, self.proxy.log())


if __name__ == "__main__":
    unittest.main()
