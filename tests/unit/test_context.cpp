// The application context record, the permission grant, and the start-up
// sequence on a recording platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "bridge/services.hpp"
#include "context/app_context.hpp"
#include "context/permissions.hpp"
#include "core/app_state.hpp"
#include "shell/app_main.hpp"
#include "test_support.hpp"

using namespace quillfen;
using namespace quillfen::context;

// Only the values the program acts on: the window it opens, the tray it
// shows, the name and version it reports and the icon it uses.
TEST(AppContext, HoldsTheValuesTheProgramActsOn) {
    // The array's first byte is 1 and the rest are zero, so it is not all zero; the last check
    // compares the context's default icon with this array's address.
    const unsigned char icon[4096] = {1};
    AppContext c = build_app_context(nullptr, icon);
    EXPECT_EQ(c.product_name, "砚禾工具箱");
    EXPECT_EQ(c.version, "0.1.2");
    ASSERT_EQ(c.windows.size(), 1u);
    const WindowConfig& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "砚禾工具箱");
    EXPECT_EQ(w.width, 1000);
    EXPECT_EQ(w.height, 700);
    EXPECT_EQ(w.min_width, 480);
    EXPECT_EQ(w.min_height, 360);
    // Neither a maximum width nor a maximum height is set: both must convert to false.
    EXPECT_FALSE(w.max_width || w.max_height);
    // The main window is frameless and transparent, and it is opened where the platform places it
    // rather than centred.
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.transparent);
    EXPECT_TRUE(w.visible && w.focus && w.resizable && w.create);
    EXPECT_FALSE(w.center);
    ASSERT_TRUE(c.tray);
    EXPECT_EQ(c.tray->tooltip, "砚禾工具箱");
    // The tray opens its menu on a left click, and both flags that say so must be set.
    EXPECT_TRUE(c.tray->menu_on_left_click && c.tray->show_menu_on_left_click);
    EXPECT_EQ(c.default_window_icon, icon);
}

TEST(AppContext, ParsersRejectMalformedConstants) {
    // A version needs all three numeric parts: "0.1" lacks one and "0.1.x" has a part that is not
    // a number.
    EXPECT_FALSE(parse_semver("0.1"));
    EXPECT_FALSE(parse_semver("0.1.x"));
    // The pre-release part is the text between '-' and '+', so the build tag "b5" is not part of
    // it.
    EXPECT_EQ(parse_semver("1.2.3-rc.1+b5")->pre_release, "rc.1");
    // Without a scheme the address is refused, and at the next line an empty host is refused too.
    EXPECT_FALSE(parse_dev_url("localhost:1420"));
    EXPECT_FALSE(parse_dev_url("http://:1420/"));
    EXPECT_EQ(parse_dev_url("http://localhost:1420/")->host, "localhost");
}

TEST(Permissions, GrantHoldsExactlyTheAllowedCommands) {
    const auto& allowed = allowed_service_commands();
    // Putting the names in a set drops duplicates, so equal sizes prove that no command is listed
    // twice.
    EXPECT_EQ(std::set<std::string>(allowed.begin(), allowed.end()).size(), allowed.size()) << "a name twice";
    for (const auto& name : allowed) {
        // Here both label arguments are the main window's label; every allowed command must match
        // at least one grant for a local page.
        EXPECT_FALSE(matching_grants(name, CallOrigin::local, k_main_window_label, k_main_window_label).empty()) << name;
        // A page of any other origin gets nothing.
        EXPECT_TRUE(matching_grants(name, CallOrigin::remote, k_main_window_label, k_main_window_label).empty()) << name;
    }
    // Named by two granted permissions: two identical entries.
    for (const char* name : {"plugin:tray|new", "plugin:tray|set_icon", "plugin:tray|set_menu",
                             "plugin:tray|set_tooltip", "plugin:window|is_visible"}) {
        // These five commands are named by two granted permissions, so each yields two identical
        // entries, not one.
        EXPECT_EQ(matching_grants(name, CallOrigin::local, k_main_window_label, k_main_window_label).size(), 2u) << name;
    }
    // A window with another label and an empty second label still matches exactly one grant for
    // showing a window.
    EXPECT_EQ(matching_grants("plugin:window|show", CallOrigin::local, "later-window", "").size(), 1u);
    for (const char* name : {"plugin:dialog|message", "plugin:window|set_size", "plugin:opener|open_url",
                             "plugin:event|listen", "close_window"}) {
        // These commands are outside the grant, so no grant matches even for the main window's
        // local page.
        EXPECT_TRUE(matching_grants(name, CallOrigin::local, k_main_window_label, k_main_window_label).empty()) << name;
    }
    // The refusal text embeds the command name in a fixed sentence.
    EXPECT_EQ(acl_refusal_text("plugin:window|set_size"), "Command plugin:window|set_size not allowed by ACL");
}

TEST(Permissions, EveryAllowedCommandOutsideTheLaterGroupsHasAHandler) {
    for (const auto& name : allowed_service_commands()) {
        // Tray commands and global-shortcut registration are allowed but skipped here; every other
        // allowed name must have an entry in the service table.
        if (name.starts_with("plugin:tray|") || name == "plugin:global-shortcut|register") continue;
        EXPECT_TRUE(service_table().find(name)) << name;
    }
}

TEST(Permissions, ShellOpenPattern) {
    // Only web, mail and telephone addresses with something after the scheme pass.
    for (const char* ok : {"https://x.org", "http://a/b", "mailto:a@b", "tel:123"}) EXPECT_TRUE(shell_open_allowed(ok)) << ok;
    // A bare scheme, a host starting with '-' and a scheme with a prefix such as "xhttps" are all
    // refused.
    for (const char* no : {"file:///etc", "https://", "tel:", "javascript:x", "xhttps://a.b", "https://-x"}) {
        EXPECT_FALSE(shell_open_allowed(no)) << no;
    }
}

// The matcher agrees with the declared pattern, run by a regex engine, on
// every short tail after each scheme and a few near-schemes.
TEST(Permissions, ShellOpenMatcherAgreesWithThePattern) {
    const std::regex pattern(k_shell_open_pattern);
    // The explicit length of 11 keeps the embedded NUL byte, which would otherwise end the literal
    // early.
    const std::string alphabet("a_Z9.\n\r\0 \xC3-", 11);
    std::vector<std::string> tails{""};
    // Builds every tail of length 0 to 3 over the 11 characters: 1 + 11 + 121 + 1331 = 1464 tails.
    for (int length = 1; length <= 3; ++length) {
        std::vector<std::string> longer;
        for (const auto& t : tails) {
            // Only tails one shorter than the current length are extended, so each length is built
            // once from the one before.
            if (t.size() + 1 != static_cast<std::size_t>(length)) continue;
            for (char c : alphabet) longer.push_back(t + c);
        }
        tails.insert(tails.end(), longer.begin(), longer.end());
    }
    // Besides the four real schemes, truncated and empty prefixes check that near-misses are
    // judged the same way by both.
    for (std::string scheme : {"mailto:", "tel:", "http://", "https://", "http:/", "htt", "", "https:/"}) {
        for (const auto& tail : tails) {
            const std::string address = scheme + tail;
            EXPECT_EQ(shell_open_allowed(address), std::regex_search(address, pattern)) << address;
        }
    }
}

TEST(Permissions, ShellOpenMatchesAnAddressOfAnyLength) {
    // The tail alone is 1 MiB, so an address of that length must still be accepted.
    const std::string address = "https://example.org/" + std::string(1 << 20, 'a');
    EXPECT_TRUE(shell_open_allowed(address));
    EXPECT_FALSE(shell_open_allowed("ftp://" + address));
}

namespace {

// Records what start-up asks of the framework, in order.
class RecordingBuilder : public AppBuilder {
public:
    // The log is held by reference so the caller reads it after the builder is gone; run hands
    // back the given outcome.
    explicit RecordingBuilder(std::vector<std::string>& log, Result<int> outcome) : log_(log), outcome_(outcome) {}
    platform::StateRegistry& state() override {
        log_.push_back("state");
        return state_;
    }
    void setup(SetupStep) override { log_.push_back("setup"); }
    void add_service(const std::string& name) override { log_.push_back("service:" + name); }
    // The entry records only whether the handler passed in is non-empty.
    void invoke_handler(CommandHandler h) override { log_.push_back(h ? "handler" : "no handler"); }
    Result<int> run(AppContext ctx) override {
        // Logs the first window's label; at() throws if the context has no windows.
        log_.push_back("run:" + ctx.windows.at(0).label);
        auto st = state_.try_get<AppState>();
        // Records whether the AppState in the registry holds a snapshot when the loop starts.
        log_.push_back(st && st->snapshot() ? "state holds a record" : "state holds no record");
        return outcome_;
    }

private:
    std::vector<std::string>& log_;
    Result<int> outcome_;
    platform::StateRegistry state_;
};

}  // namespace

TEST(AppMain, AssemblesInOrderAndReturnsTheLoopsExitCode) {
    test::TempDir dir;
    // Both config locations point at the empty temporary folder, so start-up finds no saved
    // record, as the last log entry expects.
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path());
    test::ScopedEnv home("HOME", dir.path());
    std::vector<std::string> log;
    const unsigned char icon[4096] = {};
    // The builder's run returns 7, and app_main must pass that value on as its result.
    EXPECT_EQ(app_main(std::make_unique<RecordingBuilder>(log, 7), nullptr, icon), 7);
    EXPECT_EQ(log, (std::vector<std::string>{"state", "setup", "service:dialog", "service:shell", "service:opener",
                                              "service:global-shortcut", "handler", "run:main",
                                              "state holds no record"}));
}

TEST(AppMainDeathTest, RunFailureIsFatal) {
    test::TempDir dir;
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path());
    test::ScopedEnv home("HOME", dir.path());
    std::vector<std::string> log;
    const unsigned char icon[4096] = {};
    // A failed run ends the process with exit code 101 and writes the error text, prefixed as
    // shown.
    EXPECT_EXIT(app_main(std::make_unique<RecordingBuilder>(log, fail("no display")), nullptr, icon),
                testing::ExitedWithCode(101), "error while running application: no display");
}

// The tests' own folder helper: a folder it cannot make is an error, not a
// test that quietly works in the current folder.
TEST(TestSupport, TempDirThatCannotBeMadeThrows) {
    // Folders cannot be made inside /proc/self, so building a TempDir under it must throw.
    test::ScopedEnv tmp("QUILLFEN_TEST_TMP", "/proc/self");
    EXPECT_THROW(test::TempDir(), std::filesystem::filesystem_error);
}
