/*
 * Builds the tray menu and answers its events. The id constants tie each entry of build_tray_menu
 * to a branch of handle_tray_menu_event. The icon handler has no app parameter, so it fetches the
 * app through APP_HANDLE. hide_to_tray minimises instead of hiding wherever no tray host is
 * present.
 */
#include "shell/tray_handlers.hpp"

#include "context/app_context.hpp"
#include "core/app_state.hpp"
#include "core/diag.hpp"
#include "shell/app_handle.hpp"

namespace quillfen {

platform::Menu build_tray_menu() {
    using platform::MenuEntry;
    platform::Menu menu;
    menu.entries.push_back(MenuEntry{MenuEntry::Kind::Item, TRAY_MENU_SHOW_ID, TRAY_MENU_SHOW_TEXT, true, std::nullopt});
    menu.entries.push_back(MenuEntry{MenuEntry::Kind::Separator, "", "", true, std::nullopt});
    menu.entries.push_back(MenuEntry{MenuEntry::Kind::Item, TRAY_MENU_QUIT_ID, TRAY_MENU_QUIT_TEXT, true, std::nullopt});
    return menu;
}

// Ids other than show and quit are ignored, and failures of show and focus are discarded.
void handle_tray_menu_event(platform::AppHandle& app, const std::string& id) {
    if (id == TRAY_MENU_SHOW_ID) {
        auto window = app.get_window(context::k_main_window_label);
        if (!window) return;
        (void)window->show();
        (void)window->set_focus();
    } else if (id == TRAY_MENU_QUIT_ID) {
        app.exit(0);
    }
}

void handle_tray_icon_event(const platform::TrayIconEvent& event) {
    using Kind = platform::TrayIconEvent::Kind;
    // A left single click or a double click of any button shows the window; every other event does
    // nothing here.
    const bool shows = (event.kind == Kind::Click && event.button == platform::MouseButton::Left) ||
                       event.kind == Kind::DoubleClick;
    if (!shows) return;
    auto app = APP_HANDLE.get();
    if (!app) return;
    auto window = app->get_window(context::k_main_window_label);
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
}

Result<void> hide_to_tray(platform::AppHandle* app, platform::Window& window) {
    auto tray = app ? app->tray() : nullptr;
    // With a null app, no tray service or no host, hiding would leave no way back, so the window
    // is minimised.
    if (!tray || !tray->host_present()) {
        diag_out("没有可用的系统托盘，窗口改为最小化");
        return window.minimize();
    }
    return window.hide();
}

}  // namespace quillfen
