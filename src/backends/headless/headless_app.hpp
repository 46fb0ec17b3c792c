#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <atomic>
#include <thread>

#include "core/json.hpp"
#include "platform/app.hpp"

namespace quillfen::headless {

class HeadlessApp;

// The global-shortcut service without a keyboard: tests inject the events of
// the registered shortcut and can claim a combination for "another program".
class HeadlessShortcutService : public platform::GlobalShortcutService {
public:
    explicit HeadlessShortcutService(HeadlessApp& app) : app_(app) {}

    Result<void> on_shortcut(const platform::Shortcut& shortcut, platform::ShortcutHandler handler) override;
    Result<void> register_shortcut(const platform::Shortcut& shortcut) override;
    Result<void> unregister_all() override;
    bool is_registered(const platform::Shortcut& shortcut) override;

    // Delivers an event of `which` (or of the one registered shortcut when
    // empty): pressed on the calling (main) thread, released on a thread of
    // its own, as a real keyboard's would be. False when no registered
    // shortcut matches.
    bool inject(std::optional<platform::Shortcut> which, platform::ShortcutState state);
    // From now on registering `shortcut` fails as held by another program.
    void hold(const platform::Shortcut& shortcut);

private:
    struct Entry {
        platform::Shortcut shortcut;
        platform::ShortcutHandler handler;
        bool registered = false;
    };
    HeadlessApp& app_;
    std::mutex lock_;
    std::vector<Entry> entries_;
    std::vector<platform::Shortcut> held_;
};

// The tray service without a notification area: the declared icon exists,
// clicks and menu choices are injected, an opened menu is reported as the
// event {"event":"menu-opened"}.
class HeadlessTrayService : public platform::TrayService {
public:
    explicit HeadlessTrayService(HeadlessApp& app) : app_(app) {}

    std::shared_ptr<platform::TrayIcon> tray_by_id(const std::string& id) override;
    Result<std::shared_ptr<platform::TrayIcon>> create_tray(const std::string& id, const std::string& tooltip,
                                                            const platform::Menu& menu) override;
    Result<void> remove_tray(const std::string& id) override;
    void on_menu_event(platform::MenuEventHandler handler) override;
    bool host_present() override { return host_present_.load(); }

    void set_host_present(bool present) { host_present_.store(present); }
    // A click or double click on the first icon; false when there is none.
    bool inject_icon_event(const platform::TrayIconEvent& event);
    void inject_menu_choice(const std::string& id);

private:
    HeadlessApp& app_;
    std::mutex lock_;
    std::vector<std::shared_ptr<platform::TrayIcon>> icons_;
    std::vector<platform::MenuEventHandler> menu_handlers_;
    std::atomic<bool> host_present_{true};
};

// The headless platform: no display. Its parts: headless_app.cpp (the loop
// and the app handle), headless_window.cpp, headless_dialogs.cpp,
// headless_shortcut.cpp, headless_tray.cpp and the builder. The main thread runs a plain task
// queue; window operations are recorded and reported as events, so tests can
// see what a real window would have done.
class HeadlessApp : public platform::AppHandle, public std::enable_shared_from_this<HeadlessApp> {
public:
    using EventSink = std::function<void(const Json&)>;

    explicit HeadlessApp(EventSink events);

    std::shared_ptr<platform::Window> get_window(std::string_view label) override;
    platform::StateRegistry& state() override { return state_; }
    void exit(int code) override;
    Result<void> open_path(const std::string& path) override;
    std::vector<std::string> window_labels() override;
    Result<void> app_hide() override;
    Result<void> app_show() override;
    Result<void> open_url(const std::string& url) override;
    // Answers the next file dialog from the queue `queue_dialog_answer`
    // fills (null: cancelled); reports each dialog as a "dialog" event.
    Result<Json> file_dialog(const platform::DialogOptions& options) override;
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

    std::shared_ptr<platform::GlobalShortcutService> global_shortcut() override { return shortcuts_; }
    std::shared_ptr<platform::TrayService> tray() override { return tray_; }
    HeadlessShortcutService& shortcut_service() { return *shortcuts_; }
    HeadlessTrayService& tray_service() { return *tray_; }

    // Makes the main window's operation `op` (show, hide, minimize,
    // set_focus, is_visible) fail with `error` from now on; none: succeed again.
    void fail_window_operation(const std::string& op, std::optional<std::string> error);
    std::optional<std::string> window_failure(const std::string& op) const;

    std::optional<int> exit_code() const;
    void emit(const Json& event) { events_(event); }
    void create_main_window();

private:
    EventSink events_;
    platform::StateRegistry state_;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::thread::id main_thread_;
    std::optional<int> exit_code_;
    std::shared_ptr<platform::Window> main_window_;
    std::map<std::string, std::string> window_failures_;
    std::shared_ptr<HeadlessShortcutService> shortcuts_;
    std::shared_ptr<HeadlessTrayService> tray_;
    std::deque<Json> dialog_answers_;
};

// headless_window.cpp: the main window, its operations run on `app`'s loop.
std::shared_ptr<platform::Window> make_headless_window(HeadlessApp& app, std::string label);

}  // namespace quillfen::headless
