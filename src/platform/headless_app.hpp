#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.hpp"
#include "platform/app.hpp"

namespace quillfen::platform {

// The headless platform: no display. The main thread runs a plain task
// queue; window operations are recorded and reported as events, so tests can
// see what a real window would have done.
class HeadlessApp : public AppHandle, public std::enable_shared_from_this<HeadlessApp> {
public:
    using EventSink = std::function<void(const Json&)>;

    explicit HeadlessApp(EventSink events);

    std::shared_ptr<Window> get_window(std::string_view label) override;
    StateRegistry& state() override { return state_; }
    void exit(int code) override;
    Result<void> open_path(const std::string& path) override;
    std::vector<std::string> window_labels() override;
    Result<void> app_hide() override;
    Result<void> app_show() override;
    Result<void> open_url(const std::string& url) override;
    // Answers the next file dialog from the queue `queue_dialog_answer`
    // fills (null: cancelled); reports each dialog as a "dialog" event.
    Result<Json> file_dialog(const DialogOptions& options) override;
    void queue_dialog_answer(Json answer);

    // The main thread's queue. `run_on_main` runs `fn` there and waits;
    // called on the main thread it runs `fn` at once.
    void post(std::function<void()> fn);
    void run_on_main(const std::function<void()>& fn);
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Serves the queue on the calling thread (which becomes the main thread)
    // until `stop_when` holds after a task; returns then.
    void run_loop(const std::function<bool()>& stop_when);
    void wake();

    std::optional<int> exit_code() const;
    void emit(const Json& event) { events_(event); }
    void create_main_window();

private:
    EventSink events_;
    StateRegistry state_;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::thread::id main_thread_;
    std::optional<int> exit_code_;
    std::shared_ptr<Window> main_window_;
    std::deque<Json> dialog_answers_;
};

}  // namespace quillfen::platform
