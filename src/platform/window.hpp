// Platform layer: a window of the application, as the portable code sees it.
// Each platform (gtk, headless) implements it in its own files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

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

}  // namespace quillfen::platform
