/*
 * Runs the app handle with no display: a mutex-guarded task queue, fed by post, wake and
 * run_on_main, is served by run_loop on whichever thread calls it. Exit, open_path and open_url do
 * nothing but send a JSON event to the sink. The main window exists only after create_main_window
 * and is found by its label, while tests steer window operations through a per-operation failure
 * map.
 */
#include "headless/headless_app.hpp"

#include <future>

#include "context/app_context.hpp"
#include "platform/guarded.hpp"

namespace quillfen::headless {
using platform::Menu;
using platform::Window;
using platform::guarded;


// The building thread counts as the main thread until run_loop claims its own.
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
    if (!main_window_) main_window_ = make_headless_window(*this, context::k_main_window_label);
}

void HeadlessApp::fail_window_operation(const std::string& op, std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    if (error) window_failures_[op] = *error;
    else window_failures_.erase(op);
}

std::optional<std::string> HeadlessApp::window_failure(const std::string& op) const {
    std::lock_guard guard(lock_);
    auto it = window_failures_.find(op);
    if (it == window_failures_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<Window> HeadlessApp::get_window(std::string_view label) {
    std::lock_guard guard(lock_);
    // Any label but the main window's gives null.
    if (main_window_ && label == main_window_->label()) return main_window_;
    return nullptr;
}

void HeadlessApp::exit(int code) {
    {
        std::lock_guard guard(lock_);
        // Only the first exit records its code and sends the event; later calls return here.
        if (exit_code_) return;
        exit_code_ = code;
    }
    Json event = Json::object();
    event["event"] = "exit";
    event["code"] = code;
    // Emitting and waking happen after the lock is released, since wake posts and post locks lock_
    // again; the woken loop then checks its stop condition.
    emit(event);
    wake();
}

Result<void> HeadlessApp::open_path(const std::string& path) {
    Json event = Json::object();
    event["event"] = "opened";
    event["path"] = path;
    emit(event);
    return {};
}

std::vector<std::string> HeadlessApp::window_labels() {
    std::lock_guard guard(lock_);
    if (!main_window_) return {};
    return {main_window_->label()};
}

Result<void> HeadlessApp::app_hide() {
    if (auto w = get_window(context::k_main_window_label)) return w->hide();
    return {};
}

Result<void> HeadlessApp::app_show() {
    if (auto w = get_window(context::k_main_window_label)) return w->show();
    return {};
}

Result<void> HeadlessApp::open_url(const std::string& url) {
    Json event = Json::object();
    event["event"] = "opened_url";
    event["url"] = url;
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
    // Posting from the main thread and then waiting would hang, as that thread is the one that
    // serves the queue.
    if (on_main_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference holds because the caller blocks in finished.get() until the task has
    // run; an exception from fn is rethrown there.
    post([&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

void HeadlessApp::run_loop(const std::function<bool()>& stop_when) {
    main_thread_ = std::this_thread::get_id();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(lock_);
            // stop_when is checked only after a task has run, so stopping needs something posted,
            // such as wake's empty task.
            cv_.wait(guard, [&] { return !queue_.empty(); });
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        guarded("main loop task", task);
        if (stop_when()) return;
    }
}

std::optional<int> HeadlessApp::exit_code() const {
    std::lock_guard guard(lock_);
    return exit_code_;
}

}  // namespace quillfen::headless
