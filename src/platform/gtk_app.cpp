// The gtk platform: one GtkWindow per declared window, holding a WebKitWebView
// that shows the embedded page from our own URL scheme, the page's command
// bridge, and the window, dialog, shell and opener services over GTK and GIO.
//
// Threads: everything GTK runs on the main thread. Operations called from
// other threads are queued to the main loop and waited for; the main thread
// itself never waits on another thread.
#include "platform/gtk_app.hpp"
#include "context/app_context.hpp"
#include "platform/gtk_main_thread.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "bridge/engine.hpp"
#include "bridge/runtime.hpp"
#include "bridge/services.hpp"
#include "core/diag.hpp"
#include "platform/gtk_desktop_services.hpp"
#include "platform/gtk_handles.hpp"
#include "platform/gtk_page_scripts.hpp"

namespace quillfen::platform {
namespace {

// Turns each declared window config into a GTK toplevel holding a web view, serves page assets
// through a custom URI scheme, and routes page messages into the command runner. GtkApp owns the
// single main window (main_), the web context and the exit state; GtkMainWindow methods forward
// into GTK through op and query, which run the work via gtk_main::wait. run must come first: it
// records the main thread, initialises GTK, registers the scheme, then posts the tray declaration,
// window creation and setup step to the loop's first turn before entering gtk_main. Page calls
// land in on_message, and their answers are always sent back on the main thread.
constexpr const char* k_scheme = "quillfen";
constexpr const char* k_origin = "quillfen://localhost/";

class GtkApp;

// One GTK toplevel behind the Window interface. Every getter and setter goes through op or query,
// so each fails with "window not found" once close has cleared gtk. Fields are read and written
// only inside those lambdas or in GTK signal handlers.
class GtkMainWindow : public Window {
public:
    GtkMainWindow(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    Result<void> show() override {
        return op([this] {
            gtk_widget_show(widget());
        });
    }
    Result<void> hide() override { return op([this] { gtk_widget_hide(widget()); }); }
    Result<void> minimize() override { return op([this] { gtk_window_iconify(window()); }); }
    Result<void> unminimize() override { return op([this] { gtk_window_deiconify(window()); }); }
    Result<void> set_focus() override { return op([this] { gtk_window_present(window()); }); }
    Result<bool> is_visible() override { return query([this] { return bool(gtk_widget_get_visible(widget())); }); }
    // GTK has no direct query for iconified state here, so the state_ mirror that
    // window-state-event keeps up to date is read instead.
    Result<bool> is_minimized() override { return query([this] { return bool(state_ & GDK_WINDOW_STATE_ICONIFIED); }); }
    Result<void> close() override;
    Result<void> maximize() override { return op([this] { gtk_window_maximize(window()); }); }
    Result<void> unmaximize() override { return op([this] { gtk_window_unmaximize(window()); }); }
    Result<void> toggle_maximize() override {
        return op([this] {
            if (gtk_window_is_maximized(window())) {
                gtk_window_unmaximize(window());
            } else {
                gtk_window_maximize(window());
            }
        });
    }
    // The flag is mirrored in always_on_top_ because is_always_on_top reads it back from there
    // rather than from GTK.
    Result<void> set_always_on_top(bool on_top) override {
        return op([this, on_top] {
            always_on_top_ = on_top;
            gtk_window_set_keep_above(window(), on_top);
        });
    }
    Result<void> start_dragging() override {
        return op([this] {
            // The press that started the drag has already been delivered to
            // the page; its button and time were kept for this.
            gint x = 0, y = 0;
            // Position comes from the root window in device coordinates, which is what
            // gtk_window_begin_move_drag expects for x and y.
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
            // last_press_time is the time of the view's latest button press, set in create_window,
            // so the window manager ties the move to that press.
            gtk_window_begin_move_drag(window(), GDK_BUTTON_PRIMARY, x, y, last_press_time);
        });
    }
    Result<bool> is_maximized() override { return query([this] { return bool(gtk_window_is_maximized(window())); }); }
    Result<bool> is_focused() override { return query([this] { return bool(gtk_window_is_active(window())); }); }
    Result<bool> is_decorated() override { return query([this] { return bool(gtk_window_get_decorated(window())); }); }
    Result<bool> is_resizable() override { return query([this] { return bool(gtk_window_get_resizable(window())); }); }
    Result<bool> is_fullscreen() override { return query([this] { return bool(state_ & GDK_WINDOW_STATE_FULLSCREEN); }); }
    Result<bool> is_always_on_top() override { return query([this] { return always_on_top_; }); }
    Result<bool> is_enabled() override { return query([this] { return bool(gtk_widget_get_sensitive(widget())); }); }
    Result<bool> is_closable() override { return query([this] { return bool(gtk_window_get_deletable(window())); }); }
    // Reports resizability as maximizability, the same value is_resizable returns.
    Result<bool> is_maximizable() override { return query([this] { return bool(gtk_window_get_resizable(window())); }); }
    Result<bool> is_minimizable() override { return true; }
    Result<Position> inner_position() override {
        return query([this] {
            Position p;
            if (GdkWindow* g = gtk_widget_get_window(widget())) gdk_window_get_origin(g, &p.x, &p.y);
            // Origin of the client area, zero if not yet realized, multiplied by the widget scale
            // factor.
            return scaled(p);
        });
    }
    Result<Position> outer_position() override {
        return query([this] {
            GdkRectangle r{0, 0, 0, 0};
            // Frame extents include the window manager's decoration; an unrealized window reports
            // 0,0.
            if (GdkWindow* g = gtk_widget_get_window(widget())) gdk_window_get_frame_extents(g, &r);
            return scaled(Position{r.x, r.y});
        });
    }
    Result<Size> inner_size() override {
        return query([this] {
            Size s;
            gtk_window_get_size(window(), &s.width, &s.height);
            return scaled(s);
        });
    }
    // A realized window reports its frame size; before realization there is no frame, so the
    // client size from gtk_window_get_size is used instead.
    Result<Size> outer_size() override {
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
    Result<double> scale_factor() override { return query([this] { return double(gtk_widget_get_scale_factor(widget())); }); }
    Result<std::string> title() override {
        return query([this] {
            const char* t = gtk_window_get_title(window());
            return std::string(t ? t : "");
        });
    }
    // Dark if the settings ask for a dark variant or the theme name contains "dark" or "Dark"; for
    // example a name "Adwaita-dark" gives "dark" and "Adwaita" with no preference gives "light".
    // Only GTK's default settings are read, so no window is needed.
    Result<std::string> theme() override {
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
    Result<std::vector<MonitorInfo>> available_monitors() override {
        return query([this] {
            std::vector<MonitorInfo> out;
            GdkDisplay* d = gtk_widget_get_display(widget());
            for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(info(gdk_display_get_monitor(d, i)));
            return out;
        });
    }
    Result<std::optional<MonitorInfo>> current_monitor() override {
        return query([this]() -> std::optional<MonitorInfo> {
            GdkWindow* g = gtk_widget_get_window(widget());
            if (!g) return std::nullopt;
            // Null before the window is realized, since there is no GdkWindow to locate.
            GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget()), g);
            if (!m) return std::nullopt;
            return info(m);
        });
    }
    Result<std::optional<MonitorInfo>> primary_monitor() override {
        return query([this]() -> std::optional<MonitorInfo> {
            GdkDisplay* d = gtk_widget_get_display(widget());
            GdkMonitor* m = gdk_display_get_primary_monitor(d);
            // X servers without RandR outputs name no primary; the first is it.
            if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
            if (!m) return std::nullopt;
            return info(m);
        });
    }
    // Tests the half-open rectangle of each monitor in turn and returns the first hit: with a
    // monitor at x 0 and width 1920, x 1919 matches and x 1920 belongs only to a monitor starting
    // there. The rectangles come from info and are already multiplied by the monitor scale.
    Result<std::optional<MonitorInfo>> monitor_from_point(double x, double y) override {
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
    Result<Position> cursor_position() override {
        return query([this] {
            Position p;
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget()));
            if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
                gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
            }
            // Scaled by the window's factor; stays 0,0 when the seat has no pointer.
            return scaled(p);
        });
    }

    // Main thread only.
    GtkWidget* gtk = nullptr;
    WebKitWebView* view = nullptr;
    // Last state from window-state-event; zero until the first such event.
    GdkWindowState state_ = GdkWindowState(0);
    bool always_on_top_ = false;
    // GDK_CURRENT_TIME until the view sees its first button press.
    guint32 last_press_time = GDK_CURRENT_TIME;

private:
    GtkWidget* widget() const { return gtk; }
    GtkWindow* window() const { return GTK_WINDOW(gtk); }
    // Multiplies logical pixels by the integer widget scale: an 800x600 size at scale 2 becomes
    // 1600x1200. With no widget the factor is 1. Only Position and Size are handled; any other T
    // falls to the Size branch.
    template <typename T>
    T scaled(T v) const {
        const int s = gtk ? gtk_widget_get_scale_factor(gtk) : 1;
        if constexpr (std::is_same_v<T, Position>) {
            return Position{v.x * s, v.y * s};
        } else {
            return Size{v.width * s, v.height * s};
        }
    }
    // Geometry is in logical pixels, so each coordinate is multiplied by the monitor's own scale;
    // a 1280x800 monitor at scale 2 reports 2560x1600. An unnamed model gives an empty name.
    static MonitorInfo info(GdkMonitor* m) {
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

    // Runs f on the main thread and returns success, or fails without calling f when the window is
    // closed.
    template <typename F>
    Result<void> op(F f);
    // Like op but returns f's value, wrapped in Result of the same type.
    template <typename F>
    auto query(F f) -> Result<decltype(f())>;

    GtkApp& app_;
    std::string label_;
};

// The application handle: holds the single main window, the state registry, the services and the
// builder's setup step and command handler. It must be owned by a shared_ptr, because on_message
// and run call shared_from_this.
class GtkApp : public AppHandle, public std::enable_shared_from_this<GtkApp> {
public:
    explicit GtkApp(GtkOptions options) : options_(options) {}

    // Only the main window exists, so any other label, or a call before create_window or after
    // nothing was created, gives null. lock_ guards main_ because callers may be on any thread.
    std::shared_ptr<Window> get_window(std::string_view label) override {
        std::lock_guard guard(lock_);
        if (main_ && label == main_->label()) return main_;
        return nullptr;
    }
    StateRegistry& state() override { return state_; }
    // Only the first call counts: later calls return at once and their codes are dropped. The quit
    // is posted rather than called, so exit works from any thread and from inside GTK handlers.
    void exit(int code) override {
        if (exit_requested_.exchange(true)) return;
        exit_code_ = code;
        gtk_main::post([] { gtk_main_quit(); });
    }
    Result<void> open_path(const std::string& path) override {
        GErrorHandle error;
        GcharHandle uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
        if (!uri) return fail(gerror_text(error));
        return launch(uri.get());
    }
    std::vector<std::string> window_labels() override {
        std::lock_guard guard(lock_);
        if (!main_) return {};
        return {main_->label()};
    }
    // No main window is not an error; the call just does nothing.
    Result<void> app_hide() override {
        if (auto w = get_window(context::k_main_window_label)) return w->hide();
        return {};
    }
    Result<void> app_show() override {
        if (auto w = get_window(context::k_main_window_label)) return w->show();
        return {};
    }
    Result<void> open_url(const std::string& url) override { return launch(url.c_str()); }
    Result<Json> file_dialog(const DialogOptions& options) override;

    // uri is captured by reference, which holds because gtk_main::wait returns only after the
    // lambda has run.
    Result<void> launch(const char* uri) {
        // Launching may talk to D-Bus and the desktop; do it on the main
        // thread, where GIO's default context lives.
        return gtk_main::wait([&]() -> Result<void> {
            GErrorHandle error;
            if (!g_app_info_launch_default_for_uri(uri, nullptr, error.out())) return fail(gerror_text(error));
            return {};
        });
    }

    std::shared_ptr<GlobalShortcutService> global_shortcut() override { return shortcuts_; }
    std::shared_ptr<TrayService> tray() override { return tray_; }

    // Filled by the builder.
    GtkOptions options_;
    StateRegistry state_;
    AppBuilder::SetupStep setup_;
    AppBuilder::CommandHandler handler_;
    // Service names in the order they were added; run and create_window act on "global-shortcut",
    // "shell", "opener" and "dialog", and ignore any other name.
    std::vector<std::string> services_;
    std::shared_ptr<GtkTrayService> tray_;
    std::shared_ptr<GlobalShortcutService> shortcuts_;

    Result<int> run(context::AppContext ctx);

private:
    void create_window(const context::WindowConfig& config);
    void on_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply);
    static void serve(WebKitURISchemeRequest* request, gpointer self);

    // Guards main_ against callers off the main thread.
    std::mutex lock_;
    std::shared_ptr<GtkMainWindow> main_;
    context::AppContext ctx_;
    WebKitWebContext* web_context_ = nullptr;
    // Set by the first exit; run checks it so a loop is not entered after an early exit.
    std::atomic<bool> exit_requested_{false};
    int exit_code_ = 0;
};

// gtk is read inside the lambda, on the main thread, so a close queued ahead of this call is seen.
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

// gtk is cleared before the widget is destroyed, so every later op or query fails cleanly. A
// second close finds gtk null, fails, and does not call exit again.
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

// GTK sizes a file chooser from its saved size or from its font, either of
// which can exceed a small screen and push the buttons off its bottom edge;
// the chooser also sizes itself again after it is shown. A largest size
// within the work area of the monitor it opens on (with room for the window
// manager's frame) holds through all of that.
void fit_into_work_area(GtkWindow* window) {
    // The monitor is the one under the transient parent if that parent is realized, else the
    // primary, else the first; with none the dialog is left alone.
    GtkWidget* widget = GTK_WIDGET(window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = nullptr;
    if (GtkWindow* parent = gtk_window_get_transient_for(window)) {
        if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(parent))) monitor = gdk_display_get_monitor_at_window(display, w);
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    GdkGeometry limits{};
    // Caps are 90% of the work-area width and 85% of its height, never below 1. For a 1366x728
    // work area the caps are 1229x618.
    limits.max_width = std::max(1, area.width * 9 / 10);
    limits.max_height = std::max(1, area.height * 85 / 100);
    // The hint keeps the cap in force when the chooser resizes itself later.
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MAX_SIZE);
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    if (w <= limits.max_width && h <= limits.max_height) return;
    w = std::min(w, limits.max_width);
    h = std::min(h, limits.max_height);
    // Only an oversized window is shrunk and centred in the work area; with the 1366-wide example
    // the left edge becomes area.x plus (1366 - 1229) / 2, that is 68.
    gtk_window_resize(window, w, h);
    gtk_window_move(window, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

// Shared between the caller waiting on done and the dialog's response handler, which fills it
// exactly once.
struct DialogWait {
    // Holds a JSON null for cancel, one path, or an array of paths.
    std::promise<Result<Json>> done;
    // True only for an open or folder dialog that allows many picks; save always yields a single
    // path.
    bool multiple = false;
};

Result<Json> GtkApp::file_dialog(const DialogOptions& options) {
    // The caller blocks on the future below, and the dialog can only run on the main loop, so
    // waiting there would block the loop that must answer.
    if (gtk_main::on_main()) return fail("a file dialog cannot be waited for on the main thread");
    auto wait = std::make_shared<DialogWait>();
    wait->multiple = options.multiple && !options.save;
    auto answer = wait->done.get_future();
    gtk_main::post([this, options, wait] {
        const GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
        // An empty title falls back to the action's own label.
        const std::string title = !options.title.empty() ? options.title : options.save ? "保存" : "打开";
        GtkWindow* parent = nullptr;
        {
            std::lock_guard guard(lock_);
            // The dialog is made transient for the main window while it is still open, which also
            // lets fit_into_work_area pick its monitor.
            if (main_ && main_->gtk) parent = GTK_WINDOW(main_->gtk);
        }
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "取消", GTK_RESPONSE_CANCEL,
                                                        options.save ? "保存" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, wait->multiple);
        if (options.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        for (const auto& f : options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) {
                // Extensions are given without the dot: "png" becomes the pattern "*.png", and "*"
                // stays "*" to match everything.
                gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
            }
            gtk_file_chooser_add_filter(chooser, filter);
        }
        // A directory becomes the start folder; for save, a file path splits into folder and
        // suggested name, so "/home/u/notes.txt" opens in "/home/u" with "notes.txt" filled in;
        // for open, the file itself is preselected.
        if (!options.default_path.empty()) {
            if (g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
            } else if (options.save) {
                const GcharHandle dir(g_path_get_dirname(options.default_path.c_str()));
                const GcharHandle base(g_path_get_basename(options.default_path.c_str()));
                // The name is set even when the folder does not exist; the chooser then stays in
                // its default folder.
                if (g_file_test(dir.get(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir.get());
                gtk_file_chooser_set_current_name(chooser, base.get());
            } else {
                gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
            }
        }
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        // A heap copy of the shared pointer rides along as signal data so the DialogWait lives as
        // long as the handler; the destroy notify below frees it when the handler is released.
        auto* held = new std::shared_ptr<DialogWait>(wait);
        g_signal_connect_data(
            dialog, "response",
            G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                auto& w = *static_cast<std::shared_ptr<DialogWait>*>(data);
                Json answer = nullptr;
                if (response == GTK_RESPONSE_ACCEPT) {
                    // Each returned name is taken by a GcharHandle and the list nodes freed
                    // afterwards.
                    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                    Json list = Json::array();
                    for (GSList* it = files; it; it = it->next) {
                        const GcharHandle name(static_cast<gchar*>(it->data));
                        list.push_back(name.get());
                    }
                    g_slist_free(files);
                    // Multiple mode answers the whole array, even if empty; single mode answers
                    // the first path, or null if none came back.
                    if (w->multiple) {
                        answer = list;
                    } else if (!list.empty()) {
                        answer = list[0];
                    }
                }
                w->done.set_value(answer);
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogWait>*>(data); },
            GConnectFlags(0));
        // Connected after realize so the chooser's own size and monitor are known when the caps
        // are applied.
        g_signal_connect_after(dialog, "realize", G_CALLBACK(+[](GtkWidget* d, gpointer) {
                                   fit_into_work_area(GTK_WINDOW(d));
                               }),
                               nullptr);
        gtk_widget_show(dialog);
    });
    // Blocks the calling thread until the response handler sets the value.
    return answer.get();
}

// Scheme handler registered in run with the GtkApp as data. A null path is served as "/", and a
// missing asset store or unknown path ends the request with G_IO_ERROR_NOT_FOUND.
void GtkApp::serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = self->ctx_.assets ? context::serve_asset(*self->ctx_.assets, path ? path : "/") : std::nullopt;
    if (!asset) {
        const GErrorHandle error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // The asset's bytes move into a heap string that the GBytes owns; its free function deletes
    // the string when the last reference, held through the stream and response, is dropped.
    auto* bytes = new std::string(std::move(asset->bytes));
    const GBytesHandle gbytes(g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                         [](gpointer p) { delete static_cast<std::string*>(p); }, bytes));
    const GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(gbytes.get()));
    const GObjectHandle<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), gssize(g_bytes_get_size(gbytes.get()))));
    webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The script context our answers are made in. WebKit hands each message in a
// context of its own that it drops after a second without messages; an
// answer that comes later (a slow network, a long key derivation) kept that
// context alive, and dropping the last reference then tore down its engine
// while a newer one was current on this thread, which crashed the program.
// One context of our own, made on the main thread and kept for the life of
// the process, is never torn down while the page runs.
JSCContext* answer_context() {
    // Made on the first call, which comes from an answer sent on the main thread, and never
    // released.
    static JSCContext* const js = jsc_context_new();
    return js;
}

// One page call: {"cmd", "args"} as JSON text; answered with {"ok", "value"}
// or {"ok": false, "error"} through the message's reply, on the main thread.
void GtkApp::on_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply) {
    // Turns a CommandResult into its answer JSON, parses that text into a value in answer_context,
    // and hands it to the reply; it must run on the main thread.
    auto answer_now = [](WebKitScriptMessageReply* r, const CommandResult& result) {
        const Json out = encode_answer(result);
        const std::string text = to_compact_text(out);
        const GObjectHandle<JSCValue> value(jsc_value_new_from_json(answer_context(), text.c_str()));
        webkit_script_message_reply_return_value(r, value.get());
    };

    // Starts as a failure so a message that is not a string gets the same error answer as text
    // that does not decode.
    Result<PageMessage> decoded = fail("invalid bridge message");
    if (jsc_value_is_string(message)) {
        const GcharHandle text(jsc_value_to_string(message));
        decoded = decode_page_message(text.get());
    }
    if (!decoded) {
        answer_now(reply, fail(std::move(decoded.error())));
        return;
    }
    // Only the page of our own scheme may call anything at all.
    const char* uri = webkit_web_view_get_uri(view);
    // Any page whose URI does not start with k_origin, or has no URI, is marked remote, and
    // run_call receives that origin.
    const auto origin = uri && g_str_has_prefix(uri, k_origin) ? context::CallOrigin::local : context::CallOrigin::remote;

    using ReplyHandle = handle<WebKitScriptMessageReply, [](WebKitScriptMessageReply* r) {
        webkit_script_message_reply_unref(r);
    }>;
    // The reply outlives this call until answered.
    auto pending = std::make_shared<ReplyHandle>(webkit_script_message_reply_ref(reply));
    // The handler may answer from any thread; off the main thread the answer is posted to the
    // loop, on it the answer goes out at once.
    auto sink = [pending, answer_now](CommandResult result) {
        auto finish = [pending, answer_now, result = std::move(result)] {
            answer_now(pending->get(), result);
        };
        if (gtk_main::on_main()) {
            finish();
        } else {
            gtk_main::post(std::move(finish));
        }
    };

    Invocation inv;
    inv.command = std::move(decoded->command);
    inv.payload = Payload::from_json(std::move(decoded->args));
    // The window is looked up again by label, so a call after close carries a null window.
    inv.window = get_window(context::k_main_window_label);
    // Keeps the app alive for as long as the invocation holds it.
    inv.app = shared_from_this();
    inv.answer = AnswerChannel(std::move(sink));
    run_call(std::move(inv), origin, handler_);
}

void GtkApp::create_window(const context::WindowConfig& config) {
    auto win = std::make_shared<GtkMainWindow>(*this, config.label);
    // Signal handlers below get win.get() as raw data; main_ keeps that object owned for as long
    // as the handlers can run.
    GtkWidget* gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    win->gtk = gtk;
    GtkWindow* w = GTK_WINDOW(gtk);
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_default_size(w, int(config.width), int(config.height));
    gtk_window_set_decorated(w, config.decorations);
    gtk_window_set_resizable(w, config.resizable);
    gtk_window_set_deletable(w, config.closable);
    gtk_window_set_keep_above(w, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_accept_focus(w, TRUE);
    gtk_window_set_focus_on_map(w, config.focus);
    if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    win->always_on_top_ = config.always_on_top;
    if (ctx_.default_window_icon) {
        // Pixels are read as RGBA, 8 bits per channel, with a row stride of width*4, so a
        // 32-pixel-wide icon has 128 bytes per row.
        const GObjectHandle<GdkPixbuf> icon(gdk_pixbuf_new_from_data(ctx_.default_window_icon, GDK_COLORSPACE_RGB,
                                                                      TRUE, 8, int(ctx_.icon_width),
                                                                      int(ctx_.icon_height), int(ctx_.icon_width * 4),
                                                                      nullptr, nullptr));
        gtk_window_set_icon(w, icon.get());
    }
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
    // Keeps state_ current for is_minimized and is_fullscreen; returning FALSE lets GTK go on
    // handling the event.
    g_signal_connect(gtk, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                         static_cast<GtkMainWindow*>(data)->state_ = e->new_window_state;
                         return FALSE;
                     }),
                     win.get());
    // Returning TRUE stops GTK's own destroy; close destroys the widget itself and then exits the
    // app.
    g_signal_connect(gtk, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<GtkMainWindow*>(data)->close();
                         return TRUE;
                     }),
                     win.get());

    const GObjectHandle<WebKitUserContentManager> content(webkit_user_content_manager_new());
    const auto add_script = [&content](const char* source) {
        const handle<WebKitUserScript, [](WebKitUserScript* s) { webkit_user_script_unref(s); }> script(
            webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content.get(), script.get());
    };
    const std::string installation = installation_script(options_.repository_page);
    // All scripts are injected into the top frame at document start, the bridge first, so the
    // other scripts run after it.
    for (const char* source : {k_bridge_script, installation.c_str(), k_drag_script}) add_script(source);
    for (const auto& service : services_) {
        // Only the shell, opener and dialog services bring page scripts; other names add nothing
        // here.
        const char* source = service == "shell" ? k_shell_script : service == "opener" ? k_opener_script
                             : service == "dialog"                   ? k_dialog_script
                                                                     : nullptr;
        if (source) add_script(source);
    }
    g_signal_connect(content.get(), "script-message-with-reply-received::quillfen",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         // Returning FALSE when the window or view is gone leaves the message
                         // unanswered by this handler.
                         auto* self = static_cast<GtkApp*>(data);
                         auto w = self->get_window(context::k_main_window_label);
                         auto* mw = static_cast<GtkMainWindow*>(w.get());
                         if (!mw || !mw->view) return FALSE;
                         // The view passed on is the main window's own, whose URI decides the
                         // call's origin.
                         guarded("page call", [&] { self->on_message(mw->view, message, reply); });
                         return TRUE;
                     }),
                     this);
    // Registered on the default world under the same name the detailed signal above listens to.
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "quillfen", nullptr);

    const GObjectHandle<WebKitSettings> settings(webkit_settings_new_with_settings(
        "enable-javascript", !config.javascript_disabled, "enable-developer-extras", FALSE,
        "javascript-can-open-windows-automatically", FALSE, nullptr));
    // Every view shares the one web context from run, so the custom scheme and its security
    // settings apply to it.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", content.get(), "settings", settings.get(),
                                              "is-controlled-by-automation", gboolean(options_.automation), nullptr));
    win->view = WEBKIT_WEB_VIEW(view);
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(win->view, &clear);
    }
    // Navigation stays on our own page; new windows never open inside the
    // application (links with target "_blank" go to the shell service).
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         // Responses are always allowed; only navigations and new-window requests
                         // are filtered.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         // New-window actions, and any navigation that has no URI or leaves
                         // k_origin, are refused.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri ||
                             !g_str_has_prefix(uri, k_origin)) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     nullptr);
    // Records the time of every press on the view for start_dragging; returning FALSE lets the
    // page still receive the press.
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                         static_cast<GtkMainWindow*>(data)->last_press_time = e->time;
                         return FALSE;
                     }),
                     win.get());
    // The page (or an automation session) closing its view closes the window.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         static_cast<GtkMainWindow*>(data)->close();
                     }),
                     win.get());
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                         diag_err(reason == WEBKIT_WEB_PROCESS_CRASHED ? "web process crashed"
                                                                      : "web process exceeded its memory limit");
                     }),
                     nullptr);
    // For the start-up benchmark: the monotonic time at which the first page
    // load finished, written to the file the environment names.
    if (const char* mark = g_getenv("QUILLFEN_LOAD_MARK_FILE"); mark && *mark) {
        // Writes once and then disconnects every handler with this data pointer, which also runs
        // the destroy notify that frees the copied path.
        g_signal_connect_data(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                                  if (event != WEBKIT_LOAD_FINISHED) return;
                                  const std::string line = std::to_string(g_get_monotonic_time()) + "\n";
                                  g_file_set_contents(static_cast<const char*>(data), line.data(), gssize(line.size()),
                                                      nullptr);
                                  g_signal_handlers_disconnect_matched(v, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
                              }),
                              g_strdup(mark), [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
    }
    gtk_container_add(GTK_CONTAINER(gtk), view);
    {
        std::lock_guard guard(lock_);
        // main_ is set before the page loads, so the first page message already finds the window
        // and its view.
        main_ = win;
    }
    // The start document is the site's root, so the page's router sees "/".
    std::string url = std::string(k_origin) + (config.url == "index.html" ? std::string() : config.url);
    webkit_web_view_load_uri(win->view, url.c_str());
    gtk_widget_show(view);
    if (config.visible) {
        gtk_widget_show(gtk);
        if (config.focus) gtk_window_present(w);
    }
    // Maximizing happens after the show decision, so a hidden window is also maximized once shown.
    if (config.maximized) gtk_window_maximize(w);
}

Result<int> GtkApp::run(context::AppContext ctx) {
    // Recorded before anything else so gtk_main::on_main and the waits in other calls know which
    // thread is the main thread.
    gtk_main::main_thread_id() = std::this_thread::get_id();
    // Without a display nothing else is set up and run returns the error.
    if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialise GTK: cannot open the display");
    ctx_ = std::move(ctx);
    runtime::start();

    web_context_ = webkit_web_context_new();
    // this is the scheme handler's data, so serve reaches ctx_; no destroy notify is given.
    webkit_web_context_register_uri_scheme(web_context_, k_scheme, &GtkApp::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Secure and CORS-enabled registration lets the page of the scheme be treated as a secure
    // origin and make cross-origin requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "quillfen-toolbox");
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             // An automation session reuses the main window's view instead of
                             // opening a new one, or gets null before that window exists.
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                                  auto w = static_cast<GtkApp*>(d)->get_window(context::k_main_window_label);
                                                  auto* mw = static_cast<GtkMainWindow*>(w.get());
                                                  return mw ? mw->view : nullptr;
                                              }),
                                              data);
                         }),
                         this);
    }

    // The declared windows, then the setup step, in the loop's first turn.
    auto self = shared_from_this();
    // The services get only a weak reference, so whatever holds the source does not own the app;
    // after the app is gone the source yields null.
    std::weak_ptr<GtkApp> weak = self;
    auto source = [weak]() -> std::shared_ptr<AppHandle> { return weak.lock(); };
    tray_ = make_gtk_tray_service(source);
    for (const auto& service : services_) {
        if (service == "global-shortcut") shortcuts_ = make_gtk_shortcut_service(source);
    }
    // self is captured so the app stays alive until this first turn has run.
    gtk_main::post([self] {
        // The declared tray icon comes before the window and the setup step.
        if (const auto& t = self->ctx_.tray) {
            GtkTrayService::Declaration d;
            d.id = t->id;
            d.tooltip = t->tooltip.value_or(self->ctx_.product_name);
            d.image = {self->ctx_.default_window_icon, self->ctx_.icon_width, self->ctx_.icon_height};
            d.show_menu_on_left_click = t->show_menu_on_left_click;
            // A failed tray declaration ends the process with code 101 right away; output is
            // flushed first because _Exit skips all cleanup.
            if (auto r = self->tray_->declare(d); !r) {
                diag_err("error while running application: " + r.error());
                std::fflush(nullptr);
                std::_Exit(101);
            }
        }
        for (const auto& config : self->ctx_.windows) {
            // Configs with create unset are skipped; create_window runs in declaration order.
            if (config.create) self->create_window(config);
        }
        if (self->setup_) self->setup_(self);
    });
    // If exit was called before this point, the loop is skipped and that exit's code is returned.
    if (!exit_requested_) ::gtk_main();
    return exit_code_;
}

// Collects the setup step, services and handler into the app before run; every setter writes
// straight into the shared GtkApp, so they must all come before run.
class GtkAppBuilder : public AppBuilder {
public:
    explicit GtkAppBuilder(GtkOptions options) : app_(std::make_shared<GtkApp>(options)) {}
    StateRegistry& state() override { return app_->state(); }
    void setup(SetupStep step) override { app_->setup_ = std::move(step); }
    void add_service(const std::string& name) override { app_->services_.push_back(name); }
    void invoke_handler(CommandHandler handler) override { app_->handler_ = std::move(handler); }
    Result<int> run(context::AppContext ctx) override { return app_->run(std::move(ctx)); }

private:
    std::shared_ptr<GtkApp> app_;
};

}  // namespace

// Options are handed to the GtkApp, which keeps its own copy.
std::unique_ptr<AppBuilder> make_gtk_app_builder(GtkOptions options) {
    return std::make_unique<GtkAppBuilder>(options);
}

}  // namespace quillfen::platform
