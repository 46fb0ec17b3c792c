#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "shell/auto_start.hpp"
#include "test_support.hpp"

namespace quillfen {
namespace {

TEST(AutoStart, EntryEscapesTheExecutablePath) {
    EXPECT_EQ(autostart_entry_text("/opt/My Tools/quillfen"),
              "[Desktop Entry]\nType=Application\nName=砚禾工具箱\nExec=\"/opt/My Tools/quillfen\"\n"
              "Icon=com.quillfen.toolbox\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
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

// What /proc/self/exe reads while the fake below stands in for readlink.
std::string g_exe_link;

ssize_t fake_readlink(const char* path, char* buffer, size_t size) {
    if (std::strcmp(path, "/proc/self/exe") != 0) return ::readlink(path, buffer, size);
    const std::size_t n = std::min(size, g_exe_link.size());
    std::memcpy(buffer, g_exe_link.data(), n);
    return static_cast<ssize_t>(n);
}

// The program the entry is written for when the running executable's path is
// not what it was: its file replaced by an upgrade while it runs (the kernel
// then shows the path with " (deleted)" after it), or not UTF-8. Each case
// gives the link's text and what stands at the path without the suffix.
TEST(AutoStart, EntryNamesAProgramThatIsThereOrFails) {
    enum class There { program, nothing, plain_file, folder };
    struct Case {
        const char* name;
        std::string link;  // below the test folder
        There there;
        std::string program;  // the path the entry names (below the test folder), or ""
        std::string error;    // else the answer
    };
    const std::string deleted = "无法获取应用路径: 程序文件已被删除，原位置没有可执行的程序";
    const std::string not_utf8 = "无法获取应用路径: 程序路径不是有效的 UTF-8 文本";
    // Longer than the first buffer the path is read into.
    const std::string deep = "/" + std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(100, 'f') +
                             "/quillfen-toolbox";
    const Case cases[] = {
        {"replaced by an upgrade", "/bin/quillfen-toolbox (deleted)", There::program, "/bin/quillfen-toolbox", ""},
        {"replaced, long path", deep + " (deleted)", There::program, deep, ""},
        {"removed", "/bin/quillfen-toolbox (deleted)", There::nothing, "", deleted},
        {"replaced by a plain file", "/bin/quillfen-toolbox (deleted)", There::plain_file, "", deleted},
        {"replaced by a folder", "/bin/quillfen-toolbox (deleted)", There::folder, "", deleted},
        {"not UTF-8", "/bin/quillfen-\xff\xfetoolbox", There::program, "", not_utf8},
        {"replaced, not UTF-8", "/bin/\xc3(\xa9 (deleted)", There::program, "", not_utf8},
        {"running, not deleted", "/bin/quillfen-toolbox", There::nothing, "/bin/quillfen-toolbox", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::ScopedEnv config("XDG_CONFIG_HOME", dir.path() + "/cfg");
        const std::string entry = dir.path() + "/cfg/autostart/QuillfenToolbox.desktop";
        std::filesystem::create_directories(dir.path() + "/cfg/autostart");
        test::write_file(entry, "[Desktop Entry]\nExec=/older/quillfen\n");
        std::string at = dir.path() + c.link;
        if (at.ends_with(" (deleted)")) at.resize(at.size() - std::strlen(" (deleted)"));
        std::filesystem::create_directories(std::filesystem::path(at).parent_path());
        if (c.there == There::folder) std::filesystem::create_directory(at);
        if (c.there == There::program || c.there == There::plain_file) {
            test::write_file(at, "#!/bin/sh\n");
            std::filesystem::permissions(at, c.there == There::program ? std::filesystem::perms(0755)
                                                                       : std::filesystem::perms(0644));
        }
        g_exe_link = dir.path() + c.link;
        sys::ops().readlink = fake_readlink;
        auto on = set_auto_start(true);
        sys::reset_ops();
        EXPECT_EQ(on ? std::string() : on.error(), c.error);
        EXPECT_EQ(test::read_file(entry), c.error.empty() ? autostart_entry_text(dir.path() + c.program)
                                                          : "[Desktop Entry]\nExec=/older/quillfen\n");
    }
}

TEST(AutoStart, UnreadableExecutablePathIsReported) {
    test::TempDir dir;
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path() + "/cfg");
    sys::FailCall guard(sys::Op::readlink, 1, EACCES);
    EXPECT_EQ(set_auto_start(true).error(), "无法获取应用路径: " + os_error_text(EACCES));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/cfg/autostart/QuillfenToolbox.desktop"));
}

TEST(AutoStart, NoConfigFolderIsARegistryAccessError) {
    test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(check_auto_start().error(), "无法访问注册表: " + os_error_text(ENOENT));
    EXPECT_EQ(set_auto_start(true).error(), "无法访问注册表: " + os_error_text(ENOENT));
}

}  // namespace
}  // namespace quillfen
