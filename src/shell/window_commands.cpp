#include "shell/window_commands.hpp"

#include <sys/stat.h>

#include "core/app_state.hpp"
#include "core/diag.hpp"
#include "core/settings.hpp"
#include "shell/settings_path.hpp"
#include "shell/tray_handlers.hpp"

namespace quillfen {
namespace {

// The settings file as it is now (the held record plays no part), the
// default record when there is none, or no record when it cannot be read.
Result<std::optional<AppSettings>> read_close_settings(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::optional<AppSettings>(default_app_settings());
    auto text = read_settings_file(path);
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

enum class CloseStep { quit, hide };

// Reads the close action and repairs the file when it names none we know.
// Runs as one change of the state (`held` is the held record, null without a
// state), so no save can slip between the read and the repair's write.
Result<CloseStep> settle_close_action(const std::string& path, std::optional<AppSettings>* held) {
    auto read = read_close_settings(path);
    if (!read) return fail(read.error());
    // A file that cannot be read or decoded must not leave the close button
    // without effect: it closes the default way and the file stays as it is.
    if (!*read) return CloseStep::hide;
    const AppSettings& settings = **read;

    if (settings.close_action) {
        const std::string& action = *settings.close_action;
        diag_out("使用已保存的关闭操作: " + action);
        if (action == "close") {
            diag_out("执行关闭操作: 直接退出");
            return CloseStep::quit;
        }
        if (action == "minimize") {
            diag_out("执行关闭操作: 最小化到托盘");
            return CloseStep::hide;
        }
        diag_out("未知的关闭操作: " + action);
    }

    diag_out("使用默认关闭操作: 最小化到托盘");
    AppSettings repaired = settings;
    repaired.close_action = "minimize";
    if (auto written = write_settings_file(path, repaired); !written) {
        const bool encoding = written.error().step == SettingsWriteError::Step::encode;
        return fail((encoding ? "序列化设置失败: " : "保存设置文件失败: ") + written.error().text);
    }
    if (held) *held = repaired;
    return CloseStep::hide;
}

}  // namespace

Result<void> close_window(platform::Window& window, platform::AppHandle& app) {
    auto path = get_settings_path();
    if (!path) return fail(path.error());
    auto state = app.lookup_managed_state<AppState>();
    // The window operations come after the state's lock is released.
    auto step = state ? state->update([&](std::optional<AppSettings>& held) { return settle_close_action(*path, &held); })
                      : settle_close_action(*path, nullptr);
    if (!step) return fail(step.error());
    if (*step == CloseStep::quit) {
        app.exit(0);
        return {};
    }
    return hide_to_tray(&app, window);
}

Result<void> minimize_window(platform::Window& window) { return window.minimize(); }

Result<void> hide_window(platform::Window& window, platform::AppHandle& app) {
    diag_out("隐藏窗口到系统托盘");
    return hide_to_tray(&app, window);
}

}  // namespace quillfen
