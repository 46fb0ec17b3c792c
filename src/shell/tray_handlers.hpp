// The tray icon's menu and the two handlers that bring the window back from
// the notification area or end the application.
#pragma once

#include <string>

#include "platform/app.hpp"
#include "platform/tray.hpp"

namespace quillfen {

inline constexpr const char* TRAY_ID = "tray-1";
inline constexpr const char* TRAY_TOOLTIP = "砚禾工具箱";
inline constexpr const char* TRAY_MENU_SHOW_ID = "show";
inline constexpr const char* TRAY_MENU_QUIT_ID = "quit";
inline constexpr const char* TRAY_MENU_SHOW_TEXT = "显示窗口";
inline constexpr const char* TRAY_MENU_QUIT_TEXT = "退出";

// "显示窗口", a separator, "退出".
platform::Menu build_tray_menu();

void handle_tray_menu_event(platform::AppHandle& app, const std::string& id);
void handle_tray_icon_event(const platform::TrayIconEvent& event);

// Hides `window` to the tray; where no tray host would show our icon it
// minimises the window instead, so there is still a way back to it.
Result<void> hide_to_tray(platform::AppHandle* app, platform::Window& window);

}  // namespace quillfen
