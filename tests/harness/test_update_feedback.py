"""Feedback through the harness against the local API stand-in: the issue
sent, the status answers, the missing token, and the token never printed."""
import json
import unittest

from harness import HarnessTest
from servers.api_server import ApiServer, Reply, free_port

ISSUES_PATH = "/repos/quillfen/quillfen-toolbox/issues"
TOKEN = "ghp_" + "T0kenNeverPrinted" * 2 + "xyz"  # 40 characters


class Feedback(HarnessTest):
    def setUp(self):
        self.server = ApiServer()
        self.addCleanup(self.server.close)

    def submit(self, args, status=201, token=TOKEN, base_url=None, timeout=40, **reply):
        self.server.reply = Reply(status=status, body=b'{"number":1}', **reply)
        env = self.server.env(QUILLFEN_FEEDBACK_API_TOKEN=token)
        if base_url:
            env["QUILLFEN_API_BASE_URL"] = base_url
        h = self.start(env=env)
        line = h.call("submit_feedback", args, timeout=timeout)
        status_code, rest = h.close()
        # The token goes into the request header and nowhere else.
        printed = "\n".join(h.command_lines) + json.dumps([line, rest], ensure_ascii=False)
        self.assertNotIn(TOKEN, printed)
        self.assertNotIn(TOKEN[4:], printed)
        return line, h.command_lines

    def args(self, **changes):
        a = {"feedbackType": "question", "title": "标题 \"x\"", "description": "描述",
             "email": "a@b.c", "includeSystemInfo": True}
        a.update(changes)
        return a

    def test_created_issue(self):
        line, lines = self.submit(self.args())
        self.assertEqual(line, {"id": 1, "ok": True, "value": None})
        self.assertEqual(lines, [])
        [request] = self.server.requests
        self.assertEqual((request["method"], request["path"]), ("POST", ISSUES_PATH))
        names = [k for k, _ in request["headers"]]
        headers = dict(request["headers"])
        self.assertEqual(headers["User-Agent"], "Quillfen-Toolbox")
        self.assertEqual(headers["Authorization"], "token " + TOKEN)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertLess(names.index("User-Agent"), names.index("Authorization"))
        body = ("描述\n\n---\n\n联系邮箱: a@b.c\n\n系统信息:\n- 操作系统: linux x86_64 linux\n"
                "- 应用版本: 0.1.2\n\n")
        self.assertEqual(request["body"].decode(),
                         json.dumps({"body": body, "labels": ["question"], "title": "标题 \"x\""},
                                    ensure_ascii=False, separators=(",", ":")))

    def test_created_issue_answers_without_its_body(self):
        # The server sends the status and headers and then holds the
        # connection; the body is never read, so it is not waited for (the
        # whole-request time-out is 30 s).
        line, _ = self.submit(self.args(), stall_after=0, timeout=20)
        self.assertEqual(line, {"id": 1, "ok": True, "value": None})

    def test_plain_description_when_nothing_is_added(self):
        for extra in [{"email": None}, {"email": ""}, {}]:
            args = self.args(includeSystemInfo=False, **extra)
            if not extra:
                del args["email"]
            self.submit(args)
        self.assertEqual([json.loads(r["body"])["body"] for r in self.server.requests], ["描述"] * 3)

    def test_redirect_passes_the_issue_on_only_with_its_method(self):
        # A captive portal answers the POST with a redirect to its own page,
        # which answers 200 to whatever comes: only 307 and 308 carry the
        # POST and its body on, the others fail before anything follows them.
        portal = "/portal"
        for status in (301, 302, 303, 307, 308):
            with self.subTest(status=status):
                keeps = status in (307, 308)
                self.server.requests = []
                self.server.routes = {
                    ISSUES_PATH: Reply(status=status, body=b"", headers=[("Location", portal)]),
                    portal: Reply(status=201 if keeps else 200, body=b'{"ok":true}'),
                }
                line, _ = self.submit(self.args())
                requests = [(r["method"], r["path"]) for r in self.server.requests]
                if keeps:
                    self.assertEqual(line, {"id": 1, "ok": True, "value": None})
                    self.assertEqual(requests, [("POST", ISSUES_PATH), ("POST", portal)])
                    first, second = self.server.requests
                    self.assertEqual(second["body"], first["body"])
                    self.assertEqual(dict(second["headers"])["Authorization"], "token " + TOKEN)
                else:
                    reason = {301: "Moved Permanently", 302: "Found", 303: "See Other"}[status]
                    self.assertEqual(line["error"], "提交反馈失败: 服务器把请求重定向到了其他地址（%d %s），反馈没有提交。"
                                                    "如果您的网络需要先登录（例如公共 Wi-Fi），请登录后重试。"
                                                    % (status, reason))
                    self.assertEqual(requests, [("POST", ISSUES_PATH)])

    def test_refused_token(self):
        line, _ = self.submit(self.args(), status=401)
        self.assertEqual(line["error"], "GitHub API 返回错误: 401 Unauthorized")

    def test_missing_token_sends_nothing(self):
        line, _ = self.submit(self.args(), token="")
        self.assertEqual(line["error"], "未配置反馈令牌")
        self.assertEqual(self.server.requests, [])

    def test_a_token_that_would_split_its_header_sends_nothing(self):
        # An answer came back for each; a request sent would have reached the
        # server before it.
        refused = ("提交反馈失败: builder error for url (%s%s): the Authorization header holds a line break or a "
                   "NUL character; nothing was sent" % (self.server.base_url, ISSUES_PATH))
        for token in (TOKEN + "\r\nX-Injected: yes", TOKEN + "\n", "\r" + TOKEN):
            with self.subTest(token=token[-15:]):
                line, _ = self.submit(self.args(), token=token)
                self.assertEqual(line["error"], refused)
        self.assertEqual(self.server.requests, [])

    def test_send_failure(self):
        url = "http://127.0.0.1:%d" % free_port()
        line, _ = self.submit(self.args(), base_url=url)
        prefix = "提交反馈失败: error sending request for url (%s%s): " % (url, ISSUES_PATH)
        self.assertTrue(line["error"].startswith(prefix), line["error"])

    def test_decoding_failure_names_the_key(self):
        line, _ = self.submit({"feedbackType": "bug", "title": "t", "description": "d"})
        self.assertFalse(line["ok"])
        self.assertIn("includeSystemInfo", line["error"])
        self.assertEqual(self.server.requests, [])


if __name__ == "__main__":
    unittest.main()
