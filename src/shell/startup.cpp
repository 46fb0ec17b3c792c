/*
 * Reads the settings file once at launch, then wires the application up when the event loop
 * starts: it stores the app handle, registers the desktop service commands, attaches the tray icon
 * and starts registering the global shortcut before showing the main window. APP_HANDLE is set
 * first because the window and tray handlers look the app up through it. When no settings record
 * was read, register_start_shortcut treats it like an unset shortcut and registers
 * DEFAULT_SHORTCUT. Shortcut registration is bracketed by begin_start_registration and
 * end_start_registration, and the end call comes from whichever asynchronous callback finishes it,
 * so setup_app returns before the outcome is known.
 */
#include "shell/startup.hpp"

#include <sys/stat.h>

#include "core/app_state.hpp"
#include "core/diag.hpp"
#include "shell/app_handle.hpp"
#include "shell/desktop_service_commands.hpp"
#include "shell/settings_path.hpp"
#include "shell/shortcut.hpp"
#include "shell/tray_handlers.hpp"
#include "shell/window_toggle.hpp"

namespace quillfen {

std::optional<AppSettings> read_settings_at_start() {
    auto path = get_settings_path();
    if (!path) {
        diag_err("获取设置路径失败: " + path.error());
        return std::nullopt;
    }
    struct stat st;
    // Any stat failure, a missing file among them, gives no record and logs nothing; the shortcut
    // step then falls back to the default.
    if (::stat(path->c_str(), &st) != 0) return std::nullopt;
    auto text = read_settings_file(*path);
    if (!text) {
        diag_err("读取设置文件失败: " + text.error());
        return std::nullopt;
    }
    auto settings = parse_app_settings_text(*text);
    if (!settings) {
        diag_err("解析设置文件失败: " + settings.error());
        return std::nullopt;
    }
    return *settings;
}

namespace {

// The saved shortcut, else the default one. The outcome of each attempt
// comes when the platform has it (a desktop portal answers in its own time),
// so the window shows meanwhile.
void register_start_shortcut(const std::shared_ptr<platform::AppHandle>& app,
                             const std::optional<AppSettings>& settings) {
    begin_start_registration();
    // Captures the shared handle by value, so the app stays alive for the asynchronous callback;
    // the default registration itself ends the start registration.
    auto fall_back = [app] { register_default_shortcut_then(*app, DEFAULT_SHORTCUT, end_start_registration); };
    if (!settings) {
        diag_out("没有应用设置，使用默认的Alt+Space快捷键");
        fall_back();
        return;
    }
    if (!settings->global_shortcut) {
        diag_out("没有配置快捷键，使用默认的Alt+Space");
        fall_back();
        return;
    }
    const std::string& text = *settings->global_shortcut;
    diag_out("从设置中读取快捷键: " + text);
    auto parsed = parse_shortcut(text);
    if (!parsed) {
        diag_out("解析用户自定义快捷键失败: " + parsed.error() + ", 将使用默认快捷键");
        fall_back();
        return;
    }
    auto service = shortcut_service(*app);
    // A handler that cannot be attached is only reported, and registration of the parsed shortcut
    // still goes ahead.
    if (auto r = service->on_shortcut(*parsed, handle_saved_shortcut); !r) {
        diag_out("注册快捷键事件失败: " + r.error());
    }
    // Runs after this function has returned, so everything it needs is copied in. On failure the
    // default shortcut is tried, and that path ends the registration instead of this one.
    service->register_shortcut_then(*parsed, [text, shortcut = *parsed, fall_back](Result<void> registered) {
        if (!registered) {
            diag_out("注册用户自定义快捷键失败: " + registered.error() + ", 将使用默认快捷键");
            fall_back();
            return;
        }
        diag_out("成功注册用户自定义快捷键: " + text);
        remember_registered_shortcut(shortcut, handle_saved_shortcut);
        end_start_registration();
    });
}

Result<void> attach_tray(platform::AppHandle& app) {
    auto tray = app.tray();
    if (!tray) return fail("the tray service is not available");
    const platform::Menu menu = build_tray_menu();
    std::shared_ptr<platform::TrayIcon> icon = tray->tray_by_id(TRAY_ID);
    // An icon already known under TRAY_ID gets the fresh menu, and no second icon is created; the
    // handlers below are attached in both cases.
    if (icon) {
        if (auto r = icon->set_menu(menu); !r) return r;
    } else {
        diag_out(std::string("无法获取配置文件中的托盘图标 ID: ") + TRAY_ID + ", 将创建新的托盘图标");
        auto created = tray->create_tray(TRAY_ID, TRAY_TOOLTIP, menu);
        if (!created) return fail(created.error());
        icon = *created;
    }
    tray->on_menu_event(handle_tray_menu_event);
    icon->on_event(handle_tray_icon_event);
    return {};
}

}  // namespace

Result<void> setup_app(const std::shared_ptr<platform::AppHandle>& app, std::optional<AppSettings> start_settings) {
    APP_HANDLE.set(app);
    register_desktop_service_commands();
    // A tray failure stops setup here, before the shortcut is registered or the window is shown.
    if (auto r = attach_tray(*app); !r) return r;
    register_start_shortcut(app, start_settings);
    show_main_window();
    return {};
}

}  // namespace quillfen
