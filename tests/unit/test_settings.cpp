#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/settings.hpp"
#include "core/sys_io.hpp"
#include "shell/settings_path.hpp"
#include "test_support.hpp"

using namespace quillfen;

namespace {
AppSettings make(bool tray, bool launch, std::optional<std::string> close, std::optional<std::string> shortcut,
                 std::optional<std::string> proxy) {
    AppSettings s;
    s.minimize_to_tray = tray;
    s.auto_launch = launch;
    s.close_action = std::move(close);
    s.global_shortcut = std::move(shortcut);
    s.proxy = std::move(proxy);
    return s;
}
}  // namespace

TEST(Settings, PrettyFormOfTheDefaultRecordIsByteExact) {
    auto text = app_settings_to_pretty_json(default_app_settings());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n  \"minimize_to_tray\": false,\n  \"auto_launch\": false,\n  \"close_action\": \"minimize\",\n"
              "  \"global_shortcut\": \"Alt+Space\",\n  \"proxy\": null\n}");
}

TEST(Settings, CompactFormHasNoWhiteSpace) {
    auto s = make(true, false, std::nullopt, "Ctrl+\"K\"\n", "");
    EXPECT_EQ(to_compact_text(app_settings_to_json(s)),
              R"({"minimize_to_tray":true,"auto_launch":false,"close_action":null,"global_shortcut":"Ctrl+\"K\"\n","proxy":""})");
}

struct TextCase {
    const char* name;
    std::string text;
    std::optional<AppSettings> record;  // empty: an error is expected
    std::string error;                  // the whole error text when `record` is empty
};

class SettingsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SettingsText, DecodesOrNamesTheError) {
    const auto& c = GetParam();
    auto r = parse_app_settings_text(c.text);
    if (c.record) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, *c.record);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsText,
    ::testing::Values(
        TextCase{"empty_object", "{}", default_app_settings(), ""},
        TextCase{"empty_array", " [ ] \n\n", default_app_settings(), ""},
        TextCase{"close_action_null", R"({"close_action": null})", make(false, false, std::nullopt, "Alt+Space", std::nullopt), ""},
        TextCase{"empty_proxy", R"({"proxy": ""})", make(false, false, "minimize", "Alt+Space", ""), ""},
        TextCase{"page_object",
                 R"({"auto_launch": true, "check_update_on_start": {"deep": [1, 2.5, "x"]}, "global_shortcut": "Ctrl+K", "close_action": "close", "proxy": null})",
                 make(false, true, "close", "Ctrl+K", std::nullopt), ""},
        TextCase{"array_three", "[true, false, null]", make(true, false, std::nullopt, "Alt+Space", std::nullopt), ""},
        TextCase{"array_six", "[true, false, null, null, null, 1]", std::nullopt,
                 "trailing characters at line 1 column 33"},
        TextCase{"bool_null", R"({"minimize_to_tray": null})", std::nullopt,
                 "invalid type: null, expected a boolean at line 1 column 25"},
        TextCase{"bool_string", "{\"auto_launch\": \"true\"}", std::nullopt,
                 "invalid type: string \"true\", expected a boolean at line 1 column 22"},
        TextCase{"duplicate", "{\n  \"close_action\": \"close\",\n  \"close_action\": \"minimize\"\n}", std::nullopt,
                 "duplicate field `close_action` at line 3 column 16"},
        TextCase{"trailing_text", "{} x", std::nullopt, "trailing characters at line 1 column 4"},
        TextCase{"empty_file", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        TextCase{"byte_order_mark", "\xEF\xBB\xBF{}", std::nullopt, "expected value at line 1 column 1"},
        TextCase{"not_a_record", "null", std::nullopt, "invalid type: null, expected struct AppSettings at line 1 column 4"},
        TextCase{"unfinished", "{\"proxy\": \"a", std::nullopt, "EOF while parsing a string at line 1 column 12"},
        TextCase{"bad_unknown_value", "{\"x\": [1,]}", std::nullopt, "trailing comma at line 1 column 10"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, PrettyFormReadsBackToTheSameRecordAndBytes) {
    for (const auto& s : {default_app_settings(), make(true, true, "\u5173\u95ed", std::nullopt, "socks5://h:1"),
                          make(false, true, "", "", "\t\"\\\x01")}) {
        auto text = app_settings_to_pretty_json(s);
        ASSERT_TRUE(text);
        auto back = parse_app_settings_text(*text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, s);
        EXPECT_EQ(*app_settings_to_pretty_json(*back), *text);
    }
}

TEST(Settings, ParsedValueErrorsCarryNoPosition) {
    struct Case { Json value; std::string error; };
    const Case cases[] = {
        {nullptr, "invalid type: null, expected struct AppSettings"},
        {Json::parse(R"({"auto_launch": 1})"), "invalid type: integer `1`, expected a boolean"},
        {Json::parse("[true, false, null, null, null, null]"), "invalid length 6, expected fewer elements in array"},
        {Json::parse(R"({"proxy": 1.5})"), "invalid type: floating point `1.5`, expected a string"},
        {Json::parse(R"({"proxy": []})"), "invalid type: sequence, expected a string"},
        {"x", "invalid type: string \"x\", expected struct AppSettings"},
    };
    for (const auto& c : cases) {
        auto r = parse_app_settings(c.value);
        ASSERT_FALSE(r) << to_compact_text(c.value);
        EXPECT_EQ(r.error(), c.error);
    }
    auto ok = parse_app_settings(Json::parse(R"({"auto_launch": true, "check_update_on_start": true})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, make(false, true, "minimize", "Alt+Space", std::nullopt));
}

TEST(Settings, SettingsPathCreatesTheFolderOrSaysWhyNot) {
    test::TempDir dir;
    test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path() + "/cfg");
    auto path = get_settings_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir.path() + "/cfg/quillfen/settings.json");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/cfg/quillfen"));
    EXPECT_FALSE(std::filesystem::exists(*path));

    test::ScopedEnv bad("XDG_CONFIG_HOME", dir.path() + "/file");
    std::ofstream(dir.path() + "/file") << "x";
    auto refused = get_settings_path();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "创建配置目录失败: Not a directory (os error 20)");

    test::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv no_home("HOME", std::nullopt);
    auto none = get_settings_path();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "无法找到配置目录");
}

TEST(Settings, FailedWriteLeavesTheOldFileWhole) {
    test::TempDir dir;
    const std::string path = dir.path() + "/settings.json";
    std::ofstream(path) << "old content";
    sys::ops().write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    auto r = sys::write_file_atomic(path, "new content");
    sys::reset_ops();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().creating);
    EXPECT_EQ(r.error().text, "No space left on device (os error 28)");
    EXPECT_EQ(test::read_file(path), "old content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left behind";

    // Short writes are completed, not taken for the whole.
    sys::ops().write = [](int fd, const void* b, size_t n) -> ssize_t { return ::write(fd, b, n > 3 ? 3 : n); };
    ASSERT_TRUE(sys::write_file_atomic(path, "new content"));
    sys::reset_ops();
    EXPECT_EQ(test::read_file(path), "new content");
}

namespace {
mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}
}  // namespace

TEST(Settings, FileWriteKeepsAModeAndCreatesAPrivateOne) {
    test::TempDir dir;
    const std::string path = dir.path() + "/settings.json";
    const AppSettings record = make(false, false, "close", "Alt+Space", "http://alice:pw@proxy:8080");
    const mode_t old_umask = ::umask(0);
    struct Case {
        std::optional<mode_t> before;  // none: no file yet
        mode_t after;
    };
    for (const Case c : {Case{std::nullopt, 0600}, Case{0640, 0640}, Case{0644, 0644}, Case{0600, 0600}}) {
        std::filesystem::remove(path);
        if (c.before) {
            test::write_file(path, "{}");
            ::chmod(path.c_str(), *c.before);
        }
        ASSERT_TRUE(write_settings_file(path, record));
        EXPECT_EQ(mode_of(path), c.after) << (c.before ? *c.before : 0);
        EXPECT_EQ(parse_app_settings_text(test::read_file(path)), record);
    }
    ::umask(old_umask);
}

TEST(Settings, FileWriteGoesThroughALinkToItsTarget) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() + "/real");
    const std::string path = dir.path() + "/settings.json";
    const AppSettings record = make(true, false, "minimize", std::nullopt, std::nullopt);
    struct Case {
        const char* link;    // what settings.json points to
        const char* target;  // the file that then holds the record
    };
    for (const Case c : {Case{"real/a.json", "real/a.json"}, Case{"chain.json", "real/b.json"},
                         Case{"real/missing.json", "real/missing.json"}}) {
        std::filesystem::remove(path);
        std::filesystem::remove(dir.path() + "/chain.json");
        std::filesystem::create_symlink(dir.path() + "/real/b.json", dir.path() + "/chain.json");
        test::write_file(dir.path() + "/real/a.json", "{}");
        test::write_file(dir.path() + "/real/b.json", "{}");
        std::filesystem::remove(dir.path() + "/real/missing.json");
        std::filesystem::create_symlink(c.link, path);
        ASSERT_TRUE(write_settings_file(path, record)) << c.link;
        EXPECT_TRUE(std::filesystem::is_symlink(path)) << c.link;
        EXPECT_EQ(std::filesystem::read_symlink(path), c.link);
        EXPECT_EQ(parse_app_settings_text(test::read_file(dir.path() + "/" + c.target)), record) << c.link;
    }
}

TEST(Settings, FileWriteRemovesOnlyAbandonedTemporariesOfItsOwn) {
    test::TempDir dir;
    const std::string path = dir.path() + "/settings.json";
    const std::vector<std::string> stale = {".settings.json.a1B2c3", ".settings.json.ZZZZZZ"};
    const std::vector<std::string> kept = {".settings.json.a1B2c", ".settings.json.a1B2c3d", ".other.json.a1B2c3",
                                           "settings.json.a1B2c3", ".settings.json.in-use"};
    for (const auto& name : stale) test::write_file(dir.path() + "/" + name, "{\"close_action\": \"clo");
    for (const auto& name : kept) test::write_file(dir.path() + "/" + name, "x");
    // A temporary that a write in another process is filling right now.
    const std::string busy = dir.path() + "/.settings.json.Busy00";
    test::write_file(busy, "x");
    sys::Fd held(::open(busy.c_str(), O_RDONLY));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    ASSERT_TRUE(write_settings_file(path, default_app_settings()));
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + name)) << name;
    EXPECT_TRUE(std::filesystem::exists(busy));
    EXPECT_EQ(test::read_file(path), *app_settings_to_pretty_json(default_app_settings()));
}
