#include "shell/window_commands.hpp"

#include <sys/stat.h>

#include "core/app_state.hpp"
#include "core/diag.hpp"
#include "core/settings.hpp"
#include "core/sys_io.hpp"
#include "shell/tray_handlers.hpp"

namespace quillfen {
namespace {

// The settings file as it is now (the held record plays no part), the
// default record when there is none, or no record when it cannot be read.
Result<std::optional<AppSettings>> read_close_settings(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::optional<AppSettings>(default_app_settings());
    auto text = sys::read_text_file(path);
    if (!text) {
        diag_out("读取设置文件失败: " + text.error());
        return std::optional<AppSettings>();
    }
    auto settings = parse_app_settings_text(*text);
    if (!settings) {
        diag_out("解析设置文件失败: " + settings.error());
        return std::optional<AppSettings>();
    }
    return std::optional<AppSettings>(*settings);
}

}  // namespace

Result<void> close_window(platform::Window& window, platform::AppHandle& app) {
    auto path = get_settings_path();
    if (!path) return fail(path.error());
    auto read = read_close_settings(*path);
    if (!read) return fail(read.error());
    // A file that cannot be read or decoded must not leave the close button
    // without effect: it closes the default way and the file stays as it is.
    if (!*read) return hide_to_tray(&app, window);
    const AppSettings& settings = **read;

    if (settings.close_action) {
        const std::string& action = *settings.close_action;
        diag_out("使用已保存的关闭操作: " + action);
        if (action == "close") {
            diag_out("执行关闭操作: 直接退出");
            app.exit(0);
            return {};
        }
        if (action == "minimize") {
            diag_out("执行关闭操作: 最小化到托盘");
            return hide_to_tray(&app, window);
        }
        diag_out("未知的关闭操作: " + action);
    }

    diag_out("使用默认关闭操作: 最小化到托盘");
    AppSettings repaired = settings;
    repaired.close_action = "minimize";
    auto text = app_settings_to_pretty_json(repaired);
    if (!text) return fail("序列化设置失败: " + text.error());
    if (auto written = sys::write_file_atomic(*path, *text); !written) {
        return fail("保存设置文件失败: " + written.error().text);
    }
    if (auto state = app.lookup_managed_state<AppState>()) state->replace_settings(repaired);
    return hide_to_tray(&app, window);
}

Result<void> minimize_window(platform::Window& window) { return window.minimize(); }

Result<void> hide_window(platform::Window& window, platform::AppHandle& app) {
    diag_out("隐藏窗口到系统托盘");
    return hide_to_tray(&app, window);
}

}  // namespace quillfen
