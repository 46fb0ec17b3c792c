/*
 * Keeps headless tray icons as in-memory records driven by test-injected events. The service holds
 * the icons and the menu handlers under lock_. Each icon's setters write its fields through the
 * app's run_on_main. inject_icon_event hands an event to the first icon created, which calls its
 * handler and may announce a menu opening. inject_menu_choice passes an item id to every
 * registered menu handler.
 */
#include <algorithm>

#include "platform/guarded.hpp"
#include "headless/headless_app.hpp"

namespace quillfen::headless {
using platform::Menu;
using platform::MenuEventHandler;
using platform::MouseButton;
using platform::MouseButtonState;
using platform::TrayIcon;
using platform::TrayIconEvent;
using platform::TrayIconHandler;
using platform::guarded;

namespace {

class HeadlessTrayIcon : public TrayIcon {
public:
    HeadlessTrayIcon(HeadlessApp& app, std::string id, std::string tooltip, Menu menu)
        : app_(app), id_(std::move(id)), tooltip_(std::move(tooltip)), menu_(std::move(menu)) {}

    const std::string& id() const override { return id_; }
    Result<void> set_menu(const Menu& menu) override {
        app_.run_on_main([&] { menu_ = menu; });
        return {};
    }
    void on_event(TrayIconHandler handler) override {
        app_.run_on_main([&] { handler_ = std::move(handler); });
    }
    Result<void> set_tooltip(const std::string& tooltip) override {
        app_.run_on_main([&] { tooltip_ = tooltip; });
        return {};
    }
    Result<void> set_visible(bool visible) override {
        app_.run_on_main([&] { visible_ = visible; });
        return {};
    }
    Result<void> set_icon(const std::optional<std::string>& image_path) override {
        app_.run_on_main([&] { image_ = image_path; });
        return {};
    }
    Result<void> set_title(const std::optional<std::string>& title) override {
        app_.run_on_main([&] { title_ = title; });
        return {};
    }
    Result<void> set_show_menu_on_left_click(bool show) override {
        app_.run_on_main([&] { menu_on_left_ = show; });
        return {};
    }

    // Runs on the main thread, like every state change above.
    void deliver(const TrayIconEvent& event) {
        // Only a button press can open the menu. A right press always qualifies; a left press
        // qualifies only while menu_on_left_ is set. A release or a non-click event never does.
        const bool press = event.kind == TrayIconEvent::Kind::Click && event.state == MouseButtonState::Pressed;
        const bool opens_menu = press && (event.button == MouseButton::Right ||
                                          (event.button == MouseButton::Left && menu_on_left_));
        // The icon's own handler sees the event first. menu-opened is emitted afterwards, and only
        // if the icon is visible and its menu has entries.
        if (handler_) guarded("tray icon handler", [&] { handler_(event); });
        if (opens_menu && visible_ && !menu_.entries.empty()) {
            Json opened = Json::object();
            opened["event"] = "menu-opened";
            app_.emit(opened);
        }
    }

private:
    HeadlessApp& app_;
    std::string id_;
    std::string tooltip_;
    Menu menu_;
    TrayIconHandler handler_;
    std::optional<std::string> image_, title_;
    bool visible_ = true;
    // Starts true, so a left press opens the menu until set_show_menu_on_left_click(false).
    bool menu_on_left_ = true;
};

}  // namespace

std::shared_ptr<TrayIcon> HeadlessTrayService::tray_by_id(const std::string& id) {
    std::lock_guard guard(lock_);
    for (const auto& icon : icons_) {
        if (icon->id() == id) return icon;
    }
    return nullptr;
}

Result<std::shared_ptr<TrayIcon>> HeadlessTrayService::create_tray(const std::string& id, const std::string& tooltip,
                                                                  const Menu& menu) {
    std::lock_guard guard(lock_);
    for (const auto& icon : icons_) {
        // Ids are unique among live icons; a duplicate fails and leaves the list unchanged.
        if (icon->id() == id) return fail("a tray icon with the id " + id + " exists already");
    }
    auto icon = std::make_shared<HeadlessTrayIcon>(app_, id, tooltip, menu);
    icons_.push_back(icon);
    return std::shared_ptr<TrayIcon>(icon);
}

Result<void> HeadlessTrayService::remove_tray(const std::string& id) {
    std::lock_guard guard(lock_);
    // Removing an unknown id is not an error.
    std::erase_if(icons_, [&](const auto& icon) { return icon->id() == id; });
    return {};
}

void HeadlessTrayService::on_menu_event(MenuEventHandler handler) {
    std::lock_guard guard(lock_);
    menu_handlers_.push_back(std::move(handler));
}

bool HeadlessTrayService::inject_icon_event(const TrayIconEvent& event) {
    std::shared_ptr<TrayIcon> icon;
    {
        std::lock_guard guard(lock_);
        // False tells the test that no icon existed to receive the event.
        if (icons_.empty()) return false;
        icon = icons_.front();
    }
    // The cast holds because icons_ is filled only by create_tray, which stores HeadlessTrayIcon
    // objects.
    static_cast<HeadlessTrayIcon&>(*icon).deliver(event);
    return true;
}

void HeadlessTrayService::inject_menu_choice(const std::string& id) {
    std::vector<MenuEventHandler> handlers;
    {
        std::lock_guard guard(lock_);
        // Handlers run on a copy taken under the lock, so they are called without lock_ held.
        handlers = menu_handlers_;
    }
    for (const auto& handler : handlers) guarded("tray menu handler", [&] { handler(app_, id); });
}

}  // namespace quillfen::headless
