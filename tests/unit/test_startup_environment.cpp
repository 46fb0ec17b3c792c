#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "gtk/startup_environment.hpp"
#include "test_support.hpp"

using quillfen::platform::display_only_egl_vendor;
using quillfen::platform::first_render_node;
using quillfen::platform::StartupEnvironment;
using quillfen::platform::wayland_session;
using quillfen::test::ScopedEnv;

namespace {
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
}  // namespace

TEST(StartupEnvironment, SetsOnlyWhatIsUnsetAndTakesBackOnlyWhatItSet) {
    ScopedEnv unset("QUILLFEN_TEST_SWITCH_A", std::nullopt);
    ScopedEnv user("QUILLFEN_TEST_SWITCH_B", "the user's");
    ScopedEnv empty("QUILLFEN_TEST_SWITCH_C", "");
    {
        StartupEnvironment e;
        e.set("QUILLFEN_TEST_SWITCH_A", "1");
        e.set("QUILLFEN_TEST_SWITCH_B", "1");
        e.set("QUILLFEN_TEST_SWITCH_C", "1");  // set, though empty: the user's
        EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_A"), "1");
        EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_B"), "the user's");
        EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_C"), "");
        e.restore();
        EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_A"), std::nullopt);
        EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_B"), "the user's");
        EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_C"), "");
        // Set again by someone else after the restore: stays.
        ::setenv("QUILLFEN_TEST_SWITCH_A", "later", 1);
        e.restore();
        EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_A"), "later");
        ::unsetenv("QUILLFEN_TEST_SWITCH_A");
        e.set("QUILLFEN_TEST_SWITCH_A", "2");
    }
    // Going out of scope takes back what is still set.
    EXPECT_EQ(env("QUILLFEN_TEST_SWITCH_A"), std::nullopt);
}

// The folder goes first, ahead of the user's own entries, and the restore
// gives back exactly what was there, unset included.
TEST(StartupEnvironment, PrependsToASearchPathAndGivesBackTheUsersValue) {
    struct Case {
        std::optional<std::string> before;
        std::string during;
    };
    const Case cases[] = {
        {std::nullopt, "/opt/voices"},
        {"", "/opt/voices"},  // an empty entry would name the working folder
        {"/usr/local/lib", "/opt/voices:/usr/local/lib"},
        {"/a:/b", "/opt/voices:/a:/b"},
    };
    for (const auto& c : cases) {
        ScopedEnv user("QUILLFEN_TEST_PATH", c.before);
        StartupEnvironment e;
        e.prepend("QUILLFEN_TEST_PATH", "/opt/voices");
        EXPECT_EQ(env("QUILLFEN_TEST_PATH"), c.during);
        e.restore();
        EXPECT_EQ(env("QUILLFEN_TEST_PATH"), c.before);
    }
}

// A replaced switch holds our value while the program starts, whatever the
// user had, and the restore gives back the user's value (unset included).
TEST(StartupEnvironment, ReplacesTheUsersValueAndGivesItBack) {
    for (const std::optional<std::string>& before :
         {std::optional<std::string>(), std::optional<std::string>("wayland"), std::optional<std::string>("")}) {
        ScopedEnv user("QUILLFEN_TEST_BACKEND", before);
        StartupEnvironment e;
        e.replace("QUILLFEN_TEST_BACKEND", "x11");
        EXPECT_EQ(env("QUILLFEN_TEST_BACKEND"), "x11");
        e.restore();
        EXPECT_EQ(env("QUILLFEN_TEST_BACKEND"), before);
    }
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

// The web process gets the display-only EGL only when both its vendor file and
// its library are there; otherwise it keeps the system's EGL, which works.
TEST(DisplayOnlyEglVendor, OnlyWhenTheFileAndItsLibraryAreBothThere) {
    struct Case {
        std::vector<std::string> entries;
        bool found;
    };
    const Case cases[] = {
        {{"quillfen-egl.json", "libquillfen-egl.so"}, true},
        {{"quillfen-egl.json"}, false},
        {{"libquillfen-egl.so"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        quillfen::test::TempDir dir;
        for (const auto& name : c.entries) quillfen::test::write_file(dir.path() + "/" + name, "");
        EXPECT_EQ(display_only_egl_vendor(dir.path()), c.found ? dir.path() + "/quillfen-egl.json" : "")
            << ::testing::PrintToString(c.entries);
    }
}
