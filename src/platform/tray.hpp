// The tray service: icons in the desktop's notification area with their
// menus. The menu is a plain description; each platform builds its own
// widgets from it when it is set on an icon.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quillfen::platform {

class AppHandle;

struct MenuEntry {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<std::string> accelerator;
};

struct Menu {
    std::vector<MenuEntry> entries;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Pressed, Released };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    MouseButtonState state = MouseButtonState::Pressed;
};

// Runs on the main thread.
using TrayIconHandler = std::function<void(const TrayIconEvent&)>;
// A chosen menu item, by its id; runs on the main thread.
using MenuEventHandler = std::function<void(AppHandle&, const std::string& id)>;

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    virtual Result<void> set_menu(const Menu& menu) = 0;
    virtual void on_event(TrayIconHandler handler) = 0;
    virtual Result<void> set_tooltip(const std::string& tooltip) = 0;
    virtual Result<void> set_visible(bool visible) = 0;
    // An image file for the icon; none: no image of its own.
    virtual Result<void> set_icon(const std::optional<std::string>& image_path) = 0;
    virtual Result<void> set_title(const std::optional<std::string>& title) = 0;
    // Besides delivering the click, a left press opens the menu while this is set.
    virtual Result<void> set_show_menu_on_left_click(bool show) = 0;
};

// Every operation may be called from any thread; implementations carry it to
// the main thread and wait.
class TrayService {
public:
    virtual ~TrayService() = default;
    virtual std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) = 0;
    // A new icon without an image of its own; show-menu-on-left-click is set.
    virtual Result<std::shared_ptr<TrayIcon>> create_tray(const std::string& id, const std::string& tooltip,
                                                          const Menu& menu) = 0;
    virtual Result<void> remove_tray(const std::string& id) = 0;
    // Receives the chosen items of every menu of the application.
    virtual void on_menu_event(MenuEventHandler handler) = 0;
    // Whether a notification-area host shows our icons now. Without one a
    // hidden window could not be brought back by the tray.
    virtual bool host_present() = 0;
};

}  // namespace quillfen::platform
