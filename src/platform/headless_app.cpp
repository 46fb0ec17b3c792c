/*
 * Implements the display-less platform: the main thread serves a task queue, and window state is
 * kept as flags and reported to the event sink. Each window change or query goes through
 * run_on_main, which runs inline on the main thread or posts to the queue and waits. lock_ guards
 * the queue, the exit code and the main window, and cv_ wakes run_loop when post adds a task.
 * get_window finds only the window that create_main_window made, labelled "main".
 */
#include "platform/headless_app.hpp"

#include <future>

namespace quillfen::platform {
namespace {

class HeadlessWindow : public Window {
public:
    HeadlessWindow(HeadlessApp& app, std::string label) : app_(app), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    Result<void> show() override { return change([](HeadlessWindow& w) { w.visible_ = true; }); }
    Result<void> hide() override { return change([](HeadlessWindow& w) { w.visible_ = false; w.focused_ = false; }); }
    Result<void> minimize() override { return change([](HeadlessWindow& w) { w.minimized_ = true; w.focused_ = false; }); }
    Result<void> unminimize() override { return change([](HeadlessWindow& w) { w.minimized_ = false; }); }
    // A hidden window cannot take focus, so the flags stay as they were and no event is emitted.
    Result<void> set_focus() override {
        return change([](HeadlessWindow& w) {
            if (w.visible_) w.focused_ = true;
        });
    }
    Result<bool> is_visible() override {
        bool v = false;
        app_.run_on_main([&] { v = visible_; });
        return v;
    }
    Result<bool> is_minimized() override {
        bool v = false;
        app_.run_on_main([&] { v = minimized_; });
        return v;
    }

    // Starts as the declaration says: visible and focused.
    bool visible_ = true;
    bool focused_ = true;
    bool minimized_ = false;

private:
    template <typename F>
    Result<void> change(F f) {
        app_.run_on_main([&] {
            // Snapshot before f so that one "window" event, carrying all three flags, is emitted
            // only if any flag changed; e.g. hide() on a visible, focused window emits
            // visible=false, focused=false, and hiding it again emits nothing.
            const bool v = visible_, fo = focused_, m = minimized_;
            f(*this);
            if (v != visible_ || fo != focused_ || m != minimized_) {
                Json event = Json::object();
                event["event"] = "window";
                event["visible"] = visible_;
                event["focused"] = focused_;
                event["minimized"] = minimized_;
                app_.emit(event);
            }
        });
        return {};
    }

    HeadlessApp& app_;
    std::string label_;
};

}  // namespace

HeadlessApp::HeadlessApp(EventSink events)
    : events_(std::move(events)),
      main_thread_(std::this_thread::get_id()),
      shortcuts_(std::make_shared<HeadlessShortcutService>(*this)),
      tray_(std::make_shared<HeadlessTrayService>(*this)) {
    // The declared tray icon, as the framework builds it before the setup step.
    (void)tray_->create_tray("tray-1", "砚禾工具箱", Menu{});
}

void HeadlessApp::create_main_window() {
    std::lock_guard guard(lock_);
    if (!main_window_) main_window_ = std::make_shared<HeadlessWindow>(*this, "main");
}

std::shared_ptr<Window> HeadlessApp::get_window(std::string_view label) {
    std::lock_guard guard(lock_);
    if (main_window_ && label == main_window_->label()) return main_window_;
    return nullptr;
}

void HeadlessApp::exit(int code) {
    {
        std::lock_guard guard(lock_);
        // Only the first exit is recorded and reported; later calls return without an event.
        if (exit_code_) return;
        exit_code_ = code;
    }
    Json event = Json::object();
    event["event"] = "exit";
    event["code"] = code;
    emit(event);
    // An empty task wakes a loop blocked on an empty queue so it re-checks stop_when.
    wake();
}

Result<void> HeadlessApp::open_path(const std::string& path) {
    Json event = Json::object();
    event["event"] = "opened";
    event["path"] = path;
    emit(event);
    return {};
}

void HeadlessApp::post(std::function<void()> fn) {
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

void HeadlessApp::wake() {
    post([] {});
}

void HeadlessApp::run_on_main(const std::function<void()>& fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    post([&] {
        fn();
        done.set_value();
    });
    // The posted task refers to fn and done on this frame; waiting here keeps them alive until it
    // has run.
    finished.wait();
}

void HeadlessApp::run_loop(const std::function<bool()>& stop_when) {
    // Before this, calls from the constructing thread counted as main-thread calls and ran inline.
    main_thread_ = std::this_thread::get_id();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(lock_);
            cv_.wait(guard, [&] { return !queue_.empty(); });
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
        // stop_when is checked only after a task, so an idle loop returns only once something is
        // posted.
        if (stop_when()) return;
    }
}

std::optional<int> HeadlessApp::exit_code() const {
    std::lock_guard guard(lock_);
    return exit_code_;
}

}  // namespace quillfen::platform
