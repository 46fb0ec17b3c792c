// The headless window: its state is kept in memory and changed on the
// application's main loop; a test can make any operation fail.
#include <memory>
#include <string>

#include "headless/headless_app.hpp"

namespace quillfen::headless {
using platform::MonitorInfo;
using platform::Position;
using platform::Size;
using platform::Window;

namespace {

// Window state lives in five flags that are read and changed through app_.run_on_main. show, hide,
// minimize, set_focus and is_visible first ask app_.window_failure for an injected failure and
// return it instead of acting. Geometry, theme, title and monitors are fixed values.
class HeadlessWindow : public Window {
public:
    HeadlessWindow(HeadlessApp& app, std::string label) : app_(app), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    Result<void> show() override {
        if (auto e = app_.window_failure("show")) return fail(*e);
        return change([](HeadlessWindow& w) { w.visible_ = true; });
    }
    Result<void> hide() override {
        if (auto e = app_.window_failure("hide")) return fail(*e);
        // Hiding also drops focus. Showing the window again does not restore focus; that takes
        // set_focus.
        return change([](HeadlessWindow& w) { w.visible_ = false; w.focused_ = false; });
    }
    Result<void> minimize() override {
        if (auto e = app_.window_failure("minimize")) return fail(*e);
        // Minimizing drops focus, and unminimize does not give it back.
        return change([](HeadlessWindow& w) { w.minimized_ = true; w.focused_ = false; });
    }
    Result<void> unminimize() override { return change([](HeadlessWindow& w) { w.minimized_ = false; }); }
    Result<void> set_focus() override {
        if (auto e = app_.window_failure("set_focus")) return fail(*e);
        return change([](HeadlessWindow& w) {
            // Focus is taken only while visible. After hide, set_focus leaves focused_ false and,
            // with nothing changed, emits no event.
            if (w.visible_) w.focused_ = true;
        });
    }
    Result<bool> is_visible() override {
        if (auto e = app_.window_failure("is_visible")) return fail(*e);
        bool v = false;
        app_.run_on_main([&] { v = visible_; });
        return v;
    }
    Result<bool> is_minimized() override { return read(minimized_); }

    Result<void> close() override {
        // Closing only announces window_closed; the window's flags and its visibility stay as they
        // were.
        app_.run_on_main([&] {
            Json event = Json::object();
            event["event"] = "window_closed";
            event["label"] = label_;
            app_.emit(event);
        });
        return {};
    }
    Result<void> maximize() override { return change([](HeadlessWindow& w) { w.maximized_ = true; }); }
    Result<void> unmaximize() override { return change([](HeadlessWindow& w) { w.maximized_ = false; }); }
    Result<void> toggle_maximize() override { return change([](HeadlessWindow& w) { w.maximized_ = !w.maximized_; }); }
    Result<void> set_always_on_top(bool on_top) override {
        return change([on_top](HeadlessWindow& w) { w.always_on_top_ = on_top; });
    }
    Result<void> start_dragging() override {
        app_.run_on_main([&] { app_.emit(Json{{"event", "window_drag"}, {"label", label_}}); });
        return {};
    }
    Result<bool> is_maximized() override { return read(maximized_); }
    Result<bool> is_focused() override { return read(focused_); }
    Result<bool> is_decorated() override { return false; }
    Result<bool> is_resizable() override { return true; }
    Result<bool> is_fullscreen() override { return false; }
    Result<bool> is_always_on_top() override { return read(always_on_top_); }
    Result<bool> is_enabled() override { return true; }
    Result<bool> is_closable() override { return true; }
    Result<bool> is_maximizable() override { return true; }
    Result<bool> is_minimizable() override { return true; }
    Result<Position> inner_position() override { return Position{0, 0}; }
    Result<Position> outer_position() override { return Position{0, 0}; }
    Result<Size> inner_size() override { return Size{1000, 700}; }
    Result<Size> outer_size() override { return Size{1000, 700}; }
    Result<double> scale_factor() override { return 1.0; }
    Result<std::string> title() override { return std::string("砚禾工具箱"); }
    Result<std::string> theme() override { return std::string("light"); }
    Result<std::vector<MonitorInfo>> available_monitors() override { return std::vector<MonitorInfo>{screen()}; }
    Result<std::optional<MonitorInfo>> current_monitor() override { return std::optional<MonitorInfo>(screen()); }
    Result<std::optional<MonitorInfo>> primary_monitor() override { return std::optional<MonitorInfo>(screen()); }
    Result<std::optional<MonitorInfo>> monitor_from_point(double x, double y) override {
        const MonitorInfo m = screen();
        // The bounds are half-open. (0, 0) and (1919.5, 1079) find the screen; (1920, 0) or any
        // negative coordinate gives an empty optional.
        if (x < 0 || y < 0 || x >= m.size.width || y >= m.size.height) return std::optional<MonitorInfo>();
        return std::optional<MonitorInfo>(m);
    }
    Result<Position> cursor_position() override { return Position{0, 0}; }

    // Starts as the declaration says: visible and focused.
    bool visible_ = true;
    bool focused_ = true;
    bool minimized_ = false;
    bool maximized_ = false;
    bool always_on_top_ = false;

private:
    // One screen of a fixed size: the headless display.
    static MonitorInfo screen() { return MonitorInfo{"headless", {0, 0}, {1920, 1080}, 1.0}; }

    // The field is taken by reference so its value is read on the main loop, not on the caller's
    // thread.
    Result<bool> read(const bool& field) {
        bool v = false;
        app_.run_on_main([&] { v = field; });
        return v;
    }

    template <typename F>
    Result<void> change(F f) {
        app_.run_on_main([&] {
            // The snapshot is taken before f so that only real changes are announced. Hiding an
            // already hidden, unfocused window emits nothing.
            const bool v = visible_, fo = focused_, m = minimized_, mx = maximized_, top = always_on_top_;
            f(*this);
            // A change to visibility, focus or minimizing emits a "window" event carrying all
            // three current values. toggle_maximize emits only a "window_state" event.
            if (v != visible_ || fo != focused_ || m != minimized_) {
                Json event = Json::object();
                event["event"] = "window";
                event["visible"] = visible_;
                event["focused"] = focused_;
                event["minimized"] = minimized_;
                app_.emit(event);
            }
            if (mx != maximized_ || top != always_on_top_) {
                Json event = Json::object();
                event["event"] = "window_state";
                event["maximized"] = maximized_;
                event["always_on_top"] = always_on_top_;
                app_.emit(event);
            }
        });
        return {};
    }

    HeadlessApp& app_;
    std::string label_;
};

}  // namespace

// The window keeps a reference to app, so the app must outlive every window made here.
std::shared_ptr<Window> make_headless_window(HeadlessApp& app, std::string label) {
    return std::make_shared<HeadlessWindow>(app, std::move(label));
}

}  // namespace quillfen::headless
