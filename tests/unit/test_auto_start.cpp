#include <gtest/gtest.h>

#include <filesystem>

#include "core/os_error.hpp"
#include "shell/auto_start.hpp"
#include "test_support.hpp"

namespace quillfen {
namespace {

TEST(AutoStart, EntryEscapesTheExecutablePath) {
    EXPECT_EQ(autostart_entry_text("/opt/My Tools/quillfen"),
              "[Desktop Entry]\nType=Application\nName=砚禾工具箱\nExec=\"/opt/My Tools/quillfen\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    // Inside the quotes " ` $ \ take a backslash, then every backslash of the
    // value is doubled; % is doubled as a field code, and a path holding it
    // is not the program named first (launchers look that one up unexpanded).
    auto text = autostart_entry_text("/a\"b`c$d\\e%f\ng");
    EXPECT_NE(text.find("Exec=/usr/bin/env \"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f\\ng\"\n"), std::string::npos) << text;
}

TEST(AutoStart, RoundTripInAConfigFolder) {
    test::TempDir dir;
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path() + "/cfg");
    const std::string entry = dir.path() + "/cfg/autostart/QuillfenToolbox.desktop";

    EXPECT_EQ(check_auto_start().value(), false);
    ASSERT_TRUE(set_auto_start(false));  // already off: still succeeds
    ASSERT_TRUE(set_auto_start(true));
    ASSERT_TRUE(set_auto_start(true));
    EXPECT_EQ(check_auto_start().value(), true);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_NE(test::read_file(entry).find("Exec=\"" + exe + "\"\n"), std::string::npos);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/cfg/autostart"), {}), 1);

    // An entry written by another copy elsewhere still counts; one without a
    // program line does not, and turning on replaces it.
    test::write_file(entry, "[Desktop Entry]\nExec=/elsewhere/quillfen\n");
    EXPECT_EQ(check_auto_start().value(), true);
    test::write_file(entry, "[Desktop Entry]\nName=x\n");
    EXPECT_EQ(check_auto_start().value(), false);
    ASSERT_TRUE(set_auto_start(true));
    EXPECT_EQ(check_auto_start().value(), true);

    ASSERT_TRUE(set_auto_start(false));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(check_auto_start().value(), false);

    // A folder in the entry's place: not on, and it cannot be replaced.
    std::filesystem::create_directories(entry);
    EXPECT_EQ(check_auto_start().value(), false);
    auto on = set_auto_start(true);
    ASSERT_FALSE(on);
    EXPECT_TRUE(on.error().starts_with("无法设置注册表值: ")) << on.error();
    auto off = set_auto_start(false);
    EXPECT_EQ(off.error(), "无法删除注册表值: " + os_error_text(EISDIR));
}

TEST(AutoStart, NoConfigFolderIsARegistryAccessError) {
    test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(check_auto_start().error(), "无法访问注册表: " + os_error_text(ENOENT));
    EXPECT_EQ(set_auto_start(true).error(), "无法访问注册表: " + os_error_text(ENOENT));
}

}  // namespace
}  // namespace quillfen
