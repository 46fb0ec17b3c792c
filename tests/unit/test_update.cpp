// Version comparison, the proxy reading, the record forms and the feedback
// body: the pure parts of the update check and feedback.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "update/feedback.hpp"
#include "update/installation.hpp"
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
    struct Case { const char* text; const char* url; const char* display; };
    const Case accepted[] = {
        {"127.0.0.1:7890", "http://127.0.0.1:7890", "127.0.0.1:7890"},
        {"proxy.example:3128", "http://proxy.example:3128", "proxy.example:3128"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HTTPS://[::1]:443/", "HTTPS://[::1]:443/", "HTTPS://[::1]:443/"},
        {"http://user:secret@host:1", "http://user:secret@host:1", "http://user:***@host:1"},
        {"user:secret@host:1", "http://user:secret@host:1", "user:***@host:1"},
        {"http://user@host", "http://user@host", "http://user@host"},
    };
    for (const auto& c : accepted) {
        auto p = read_proxy_address(c.text);
        ASSERT_TRUE(p) << c.text << ": " << p.error().describe();
        EXPECT_EQ(p->url, c.url);
        EXPECT_EQ(p->display, c.display);
    }
    const std::pair<const char*, const char*> refused[] = {
        {"socks5://127.0.0.1:1080", "builder error: unsupported proxy scheme socks5"},
        {"   ", "builder error: relative URL without a base"},
        {"http://host:99999", "builder error: invalid port number"},
        {"http://", "builder error: empty host"},
        {"ftp://host:21", "builder error: unsupported proxy scheme ftp"},
    };
    for (const auto& [text, description] : refused) {
        auto p = read_proxy_address(text);
        ASSERT_FALSE(p) << text;
        EXPECT_EQ(p.error().describe(), description);
    }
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
