#include "shell/auto_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace quillfen {
namespace {

// The "Run key": the autostart folder of the user's configuration folder.
Result<std::string> autostart_folder() {
    auto config = platform::roaming_app_data_folder();
    if (!config) return fail("无法访问注册表: " + os_error_text(ENOENT));
    return *config + "/autostart";
}

std::string entry_path(const std::string& folder) { return folder + "/" + AUTOSTART_VALUE_NAME + ".desktop"; }

std::string app_path_error(const std::string& reason) { return "无法获取应用路径: " + reason; }

// What the kernel shows after the running program's path once its file has
// been removed: a package upgrade replaces the program while it runs.
constexpr std::string_view k_deleted_suffix = " (deleted)";

// The path the entry starts the program by: the running executable's, or,
// once an upgrade has replaced it, the program that now stands at that path.
// Desktop entries are UTF-8 text, so a path that is not cannot be written.
Result<std::string> executable_path() {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = sys::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return fail(app_path_error(last_os_error_text()));
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    if (buffer.ends_with(k_deleted_suffix)) {
        buffer.resize(buffer.size() - k_deleted_suffix.size());
        if (!platform::is_executable_file(buffer)) return fail(app_path_error("程序文件已被删除，原位置没有可执行的程序"));
    }
    if (!sys::is_valid_utf8(buffer)) return fail(app_path_error("程序路径不是有效的 UTF-8 文本"));
    return buffer;
}

// mkdir -p for the folder and its parents.
int make_folders(const std::string& path) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (sys::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return 0;
}

}  // namespace

std::string autostart_entry_text(const std::string& executable_path) {
    // Two layers: inside the quotes of Exec, `"`, `` ` ``, `$` and `\` take a
    // backslash; then the value as a whole escapes backslashes and the
    // characters a one-line value cannot hold. `%` is a field code unless
    // doubled.
    std::string quoted;
    for (char c : executable_path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    std::string value = "\"";
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\r': value += "\\r"; break;
            case '\t': value += "\\t"; break;
            default: value.push_back(c);
        }
    }
    value += "\"";
    // A launcher reading the entry looks for the program named first on the
    // line as written, before field codes are expanded (GLib refuses to load
    // an entry whose program it cannot find), so "%%" may not stand in the
    // program's own name: a path holding "%" is handed to env(1), whose
    // argument is expanded back to the path when the entry is run.
    if (executable_path.find('%') != std::string::npos) value = "/usr/bin/env " + value;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=砚禾工具箱\n"
           "Exec=" + value + "\n"
           // The application's icon by its name in the icon theme, as in the
           // installed desktop entry: a session's list of start-up programs
           // shows it where the program is installed.
           "Icon=" + std::string(AUTOSTART_ICON_NAME) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<void> set_auto_start(bool enabled) {
    auto folder = autostart_folder();
    if (!folder) return fail(folder.error());
    const std::string path = entry_path(*folder);
    if (!enabled) {
        if (sys::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return fail("无法删除注册表值: " + last_os_error_text());
        }
        return {};
    }
    if (int err = make_folders(*folder); err != 0) return fail("无法访问注册表: " + os_error_text(err));
    auto exe = executable_path();
    if (!exe) return fail(exe.error());
    auto written = sys::write_file_atomic(path, autostart_entry_text(*exe));
    if (!written) return fail("无法设置注册表值: " + written.error().text);
    return {};
}

Result<bool> check_auto_start() {
    auto folder = autostart_folder();
    if (!folder) return fail(folder.error());
    // Anything that keeps the entry from being read counts as "not set".
    const sys::Fd fd(sys::open(entry_path(*folder).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto text = sys::read_text_file(entry_path(*folder));
    if (!text) return false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.starts_with("Exec=")) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace quillfen
