#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "gtk/startup_environment.hpp"
#include "test_support.hpp"

using quillfen::platform::child_environment;
using quillfen::gtk::first_render_node;
using quillfen::gtk::set_startup_switches;
using quillfen::gtk::startup_switches;
using quillfen::gtk::wayland_session;
using quillfen::test::ScopedEnv;

namespace {
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
}  // namespace

// Takes back what the switches set in this process, so the next test starts
// from the environment the suite was given.
struct RecordedSwitches {
    ~RecordedSwitches() {
        for (const auto& c : quillfen::platform::kept_from_children()) {
            if (c.before)
                ::setenv(c.name.c_str(), c.before->c_str(), 1);
            else
                ::unsetenv(c.name.c_str());
        }
        quillfen::platform::keep_from_children({});
    }
};

// A user's value stands unless the switch replaces it; the children get the
// environment as it was before, whatever this process holds now.
TEST(StartupSwitches, SetWhatTheUserLeftUnsetAndHandTheChildrenTheUsersValues) {
    ScopedEnv unset("QUILLFEN_TEST_SWITCH_A", std::nullopt);
    ScopedEnv user("QUILLFEN_TEST_SWITCH_B", "the user's");
    ScopedEnv empty("QUILLFEN_TEST_SWITCH_C", "");
    ScopedEnv replaced_unset("QUILLFEN_TEST_SWITCH_D", std::nullopt);
    ScopedEnv replaced_user("QUILLFEN_TEST_SWITCH_E", "wayland");
    ScopedEnv other("QUILLFEN_TEST_OTHER", "kept");
    RecordedSwitches recorded;
    set_startup_switches({{"QUILLFEN_TEST_SWITCH_A", "1"},
                          {"QUILLFEN_TEST_SWITCH_B", "1"},
                          {"QUILLFEN_TEST_SWITCH_C", "1"},  // set, though empty: the user's
                          {"QUILLFEN_TEST_SWITCH_D", "x11", true},
                          {"QUILLFEN_TEST_SWITCH_E", "x11", true}});
    EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_A"), "1");
    EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_B"), "the user's");
    EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_C"), "");
    EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_D"), "x11");
    EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_E"), "x11");

    std::map<std::string, std::string> children;
    for (const auto& entry : child_environment()) {
        const auto eq = entry.find('=');
        ASSERT_NE(eq, std::string::npos) << entry;
        EXPECT_TRUE(children.emplace(entry.substr(0, eq), entry.substr(eq + 1)).second) << "twice: " << entry;
    }
    EXPECT_FALSE(children.contains("QUILLFEN_TEST_SWITCH_A"));
    EXPECT_EQ(children["QUILLFEN_TEST_SWITCH_B"], "the user's");
    EXPECT_EQ(children["QUILLFEN_TEST_SWITCH_C"], "");
    EXPECT_FALSE(children.contains("QUILLFEN_TEST_SWITCH_D"));
    EXPECT_EQ(children["QUILLFEN_TEST_SWITCH_E"], "wayland");
    EXPECT_EQ(children["QUILLFEN_TEST_OTHER"], "kept");
}

// What a converter started through the process layer sees.
TEST(StartupSwitches, AProgramStartedFromHereRunsWithoutThem) {
    ScopedEnv unset("QUILLFEN_TEST_SWITCH_A", std::nullopt);
    ScopedEnv replaced_user("QUILLFEN_TEST_SWITCH_E", "wayland");
    RecordedSwitches recorded;
    set_startup_switches({{"QUILLFEN_TEST_SWITCH_A", "1"}, {"QUILLFEN_TEST_SWITCH_E", "x11", true}});
    quillfen::test::TempDir dir;
    const std::string out = dir.path() + "/seen";
    auto r = quillfen::platform::run_program(
        "sh", {"-c", "printf '%s|%s' \"${QUILLFEN_TEST_SWITCH_A-unset}\" \"$QUILLFEN_TEST_SWITCH_E\" > \"$0\"", out});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(quillfen::test::read_file(out), "unset|wayland");
}

// The normal mode turns off what the page does not need; under automation
// WebKit's defaults stay, and only the display back-end is the program's.
// No switch names the program's folder: in a list a folder whose name holds
// a ':' would become two entries.
TEST(StartupSwitches, TheNormalModesAndAutomationsSets) {
    const auto names = [](bool automation) {
        std::map<std::string, std::string> found;
        for (const auto& s : startup_switches(automation)) found[s.name] = s.value;
        return found;
    };
    const auto normal = names(false);
    EXPECT_EQ(normal.at("GDK_BACKEND"), "x11");
    EXPECT_EQ(normal.at("GDK_GL"), "disable");
    EXPECT_EQ(normal.at("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    EXPECT_EQ(normal.at("JSC_useJIT"), "0");
    EXPECT_EQ(names(true), (std::map<std::string, std::string>{{"GDK_BACKEND", "x11"}}));
    const std::string folder = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    ASSERT_FALSE(folder.empty());
    for (const auto& [name, value] : normal) EXPECT_EQ(value.find(folder), std::string::npos) << name;
}

TEST(WaylandSession, FromTheCompositorsSocketOrTheSessionType) {
    struct Case {
        std::optional<std::string> socket, type;
        bool wayland;
    };
    const Case cases[] = {
        {"wayland-0", std::nullopt, true},
        {"wayland-0", "x11", true},
        {std::nullopt, "wayland", true},
        {"", "wayland", true},
        {"", "x11", false},
        {std::nullopt, "tty", false},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        ScopedEnv socket("WAYLAND_DISPLAY", c.socket);
        ScopedEnv type("XDG_SESSION_TYPE", c.type);
        EXPECT_EQ(wayland_session(), c.wayland) << c.socket.value_or("(unset)") << " " << c.type.value_or("(unset)");
    }
}

TEST(FirstRenderNode, LowestNumberedNodeElseTheFirstNodesName) {
    struct Case {
        std::vector<std::string> entries;
        std::string expected;
    };
    const Case cases[] = {
        {{"card0", "card1", "renderD130", "renderD129", "by-path"}, "renderD129"},
        {{"renderD128"}, "renderD128"},
        {{"renderD", "renderDx", "renderD-1", "render129", "renderD131"}, "renderD131"},
        {{"card0"}, "renderD128"},
        {{}, "renderD128"},
    };
    for (const auto& c : cases) {
        quillfen::test::TempDir dir;
        for (const auto& name : c.entries) quillfen::test::write_file(dir.path() + "/" + name, "");
        EXPECT_EQ(first_render_node(dir.path()), dir.path() + "/" + c.expected) << ::testing::PrintToString(c.entries);
    }
    EXPECT_EQ(first_render_node("/nonexistent/dri"), "/nonexistent/dri/renderD128");
}
