// Platform layer: what the portable code needs of the desktop (windows, the
// application's lifetime, managed state, the opener). Each platform (gtk,
// headless) implements these interfaces in its own files beside this one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/tray.hpp"

namespace quillfen::platform {

// Physical pixels, as the window system reports them.
struct Position {
    int x = 0;
    int y = 0;
};
struct Size {
    int width = 0;
    int height = 0;
};
struct MonitorInfo {
    std::string name;
    Position position;
    Size size;
    double scale_factor = 1.0;
};

// The options of a native file dialog: open (one or several files, or a
// folder) or save (one path).
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // "*" matches every file
};
struct DialogOptions {
    bool save = false;
    bool multiple = false;
    bool directory = false;
    std::string title;
    std::string default_path;
    std::vector<DialogFilter> filters;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    // Window operations may be called from any thread; implementations carry
    // them to the main thread and wait. The error is the framework's text.
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> minimize() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;

    // The rest of the window group that the page may call.
    virtual Result<void> close() = 0;
    virtual Result<void> maximize() = 0;
    virtual Result<void> unmaximize() = 0;
    virtual Result<void> toggle_maximize() = 0;
    virtual Result<void> set_always_on_top(bool on_top) = 0;
    // Moves the window with the pointer from the current press on.
    virtual Result<void> start_dragging() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<bool> is_decorated() = 0;
    virtual Result<bool> is_resizable() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<bool> is_always_on_top() = 0;
    virtual Result<bool> is_enabled() = 0;
    virtual Result<bool> is_closable() = 0;
    virtual Result<bool> is_maximizable() = 0;
    virtual Result<bool> is_minimizable() = 0;
    virtual Result<Position> inner_position() = 0;
    virtual Result<Position> outer_position() = 0;
    virtual Result<Size> inner_size() = 0;
    virtual Result<Size> outer_size() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<std::string> title() = 0;
    virtual Result<std::string> theme() = 0;  // "light" or "dark"
    virtual Result<std::vector<MonitorInfo>> available_monitors() = 0;
    virtual Result<std::optional<MonitorInfo>> current_monitor() = 0;
    virtual Result<std::optional<MonitorInfo>> primary_monitor() = 0;
    virtual Result<std::optional<MonitorInfo>> monitor_from_point(double x, double y) = 0;
    virtual Result<Position> cursor_position() = 0;
};

// Managed state, found by its type. Values are registered once at start and
// live as long as the application.
class StateRegistry {
public:
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard guard(lock_);
        return entries_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    template <typename T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard guard(lock_);
        auto it = entries_.find(std::type_index(typeid(T)));
        if (it == entries_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex lock_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
    virtual StateRegistry& state() = 0;
    // Asks the application to end with `code` once the event loop gets to it.
    virtual void exit(int code) = 0;
    // The opener service's open-path operation: the desktop's default
    // application for the path.
    virtual Result<void> open_path(const std::string& path) = 0;
    // The desktop services the shell drives; null on a platform without them.
    virtual std::shared_ptr<GlobalShortcutService> global_shortcut() { return nullptr; }
    virtual std::shared_ptr<TrayService> tray() { return nullptr; }

    // The labels of every window, in creation order.
    virtual std::vector<std::string> window_labels() = 0;
    // Hides or shows every window of the application.
    virtual Result<void> app_hide() = 0;
    virtual Result<void> app_show() = 0;
    // The shell service's open: an address in the desktop's default handler.
    virtual Result<void> open_url(const std::string& url) = 0;
    // A native file dialog; waits for the user. Answers null on cancel, a
    // path, or (open with `multiple`) a list of paths.
    virtual Result<Json> file_dialog(const DialogOptions& options) = 0;

    template <typename T>
    std::shared_ptr<T> lookup_managed_state() {
        return state().try_get<T>();
    }
};

}  // namespace quillfen::platform
