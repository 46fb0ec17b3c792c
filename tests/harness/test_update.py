"""The update check through the harness against a local stand-in of the
code-hosting API: the printed lines, the answer, and one case per error."""
import json
import unittest

from harness import HarnessTest
from servers.api_server import ApiServer, RefusingProxy, Reply, free_port

RELEASES_PATH = "/repos/quillfen/quillfen-toolbox/releases"
CONNECT_HINT = "请检查网络连接或配置代理服务器。如果您在中国大陆，可能需要设置代理才能访问GitHub。"


class UpdateCheck(HarnessTest):
    def setUp(self):
        self.server = ApiServer()
        self.addCleanup(self.server.close)

    def check(self, reply, **kwargs):
        self.server.reply = reply
        h = self.start(env=self.server.env(), **kwargs)
        line = h.call("check_for_updates", timeout=40)
        h.close()
        return line, h.command_lines

    def test_first_newer_release_wins_and_every_step_is_printed(self):
        releases = [
            {"tag_name": "v0.1.3", "body": "修复 \"引号\"",
             "assets": [{"name": "notes.txt", "browser_download_url": "http://d/notes.txt"},
                        {"name": "Setup.EXE", "browser_download_url": "http://d/Setup.EXE"},
                        {"name": "app.msi", "browser_download_url": "http://d/app.msi"}]},
            {"tag_name": "v0.2.0"},
        ]
        line, lines = self.check(Reply(body=releases))
        expected = {"hasUpdate": True, "currentVersion": "0.1.2", "latestVersion": "0.1.3",
                    "downloadUrl": "http://d/app.msi", "releaseNotes": "修复 \"引号\""}
        self.assertEqual(line["value"], expected)
        self.assertEqual(list(line["value"]), list(expected))  # key order
        debug = ('UpdateInfo { has_update: true, current_version: "0.1.2", latest_version: "0.1.3", '
                 'download_url: Some("http://d/app.msi"), release_notes: Some("修复 \\"引号\\"") }')
        self.assertEqual(lines, [
            "当前版本: 0.1.2",
            "请求 API: %s%s" % (self.server.base_url, RELEASES_PATH),
            "GitHub API 返回了 2 个发布版本",
            "检查发布版本: v0.1.3",
            "解析的版本号: 0.1.3",
            "发现更新版本: 0.1.3",
            '下载链接: Some("http://d/app.msi")',
            "更新信息: " + debug,
            "最终更新信息: has_update=true, current_version=0.1.2, latest_version=0.1.3",
            "序列化后的 JSON: " + json.dumps(expected, ensure_ascii=False, separators=(",", ":")),
        ])
        [request] = self.server.requests
        self.assertEqual((request["method"], request["path"], request["body"]), ("GET", RELEASES_PATH, b""))
        headers = dict(request["headers"])
        self.assertEqual(headers["User-Agent"], "Quillfen-Toolbox")
        self.assertNotIn("Authorization", headers)

    def test_no_newer_release(self):
        line, lines = self.check(Reply(body=[{"tag_name": "v0.1.2"}, {"tag_name": "v0.1.1"}]))
        self.assertEqual(line["value"], {"hasUpdate": False, "currentVersion": "0.1.2", "latestVersion": "0.1.2"})
        self.assertEqual(lines[-1], "没有发现更新版本")

    def test_release_members_of_any_shape(self):
        releases = [
            5, "x", None, [], {"tag_name": 7, "name": None},  # no version text: skipped
            {"tag_name": "release-1", "name": "9.0.0"},       # tag wins, reads as 0
            {"tag_name": "V1.0.0"},                           # capital V is not removed
            {"name": "vv1.0.0", "body": None, "assets": [{"name": "a.zip"}, {"name": "b.msi", "browser_download_url": "b"}]},
            {"tag_name": "v9.0.0"},
        ]
        line, lines = self.check(Reply(body=releases))
        self.assertEqual(line["value"], {"hasUpdate": True, "currentVersion": "0.1.2", "latestVersion": "1.0.0"})
        self.assertEqual(lines.count("检查发布版本: 未知"), 6)
        self.assertIn("解析的版本号: release-1", lines)
        self.assertIn("解析的版本号: V1.0.0", lines)
        self.assertIn("下载链接: None", lines)
        self.assertNotIn("检查发布版本: v9.0.0", lines)

    def test_error_answers(self):
        parse = "解析 GitHub API 响应失败: error decoding response body: "
        cases = [
            (Reply(body=[]), "GitHub 仓库中没有发布版本"),
            (Reply(status=404, body=b'{"message":"Not Found"}'), "GitHub API 返回错误: 404 Not Found。请稍后再试或检查网络连接。"),
            (Reply(status=599, body=b""), "GitHub API 返回错误: 599 <unknown status code>。请稍后再试或检查网络连接。"),
            (Reply(body={"tag_name": "v9"}), parse + "invalid type: object, expected an array。请稍后再试。"),
            (Reply(body=b""), parse),
            (Reply(body=b"[] x"), parse),
            (Reply(body=b"[" * 100000), parse + "nesting too deep。请稍后再试。"),
            # Out of range numbers are refused like any other bad body.
            (Reply(body=b'[{"tag_name":"v0.1.3","id":1e309}]'), parse + "number overflow parsing '1e309'。请稍后再试。"),
            (Reply(body=b'[{"tag_name":"v0.1.3","id":-1e999}]'), parse + "number overflow parsing '-1e999'"),
            (Reply(body=b'[{"tag_name":"v0.1.3","id":1E400}]'), parse + "number overflow parsing '1E400'"),
            # Only white space may surround the array.
            (Reply(body=b'[{"tag_name":"v0.1.3"}]\x00garbage'),
             parse + "unexpected NUL byte after the array at line 1, column 24。请稍后再试。"),
            (Reply(body=b'\xef\xbb\xbf[{"tag_name":"v0.1.3"}]'),
             parse + "unexpected byte-order mark before the array。请稍后再试。"),
        ]
        for reply, error in cases:
            with self.subTest(error=error):
                line, lines = self.check(reply)
                self.assertFalse(line["ok"], line)
                self.assertTrue(line["error"].startswith(error), line["error"])
        line, lines = self.check(Reply(body=[]))
        self.assertEqual(lines[-1], "GitHub API 返回了 0 个发布版本")

    def test_large_release_list(self):
        releases = [{"tag_name": "v0.0.%d" % i, "body": "x" * 1000} for i in range(5000)]
        line, lines = self.check(Reply(body=releases))
        self.assertEqual(line["value"]["hasUpdate"], False)
        self.assertIn("GitHub API 返回了 5000 个发布版本", lines)
        # The same answer when the update sits deep in a list of 8 MiB, with
        # newer releases after it that must not be looked at.
        update = {"tag_name": "v0.9.0", "body": "说明",
                  "assets": [{"name": "a.txt", "browser_download_url": "http://d/a.txt"},
                             {"browser_download_url": "http://d/none", "name": "q.msi"}]}
        releases[4000:4000] = [update, {"tag_name": "v9.0.0", "body": "y" * 1000}]
        releases = releases * 2
        line, lines = self.check(Reply(body=releases))
        self.assertEqual(line["value"], {"hasUpdate": True, "currentVersion": "0.1.2", "latestVersion": "0.9.0",
                                         "downloadUrl": "http://d/none", "releaseNotes": "说明"})
        self.assertIn("GitHub API 返回了 10004 个发布版本", lines)
        self.assertEqual(lines.count("检查发布版本: v9.0.0"), 0)
        self.assertEqual(lines.count("解析的版本号: 0.9.0"), 1)
        self.assertEqual(len(lines), 3 + 2 * 4001 + 5)

    def test_closed_port_gives_the_connect_hint(self):
        port = free_port()
        h = self.start(env={**self.server.env(), "QUILLFEN_API_BASE_URL": "http://127.0.0.1:%d" % port})
        error = h.error("check_for_updates")
        prefix = "请求 GitHub API 失败: error sending request for url (http://127.0.0.1:%d%s): " % (port, RELEASES_PATH)
        self.assertTrue(error.startswith(prefix), error)
        self.assertTrue(error.endswith("。 " + CONNECT_HINT), error)

    def test_a_proxy_that_refuses_the_tunnel_gives_the_connect_hint(self):
        # Setting up the tunnel is part of connecting; a connection reset
        # after the request went out is not.
        base = "https://127.0.0.1:%d" % free_port()
        for status in (500, 401, 407):
            with self.subTest(status=status):
                proxy = RefusingProxy(status)
                self.addCleanup(proxy.close)
                h = self.start(env={**self.server.env(), "QUILLFEN_API_BASE_URL": base},
                               settings_text=json.dumps({"proxy": "127.0.0.1:%d" % proxy.port}))
                error = h.error("check_for_updates")
                h.close()
                self.assertEqual(proxy.requests, ["CONNECT %s HTTP/1.1" % base[len("https://"):]])
                self.assertTrue(error.startswith("请求 GitHub API 失败: error sending request for url (%s%s): "
                                                 % (base, RELEASES_PATH)), error)
                self.assertIn("response %d" % status, error)
                self.assertTrue(error.endswith("。 " + CONNECT_HINT), error)
        # The same receive error of the library, without a tunnel.
        line, _ = self.check(Reply(reset=True))
        self.assertIn("Recv failure", line["error"])
        self.assertTrue(line["error"].endswith("。 请检查网络设置或稍后重试。"), line["error"])
        self.assertEqual(len(self.server.requests), 1)

    def test_body_that_stalls_runs_into_the_whole_request_time_out(self):
        # The headers arrive at once; the body never completes. The 10 s limit
        # covers the body too.
        line, _ = self.check(Reply(body=[{"tag_name": "v1.0.0"}], stall_after=5))
        self.assertEqual(line["error"],
                         "解析 GitHub API 响应失败: request or response body error: operation timed out。请稍后再试。")

    def test_before_setup_nothing_is_sent(self):
        h = self.start("--before-setup", env=self.server.env())
        self.assertEqual(h.error("check_for_updates"), "APP_HANDLE未初始化")
        self.assertEqual(h.error("submit_feedback", {"feedbackType": "bug", "title": "t", "description": "d",
                                                     "includeSystemInfo": False}), "APP_HANDLE未初始化")
        h.close()
        self.assertEqual(self.server.requests, [])
        self.assertEqual(h.command_lines, [])


if __name__ == "__main__":
    unittest.main()
