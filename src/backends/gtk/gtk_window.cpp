#include "gtk/gtk_window.hpp"

#include <optional>
#include <utility>

#include "gtk/gtk_app_icon.hpp"
#include "gtk/gtk_handles.hpp"
#include "gtk/gtk_main_thread.hpp"

namespace quillfen::gtk {
namespace {

// The window's page view, realised, and the seat's pointer; none before the
// view is realised or where the display has no pointer.
struct ViewPointer {
    GtkWidget* view = nullptr;
    GdkWindow* target = nullptr;
    GdkDevice* pointer = nullptr;
};
std::optional<ViewPointer> view_pointer(GtkWidget* window) {
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
    GdkWindow* target = view && gtk_widget_get_realized(view) ? gtk_widget_get_window(view) : nullptr;
    GdkSeat* seat = target ? gdk_display_get_default_seat(gdk_window_get_display(target)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    return ViewPointer{view, target, pointer};
}

// Tells the page's view that the pointer has left it. The view hears of the
// pointer only while the pointer is over the window, so a window hidden or
// minimised from under the pointer (by its own close or minimise button)
// would keep the page's last idea of it: the button under it stays hovered,
// and the engine's replayed moves at that point hover it again when the
// window comes back. A leave at a point outside the view, as the window
// system sends when the pointer really goes, puts the engine's idea right.
void tell_pointer_left(GtkWidget* window) {
    const auto found = view_pointer(window);
    if (!found) return;
    const handle<GdkEvent, gdk_event_free> leave(gdk_event_new(GDK_LEAVE_NOTIFY));
    GdkEventCrossing& c = leave.get()->crossing;
    c.window = GDK_WINDOW(g_object_ref(found->target));
    c.send_event = TRUE;
    c.time = GDK_CURRENT_TIME;
    c.x = c.y = -1;
    c.mode = GDK_CROSSING_NORMAL;
    c.detail = GDK_NOTIFY_NONLINEAR;
    gdk_event_set_device(leave.get(), found->pointer);
    gtk_widget_event(found->view, leave.get());
}

// The same once the window is back, where the pointer is not over the view:
// GDK then replays the pointer's last place in the window (where it pressed
// the button that hid it) as an enter, though the pointer is elsewhere. The
// window system's own answer of where the pointer is decides.
gboolean tell_pointer_left_unless_over(gpointer window) {
    GtkWidget* w = GTK_WIDGET(window);
    const auto found = view_pointer(w);
    if (found && gtk_widget_get_mapped(w)) {
        int x = 0, y = 0;
        gdk_window_get_device_position(found->target, found->pointer, &x, &y, nullptr);
        if (x < 0 || y < 0 || x >= gtk_widget_get_allocated_width(found->view) ||
            y >= gtk_widget_get_allocated_height(found->view))
            tell_pointer_left(w);
    }
    g_object_unref(w);
    return G_SOURCE_REMOVE;
}

}  // namespace

using platform::AppHandle;
using platform::MonitorInfo;
using platform::Position;
using platform::Size;

template <typename F>
Result<void> GtkMainWindow::op(F f) {
    return gtk_main::wait([&]() -> Result<void> {
        if (!gtk) return fail("window not found");
        f();
        return {};
    });
}

template <typename F>
auto GtkMainWindow::query(F f) -> Result<decltype(f())> {
    using T = decltype(f());
    return gtk_main::wait([&]() -> Result<T> {
        if (!gtk) return fail("window not found");
        return f();
    });
}

Result<void> GtkMainWindow::close() {
    auto r = op([this] {
        GtkWidget* w = std::exchange(gtk, nullptr);
        view = nullptr;
        gtk_widget_destroy(w);
    });
    // The last window closed ends the application.
    if (r) app_.exit(0);
    return r;
}

const std::string& GtkMainWindow::label() const { return label_; }

Result<void> GtkMainWindow::show() {
    return op([this] {
        // A hidden window is unmapped, and the window manager places it
        // afresh when it is mapped again; the user expects it back where
        // it was hidden. Asked before the map, a window manager may still
        // place it by its own rules (openbox does); asked again once mapped,
        // it is a plain move, which they carry out.
        const bool returning = !gtk_widget_get_visible(widget()) && hidden_at_;
        if (returning) gtk_window_move(window(), hidden_at_->x, hidden_at_->y);
        gtk_widget_show(widget());
        if (returning) gtk_window_move(window(), hidden_at_->x, hidden_at_->y);
    });
}

Result<void> GtkMainWindow::hide() {
    return op([this] {
        // Asked of the X server: GTK's own idea of the position lags behind
        // moves it did not make (by the window manager, or another client).
        GdkWindow* g = gtk_widget_get_window(widget());
        if (gtk_widget_get_visible(widget()) && g) {
            GdkRectangle r{0, 0, 0, 0};
            gdk_window_get_frame_extents(g, &r);
            hidden_at_ = Position{r.x, r.y};
        }
        tell_pointer_left(widget());
        gtk_widget_hide(widget());
    });
}

Result<void> GtkMainWindow::minimize() {
    return op([this] {
        tell_pointer_left(widget());
        gtk_window_iconify(window());
    });
}

Result<void> GtkMainWindow::unminimize() { return op([this] { gtk_window_deiconify(window()); }); }

Result<void> GtkMainWindow::set_focus() { return op([this] { gtk_window_present(window()); }); }

Result<bool> GtkMainWindow::is_visible() { return query([this] { return bool(gtk_widget_get_visible(widget())); }); }

Result<bool> GtkMainWindow::is_minimized() { return query([this] { return bool(state_ & GDK_WINDOW_STATE_ICONIFIED); }); }

Result<void> GtkMainWindow::maximize() { return op([this] { gtk_window_maximize(window()); }); }

Result<void> GtkMainWindow::unmaximize() { return op([this] { gtk_window_unmaximize(window()); }); }

Result<void> GtkMainWindow::toggle_maximize() {
    return op([this] {
        if (gtk_window_is_maximized(window())) {
            gtk_window_unmaximize(window());
        } else {
            gtk_window_maximize(window());
        }
    });
}

Result<void> GtkMainWindow::set_always_on_top(bool on_top) {
    return op([this, on_top] {
        always_on_top_ = on_top;
        gtk_window_set_keep_above(window(), on_top);
    });
}

Result<void> GtkMainWindow::start_dragging() {
    return op([this] {
        // The press that started the drag has already been delivered to
        // the page; its button and time were kept for this.
        gint x = 0, y = 0;
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget()));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        GdkModifierType buttons = GdkModifierType(0);
        gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(widget())), pointer, &x,
                                       &y, &buttons);
        // A quick click has often been released by the time the page's
        // request arrives; a move started then would hang on the pointer
        // until the next click (and swallow a double press's second half).
        if (!(buttons & GDK_BUTTON1_MASK)) return;
        gtk_window_begin_move_drag(window(), GDK_BUTTON_PRIMARY, x, y, last_press_time);
    });
}

Result<bool> GtkMainWindow::is_maximized() { return query([this] { return bool(gtk_window_is_maximized(window())); }); }

Result<bool> GtkMainWindow::is_focused() { return query([this] { return bool(gtk_window_is_active(window())); }); }

Result<bool> GtkMainWindow::is_decorated() { return query([this] { return bool(gtk_window_get_decorated(window())); }); }

Result<bool> GtkMainWindow::is_resizable() { return query([this] { return bool(gtk_window_get_resizable(window())); }); }

Result<bool> GtkMainWindow::is_fullscreen() { return query([this] { return bool(state_ & GDK_WINDOW_STATE_FULLSCREEN); }); }

Result<bool> GtkMainWindow::is_always_on_top() { return query([this] { return always_on_top_; }); }

Result<bool> GtkMainWindow::is_enabled() { return query([this] { return bool(gtk_widget_get_sensitive(widget())); }); }

Result<bool> GtkMainWindow::is_closable() { return query([this] { return bool(gtk_window_get_deletable(window())); }); }

Result<bool> GtkMainWindow::is_maximizable() { return query([this] { return bool(gtk_window_get_resizable(window())); }); }

Result<bool> GtkMainWindow::is_minimizable() { return true; }

Result<Position> GtkMainWindow::inner_position() {
    return query([this] {
        Position p;
        if (GdkWindow* g = gtk_widget_get_window(widget())) gdk_window_get_origin(g, &p.x, &p.y);
        return scaled(p);
    });
}

Result<Position> GtkMainWindow::outer_position() {
    return query([this] {
        GdkRectangle r{0, 0, 0, 0};
        if (GdkWindow* g = gtk_widget_get_window(widget())) gdk_window_get_frame_extents(g, &r);
        return scaled(Position{r.x, r.y});
    });
}

Result<Size> GtkMainWindow::inner_size() {
    return query([this] {
        Size s;
        gtk_window_get_size(window(), &s.width, &s.height);
        return scaled(s);
    });
}

Result<Size> GtkMainWindow::outer_size() {
    return query([this] {
        GdkRectangle r{0, 0, 0, 0};
        if (GdkWindow* g = gtk_widget_get_window(widget())) {
            gdk_window_get_frame_extents(g, &r);
        } else {
            gtk_window_get_size(window(), &r.width, &r.height);
        }
        return scaled(Size{r.width, r.height});
    });
}

Result<double> GtkMainWindow::scale_factor() { return query([this] { return double(gtk_widget_get_scale_factor(widget())); }); }

Result<std::string> GtkMainWindow::title() {
    return query([this] {
        const char* t = gtk_window_get_title(window());
        return std::string(t ? t : "");
    });
}

Result<std::string> GtkMainWindow::theme() {
    return query([] {
        gboolean dark = FALSE;
        GcharHandle name;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name",
                     name.out(), nullptr);
        const bool is_dark =
            dark || (name && g_strrstr(name.get(), "dark")) || (name && g_strrstr(name.get(), "Dark"));
        return std::string(is_dark ? "dark" : "light");
    });
}

Result<std::vector<MonitorInfo>> GtkMainWindow::available_monitors() {
    return query([this] {
        std::vector<MonitorInfo> out;
        GdkDisplay* d = gtk_widget_get_display(widget());
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(info(gdk_display_get_monitor(d, i)));
        return out;
    });
}

Result<std::optional<MonitorInfo>> GtkMainWindow::current_monitor() {
    return query([this]() -> std::optional<MonitorInfo> {
        GdkWindow* g = gtk_widget_get_window(widget());
        if (!g) return std::nullopt;
        GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget()), g);
        if (!m) return std::nullopt;
        return info(m);
    });
}

Result<std::optional<MonitorInfo>> GtkMainWindow::primary_monitor() {
    return query([this]() -> std::optional<MonitorInfo> {
        GdkDisplay* d = gtk_widget_get_display(widget());
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        // X servers without RandR outputs name no primary; the first is it.
        if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        if (!m) return std::nullopt;
        return info(m);
    });
}

Result<std::optional<MonitorInfo>> GtkMainWindow::monitor_from_point(double x, double y) {
    return query([this, x, y]() -> std::optional<MonitorInfo> {
        GdkDisplay* d = gtk_widget_get_display(widget());
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
            MonitorInfo m = info(gdk_display_get_monitor(d, i));
            if (x >= m.position.x && y >= m.position.y && x < m.position.x + m.size.width &&
                y < m.position.y + m.size.height) {
                return m;
            }
        }
        return std::nullopt;
    });
}

Result<Position> GtkMainWindow::cursor_position() {
    return query([this] {
        Position p;
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget()));
        if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
            gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
        }
        return scaled(p);
    });
}

MonitorInfo GtkMainWindow::info(GdkMonitor* m) {
    MonitorInfo out;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    out.name = model ? model : "";
    out.position = {r.x * s, r.y * s};
    out.size = {r.width * s, r.height * s};
    out.scale_factor = s;
    return out;
}

std::shared_ptr<GtkMainWindow> GtkMainWindow::create(AppHandle& app, const context::WindowConfig& config,
                                                     const context::AppContext& ctx) {
    auto win = std::make_shared<GtkMainWindow>(app, config.label);
    GtkWidget* gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    win->gtk = gtk;
    GtkWindow* w = GTK_WINDOW(gtk);
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_default_size(w, int(config.width), int(config.height));
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
        GdkGeometry limits{};
        int hints = 0;
        if (config.min_width || config.min_height) {
            limits.min_width = int(config.min_width.value_or(1));
            limits.min_height = int(config.min_height.value_or(1));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_width || config.max_height) {
            limits.max_width = int(config.max_width.value_or(G_MAXSHORT));
            limits.max_height = int(config.max_height.value_or(G_MAXSHORT));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(w, nullptr, &limits, GdkWindowHints(hints));
    }
    gtk_window_set_decorated(w, config.decorations);
    gtk_window_set_resizable(w, config.resizable);
    gtk_window_set_deletable(w, config.closable);
    gtk_window_set_keep_above(w, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_accept_focus(w, TRUE);
    gtk_window_set_focus_on_map(w, config.focus);
    if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    win->always_on_top_ = config.always_on_top;
    // The context's icon is the application's: the window shows it at every
    // size the desktop may draw (by its theme name where installed).
    if (ctx.default_window_icon) set_app_icon(w, ctx.identifier);
    if (config.transparent) {
        // An RGBA visual cleared to alpha 0: the page's rounded panel shows
        // the desktop behind it where a compositor runs.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(gtk))) gtk_widget_set_visual(gtk, rgba);
        gtk_widget_set_app_paintable(gtk, TRUE);
        g_signal_connect(gtk, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                             cairo_set_source_rgba(cr, 0, 0, 0, 0);
                             cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                             cairo_paint(cr);
                             return FALSE;
                         }),
                         nullptr);
    }
    g_signal_connect(gtk, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                         static_cast<GtkMainWindow*>(data)->state_ = e->new_window_state;
                         if ((e->changed_mask & GDK_WINDOW_STATE_WITHDRAWN || e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
                             !(e->new_window_state & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)))
                             g_timeout_add(50, tell_pointer_left_unless_over, g_object_ref(static_cast<GtkMainWindow*>(data)->widget()));
                         return FALSE;
                     }),
                     win.get());
    g_signal_connect(gtk, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<GtkMainWindow*>(data)->close();
                         return TRUE;
                     }),
                     win.get());
    return win;
}

}  // namespace quillfen::gtk
