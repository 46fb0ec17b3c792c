// Version comparison, the proxy reading, the record forms and the feedback
// body: the pure parts of the update check and feedback.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "update/feedback.hpp"
#include "update/installation.hpp"
#include "update/release_list.hpp"
#include "update/update_check.hpp"
#include "update/version.hpp"

namespace quillfen {
namespace {

TEST(Version, ComparisonTable) {
    struct Case { const char* current; const char* latest; bool newer; };
    const Case cases[] = {
        {"0.1.2", "0.1.3", true},   {"0.1.2", "0.1.2", false},   {"0.2.0", "0.1.9", false},
        {"0.1.9", "0.1.10", true},  {"1.0", "1.0.0", false},     {"1.0.0", "1.0", false},
        {"0.1.2", "0.1.2.1", true}, {"0.1.2", "0.1.2.0", false}, {"0.1.2", "0.1.3-beta", false},
        {"0.1.2", "1.0.0-rc1", true}, {"0.1.2", "+1.0.0", true}, {"0.1.2", "V1.0.0", false},
        {"0.1.2", "", false},       {"0.1.2", "4294967296.0.0", false}, {"0.1.2", "4294967295.0.0", true},
        {"0.1.2", " 1.0.0", false}, {"0.1.2", "++1.0", false},   {"0.1.2", "-1.0", false},
        {"0.1.2", "\xEF\xBC\x91.0", false},  // a full-width digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer_version(c.current, c.latest), c.newer) << c.current << " against " << c.latest;
    }
}

TEST(Version, EveryDotSeparates) {
    EXPECT_EQ(parse_version_parts("1..2"), (std::vector<std::uint32_t>{1, 0, 2}));
    EXPECT_EQ(parse_version_parts(".5."), (std::vector<std::uint32_t>{0, 5, 0}));
    EXPECT_EQ(parse_version_parts(""), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(parse_version_parts("007.+8"), (std::vector<std::uint32_t>{7, 8}));
}

TEST(Proxy, ReadingTable) {
    // The client gets the address without credentials and the user name and
    // password apart, decoded; the line shows the text with the secret masked.
    struct Case { const char* text; const char* url; std::optional<std::string> user, password; const char* display; };
    const std::nullopt_t none = std::nullopt;
    const Case accepted[] = {
        {"127.0.0.1:7890", "http://127.0.0.1:7890", none, none, "127.0.0.1:7890"},
        {"proxy.example:3128", "http://proxy.example:3128", none, none, "proxy.example:3128"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", none, none, "http://127.0.0.1:8080"},
        {"HTTPS://[::1]:443/", "https://[::1]:443", none, none, "HTTPS://[::1]:443/"},
        {"http://user:secret@host:1", "http://host:1", "user", "secret", "http://user:***@host:1"},
        {"user:secret@host:1", "http://host:1", "user", "secret", "user:***@host:1"},
        {"http://user:@host", "http://host", "user", "", "http://user:@host"},
        // The credentials run up to the last "@", whatever they hold.
        {"http://alice:hunter2@secret@127.0.0.1:9", "http://127.0.0.1:9", "alice", "hunter2@secret",
         "http://alice:***@127.0.0.1:9"},
        {"http://user:PW@@host", "http://host", "user", "PW@", "http://user:***@host"},
        {"http://user:1234/PW@host", "http://host", "user", "1234/PW", "http://user:***@host"},
        {"http://user:12#PW@host", "http://host", "user", "12#PW", "http://user:***@host"},
        {"http://user:12?PW@host:3/", "http://host:3", "user", "12?PW", "http://user:***@host:3/"},
        {"http://alice smith:pw@host", "http://host", "alice smith", "pw", "http://alice smith:***@host"},
        // Without a colon the whole of the credentials is secret.
        {"http://user@host", "http://host", "user", none, "http://***@host"},
        {"http://PW@host", "http://host", "PW", none, "http://***@host"},
        {"user%3APW@host", "http://host", "user:PW", none, "***@host"},
        // Percent escapes are decoded; a "%" that starts none stays.
        {"http://alice:p%40ss%3Aw%25rd@host:8", "http://host:8", "alice", "p@ss:w%rd", "http://alice:***@host:8"},
        {"http://al%20ice:50%off%4@host", "http://host", "al ice", "50%off%4", "http://al%20ice:***@host"},
    };
    for (const auto& c : accepted) {
        auto p = read_proxy_address(c.text);
        ASSERT_TRUE(p) << c.text << ": " << p.error().describe();
        EXPECT_EQ(p->url, c.url) << c.text;
        EXPECT_EQ(p->user, c.user) << c.text;
        EXPECT_EQ(p->password, c.password) << c.text;
        EXPECT_EQ(p->display, c.display) << c.text;
    }
    const std::pair<std::string_view, const char*> refused[] = {
        {"socks5://127.0.0.1:1080", "builder error: unsupported proxy scheme socks5"},
        {"   ", "builder error: relative URL without a base"},
        {"http://host:99999", "builder error: invalid port number"},
        {"http://", "builder error: empty host"},
        {"ftp://host:21", "builder error: unsupported proxy scheme ftp"},
        // The library takes C strings: such a password could not be sent whole.
        {"http://alice:pa%00ss@127.0.0.1:9", "builder error: the proxy user name or password holds a NUL character"},
        {std::string_view("http://al\0ce:pw@host", 20),
         "builder error: the proxy user name or password holds a NUL character"},
    };
    for (const auto& [text, description] : refused) {
        auto p = read_proxy_address(text);
        ASSERT_FALSE(p) << text;
        EXPECT_EQ(p.error().describe(), description);
    }
}

TEST(Proxy, MaskHidesEveryFormOfTheSecret) {
    auto p = read_proxy_address("http://alice:hunter2@secret@127.0.0.1:9").value();
    EXPECT_EQ(p.mask("Unsupported proxy syntax in 'http://alice:hunter2@secret@127.0.0.1:9'"),
              "Unsupported proxy syntax in 'http://alice:***@127.0.0.1:9'");
    EXPECT_EQ(p.mask("alice:hunter2@secret, then hunter2@secret"), "alice:***, then ***");
    auto encoded = read_proxy_address("alice:p%40ss@host").value();
    EXPECT_EQ(encoded.mask("'http://alice:p%40ss@host' p@ss p%40ss"), "'http://alice:***@host' *** ***");
    auto bare = read_proxy_address("http://t0ken@host").value();
    EXPECT_EQ(bare.mask("proxy t0ken@host: t0ken"), "proxy ***@host: ***");
    auto plain = read_proxy_address("http://host:1").value();
    EXPECT_EQ(plain.mask("Failed to connect to host port 1"), "Failed to connect to host port 1");
}

TEST(HttpFailure, DescriptionAndHint) {
    HttpFailure f;
    f.url = "http://h/x";
    f.cause = std::string(timed_out_cause());
    f.timeout = true;
    EXPECT_EQ(f.describe(), "error sending request for url (http://h/x): operation timed out");
    EXPECT_EQ(send_failure_hint(f), "连接超时，请检查网络状况或尝试稍后再试。");
    f.connect = true;  // connecting wins over the time-out
    EXPECT_EQ(send_failure_hint(f), "请检查网络连接或配置代理服务器。如果您在中国大陆，可能需要设置代理才能访问GitHub。");
    HttpFailure status;
    status.status = true;
    EXPECT_EQ(send_failure_hint(status), "服务器返回错误状态码，请稍后再试。");
    EXPECT_EQ(send_failure_hint(HttpFailure{}), "请检查网络设置或稍后重试。");
    EXPECT_EQ(HttpFailure::decode("").describe(), "error decoding response body");
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
    EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

TEST(UpdateInfoForms, JsonLeavesOutAbsentAndDebugQuotes) {
    UpdateInfo none{false, "0.1.2", "0.1.2", std::nullopt, std::nullopt};
    EXPECT_EQ(to_compact_text(update_info_to_json(none)),
              R"({"hasUpdate":false,"currentVersion":"0.1.2","latestVersion":"0.1.2"})");
    UpdateInfo some{true, "0.1.2", "1.0", "http://d/a.msi", "line \"1\"\n\\ 新"};
    EXPECT_EQ(to_compact_text(update_info_to_json(some)),
              R"({"hasUpdate":true,"currentVersion":"0.1.2","latestVersion":"1.0","downloadUrl":"http://d/a.msi","releaseNotes":"line \"1\"\n\\ 新"})");
    EXPECT_EQ(update_info_debug_text(some),
              R"(UpdateInfo { has_update: true, current_version: "0.1.2", latest_version: "1.0", )"
              R"(download_url: Some("http://d/a.msi"), release_notes: Some("line \"1\"\n\\ 新") })");
    EXPECT_EQ(update_info_debug_text(none),
              R"(UpdateInfo { has_update: false, current_version: "0.1.2", latest_version: "0.1.2", )"
              R"(download_url: None, release_notes: None })");
    EXPECT_EQ(debug_quoted(std::string("\x01\t", 2)), R"("\u{1}\t")");
}

TEST(DownloadAsset, FirstInstallerByExactSuffix) {
    auto pick = [](const char* text) { return select_download_asset(Json::parse(text)); };
    EXPECT_EQ(pick(R"({"assets":[{"name":"notes.txt","browser_download_url":"t"},
                                 {"name":"Setup.EXE","browser_download_url":"e"},
                                 {"name":"app.msi","browser_download_url":"m"}]})"),
              "m");
    // The first installer decides even without an address.
    EXPECT_EQ(pick(R"({"assets":[{"name":"a.zip"},{"name":"b.msi","browser_download_url":"b"}]})"), std::nullopt);
    EXPECT_EQ(pick(R"({"assets":[5,{"name":7},{"name":"x.AppImage","browser_download_url":"x"}]})"), "x");
    EXPECT_EQ(pick(R"({"assets":{"name":"a.msi"}})"), std::nullopt);
    EXPECT_EQ(pick(R"({})"), std::nullopt);
}

// The reader keeps of each release what the check reads, exactly as the
// parsed tree would show it.
TEST(ReleaseList, KeepsWhatTheCheckReads) {
    struct Case { const char* body; const char* kept; };
    const Case cases[] = {
        {R"( [] )", "[]"},
        {R"([5,"x",null,[1,{"tag_name":"v9"}],{}])", "[null,null,null,null,{}]"},
        {R"([{"tag_name":"v1","name":"n","body":"b","id":1,"author":{"tag_name":"v8","name":"a"}}])",
         R"([{"tag_name":"v1","name":"n","body":"b"}])"},
        // Of a key given twice the last counts, also when it is of another type.
        {R"([{"tag_name":"v1","tag_name":"v2","name":"n","name":7,"body":{"x":"y"}}])", R"([{"tag_name":"v2"}])"},
        {R"([{"assets":[5,[],{"name":"a.msi","size":3,"browser_download_url":"u","uploader":{"name":"z"}},
                        {"name":{"x":1},"browser_download_url":"v"}]}])",
         R"([{"assets":[{"name":"a.msi","browser_download_url":"u"},{"browser_download_url":"v"}]}])"},
        {R"([{"assets":[{"name":"a.msi"}],"assets":{"name":"b.msi"}},{"assets":"x"}])", "[{},{}]"},
    };
    for (const auto& c : cases) {
        Json kept = Json::array();
        auto count = read_release_list(c.body, [&](Json& release) {
            kept.push_back(release);
            return ReleaseStep::more;
        });
        ASSERT_TRUE(count) << c.body << ": " << count.error();
        EXPECT_EQ(*count, kept.size()) << c.body;
        EXPECT_EQ(to_compact_text(kept), c.kept) << c.body;
    }
}

TEST(ReleaseList, CountOnlyAndStop) {
    const char* body = R"([{"tag_name":"a"},{"tag_name":"b"},{"tag_name":"c"},{"tag_name":"d"}])";
    std::vector<std::string> seen;
    auto count = read_release_list(body, [&](Json& release) {
        seen.push_back(release["tag_name"]);
        return seen.size() == 2 ? ReleaseStep::count_only : ReleaseStep::more;
    });
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    seen.clear();
    count = read_release_list(body, [&](Json& release) {
        seen.push_back(release["tag_name"]);
        return seen.size() == 3 ? ReleaseStep::stop : ReleaseStep::more;
    });
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(seen.size(), 3u);
}

TEST(ReleaseList, RefusesAnythingButOneArray) {
    const std::pair<std::string_view, const char*> cases[] = {
        // Numbers out of range are the library's out_of_range, not a parse error.
        {R"([{"tag_name":"v0.1.3","id":1e309}])", "number overflow parsing '1e309'"},
        {"[-1e999]", "number overflow parsing '-1e999'"},
        {"[1E400]", "number overflow parsing '1E400'"},
        {std::string_view("[]\0", 3), "unexpected NUL byte after the array at line 1, column 3"},
        {std::string_view("[{}]\n \0garbage", 14), "unexpected NUL byte after the array at line 2, column 2"},
        {"\xEF\xBB\xBF[]", "unexpected byte-order mark before the array"},
        {R"({"tag_name":"v9"})", "invalid type: object, expected an array"},
        {"\"x\"", "invalid type: string, expected an array"},
        {"[] x", "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
                 "last read: '[] x'; expected end of input"},
        {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
             "expected '[', '{', or a literal"},
        {R"([{"tag_name":"\u0000"}])" "\xFF", "parse error"},
    };
    for (const auto& [body, error] : cases) {
        auto count = read_release_list(body, [](Json&) { return ReleaseStep::more; });
        ASSERT_FALSE(count) << body;
        EXPECT_TRUE(count.error().starts_with(error)) << body << ": " << count.error();
    }
    std::string deep(100000, '[');
    auto count = read_release_list(deep, [](Json&) { return ReleaseStep::more; });
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), "nesting too deep");
}

TEST(Feedback, BodyCompositionTable) {
    const SystemInfo sys{"linux x86_64 linux", "0.1.2"};
    struct Case { std::optional<std::string> email; bool system; const char* description; const char* body; };
    const Case cases[] = {
        {std::nullopt, false, "d", "d"},
        {"", false, "d", "d"},
        {"a@b.c", false, "d", "d\n\n---\n\n联系邮箱: a@b.c\n\n"},
        {"", true, "d", "d\n\n---\n\n系统信息:\n- 操作系统: linux x86_64 linux\n- 应用版本: 0.1.2\n\n"},
        {"a@b.c", true, "d",
         "d\n\n---\n\n联系邮箱: a@b.c\n\n系统信息:\n- 操作系统: linux x86_64 linux\n- 应用版本: 0.1.2\n\n"},
        {"a@b.c", false, "", "\n\n---\n\n联系邮箱: a@b.c\n\n"},
    };
    for (const auto& c : cases) {
        FeedbackInput in{"bug", "t", c.description, c.email, c.system};
        EXPECT_EQ(compose_feedback_body(in, c.system ? std::optional(sys) : std::nullopt), c.body);
    }
    FeedbackInput q{"question", "标题", "d", std::nullopt, false};
    EXPECT_EQ(to_compact_text(feedback_issue_object(q, std::nullopt)),
              R"({"body":"d","labels":["question"],"title":"标题"})");
}

TEST(Installation, FileBesideTheProgramAndEnvironmentOverrides) {
    test::TempDir dir;
    test::write_file(dir.path() + "/installation.json",
                     R"({"api_base_url":"https://api.example/","repository_owner":"o","repository_name":"",
                         "feedback_api_token":"t1"})");
    test::ScopedEnv base("QUILLFEN_API_BASE_URL", std::nullopt);
    test::ScopedEnv owner("QUILLFEN_REPOSITORY_OWNER", "");  // empty: not set
    test::ScopedEnv name("QUILLFEN_REPOSITORY_NAME", std::nullopt);
    test::ScopedEnv token("QUILLFEN_FEEDBACK_API_TOKEN", "t2");
    auto s = load_installation_settings_from(dir.path());
    EXPECT_EQ(s.repository_owner, "o");
    EXPECT_EQ(s.feedback_api_token, "t2");
    EXPECT_EQ(releases_api_url(s).error(), "安装配置缺失: REPOSITORY_NAME");
    test::ScopedEnv name2("QUILLFEN_REPOSITORY_NAME", "r");
    s = load_installation_settings_from(dir.path());
    EXPECT_EQ(releases_api_url(s).value(), "https://api.example/repos/o/r/releases");
    EXPECT_EQ(issues_api_url(s).value(), "https://api.example/repos/o/r/issues");

    test::write_file(dir.path() + "/installation.json", "{not json");
    s = load_installation_settings_from(dir.path());
    EXPECT_EQ(issues_api_url(s).error(), "安装配置缺失: API_BASE_URL");
}

}  // namespace
}  // namespace quillfen
