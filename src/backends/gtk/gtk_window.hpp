// The gtk platform's window: one GtkWindow holding the page's web view.
// Operations called from other threads are carried to the main loop and
// waited for; the fields below the operations belong to the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "platform/app.hpp"

namespace quillfen::gtk {

class GtkMainWindow : public platform::Window {
public:
    GtkMainWindow(platform::AppHandle& app, std::string label) : app_(app), label_(std::move(label)) {}

    // The GtkWindow the configuration declares, not yet shown, with the
    // application's icon; main thread only. The web view is added by the app.
    static std::shared_ptr<GtkMainWindow> create(platform::AppHandle& app, const context::WindowConfig& config,
                                                 const context::AppContext& ctx);

    const std::string& label() const override;

    Result<void> show() override;
    Result<void> hide() override;
    Result<void> minimize() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<void> close() override;
    Result<void> maximize() override;
    Result<void> unmaximize() override;
    Result<void> toggle_maximize() override;
    Result<void> set_always_on_top(bool on_top) override;
    Result<void> start_dragging() override;
    Result<bool> is_maximized() override;
    Result<bool> is_focused() override;
    Result<bool> is_decorated() override;
    Result<bool> is_resizable() override;
    Result<bool> is_fullscreen() override;
    Result<bool> is_always_on_top() override;
    Result<bool> is_enabled() override;
    Result<bool> is_closable() override;
    Result<bool> is_maximizable() override;
    Result<bool> is_minimizable() override;
    Result<platform::Position> inner_position() override;
    Result<platform::Position> outer_position() override;
    Result<platform::Size> inner_size() override;
    Result<platform::Size> outer_size() override;
    Result<double> scale_factor() override;
    Result<std::string> title() override;
    Result<std::string> theme() override;
    Result<std::vector<platform::MonitorInfo>> available_monitors() override;
    Result<std::optional<platform::MonitorInfo>> current_monitor() override;
    Result<std::optional<platform::MonitorInfo>> primary_monitor() override;
    Result<std::optional<platform::MonitorInfo>> monitor_from_point(double x, double y) override;
    Result<platform::Position> cursor_position() override;

    // Main thread only.
    GtkWidget* gtk = nullptr;
    WebKitWebView* view = nullptr;
    GdkWindowState state_ = GdkWindowState(0);
    bool always_on_top_ = false;
    guint32 last_press_time = GDK_CURRENT_TIME;
    // Where the window was when it was last hidden (window manager's
    // coordinates, unscaled); shown there again.
    std::optional<platform::Position> hidden_at_;

private:
    GtkWidget* widget() const { return gtk; }
    GtkWindow* window() const { return GTK_WINDOW(gtk); }
    template <typename T>
    T scaled(T v) const {
        const int s = gtk ? gtk_widget_get_scale_factor(gtk) : 1;
        if constexpr (std::is_same_v<T, platform::Position>) {
            return platform::Position{v.x * s, v.y * s};
        } else {
            return platform::Size{v.width * s, v.height * s};
        }
    }
    static platform::MonitorInfo info(GdkMonitor* m);

    template <typename F>
    Result<void> op(F f);
    template <typename F>
    auto query(F f) -> Result<decltype(f())>;

    platform::AppHandle& app_;
    std::string label_;
};

}  // namespace quillfen::gtk
