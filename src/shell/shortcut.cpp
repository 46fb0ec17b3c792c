#include "shell/shortcut.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/app_state.hpp"
#include "core/diag.hpp"
#include "shell/settings_path.hpp"
#include "shell/window_toggle.hpp"

namespace quillfen {

std::atomic<bool> DEFAULT_SHORTCUT_DEBOUNCE{false};
std::atomic<bool> REGISTERED_SHORTCUT_DEBOUNCE{false};
std::atomic<bool> SAVED_SHORTCUT_DEBOUNCE{false};

namespace {

// Stands in for the service on a platform without one, so every step still
// prints its failure.
class MissingShortcutService : public platform::GlobalShortcutService {
public:
    Result<void> on_shortcut(const Shortcut&, platform::ShortcutHandler) override { return missing(); }
    Result<void> register_shortcut(const Shortcut&) override { return missing(); }
    Result<void> unregister_all() override { return missing(); }
    bool is_registered(const Shortcut&) override { return false; }

private:
    static Result<void> missing() { return fail("the global-shortcut service is not available"); }
};

struct ActiveShortcut {
    Shortcut shortcut;
    platform::ShortcutHandler handler;
};

std::mutex g_active_lock;
std::optional<ActiveShortcut> g_active;
// Under g_active_lock: set while nothing of ours is registered because a
// registration failed; cleared by the next one that succeeds.
std::optional<std::string> g_failure;

void note_failure(std::string text) {
    std::lock_guard guard(g_active_lock);
    if (!g_active) g_failure = std::move(text);
}

// A registration that failed after the old shortcut was put back (or could
// not be): the call answers the text, and Settings shows it while nothing of
// ours is registered.
Result<void> refused(std::string text) {
    note_failure(text);
    return fail(std::move(text));
}

std::optional<ActiveShortcut> take_active() {
    std::lock_guard guard(g_active_lock);
    auto out = std::move(g_active);
    g_active.reset();
    return out;
}

bool start_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::mutex g_starter_lock;
shortcut_testing::ThreadStarter g_starter;

bool start_release_thread(std::function<void()> body) {
    shortcut_testing::ThreadStarter starter;
    {
        std::lock_guard guard(g_starter_lock);
        starter = g_starter;
    }
    return starter ? starter(std::move(body)) : start_detached(std::move(body));
}

struct HandlerTexts {
    const char* ignored;
    const char* accepted;
    const char* event_separator;
};

// The one routine behind the three handlers. Only pressed events toggle: the
// service sends one release per press, and toggling on it as well would undo
// a press held past the quiet period.
void handle_shortcut(std::atomic<bool>& flag, const HandlerTexts& texts, const Shortcut& shortcut,
                     const ShortcutEvent& event) {
    if (event.state != platform::ShortcutState::Pressed) return;
    if (flag.exchange(true)) {
        diag_out(texts.ignored);
        return;
    }
    diag_out(std::string(texts.accepted) + platform::shortcut_debug(shortcut) + texts.event_separator +
             platform::shortcut_event_debug(event));
    toggle_main_window();
    // Without a release thread the quiet period cannot end by itself; ending
    // it now beats ignoring every later press.
    if (!start_release_thread([&flag] { release_shortcut_debounce(flag); })) flag.exchange(false);
}

// Puts back what was registered before a failed re-registration.
void restore_previous(platform::GlobalShortcutService& service, const std::optional<ActiveShortcut>& previous) {
    if (!previous) return;
    if (!service.is_registered(previous->shortcut)) {
        if (auto r = service.on_shortcut(previous->shortcut, previous->handler); !r) {
            diag_out("恢复原快捷键失败: " + r.error());
            return;
        }
        if (auto r = service.register_shortcut(previous->shortcut); !r) {
            diag_out("恢复原快捷键失败: " + r.error());
            return;
        }
    }
    diag_out("已恢复原快捷键: " + platform::shortcut_combination_text(previous->shortcut));
    remember_registered_shortcut(previous->shortcut, previous->handler);
}

void save_shortcut_text(platform::AppHandle& app, const std::string& text) {
    auto state = app.lookup_managed_state<AppState>();
    if (!state) {
        diag_out("获取设置状态失败");
        return;
    }
    state->update([&](std::optional<AppSettings>& held) {
        if (!held) {
            diag_out("获取设置状态失败");
            return;
        }
        held->global_shortcut = text;
        auto path = get_settings_path();
        if (!path) {
            diag_out("获取设置路径失败");
            return;
        }
        if (auto written = write_settings_file(*path, *held); !written) {
            if (written.error().step == SettingsWriteError::Step::encode) diag_out("序列化设置失败");
            else diag_out("保存设置到文件失败: " + written.error().text);
            return;
        }
        diag_out("快捷键设置已保存到文件");
    });
}

// The start-up registration, from its first attempt until its outcome (the
// saved shortcut's, or the default's after it) is printed and remembered. A
// desktop that asks its user first answers it long after the window shows.
std::mutex g_start_lock;
std::condition_variable g_start_settled;
bool g_start_pending = false;  // under g_start_lock

void report_default_registration(const Shortcut& shortcut, const Result<void>& registered) {
    if (!registered) {
        const std::string line = "注册默认快捷键失败: " + registered.error();
        diag_out(line);
        note_failure(line);
        return;
    }
    diag_out("成功注册默认快捷键 Alt+Space");
    remember_registered_shortcut(shortcut, handle_default_shortcut);
}

// One re-registration at a time: two interleaved ones could unregister each
// other's shortcut or leave the file naming the one that lost. Held across
// the service's operations, which wait for the main thread; the main thread
// itself never takes it.
std::mutex g_apply_lock;

}  // namespace

std::shared_ptr<platform::GlobalShortcutService> shortcut_service(platform::AppHandle& app) {
    if (auto service = app.global_shortcut()) return service;
    static auto missing = std::make_shared<MissingShortcutService>();
    return missing;
}

void remember_registered_shortcut(const Shortcut& shortcut, platform::ShortcutHandler handler) {
    std::lock_guard guard(g_active_lock);
    g_active = ActiveShortcut{shortcut, std::move(handler)};
    g_failure.reset();
}

std::optional<std::string> shortcut_failure() {
    std::lock_guard guard(g_active_lock);
    return g_failure;
}

void release_shortcut_debounce(std::atomic<bool>& flag) {
    std::this_thread::sleep_for(SHORTCUT_DEBOUNCE_INTERVAL);
    flag.exchange(false);
}

void handle_default_shortcut(platform::AppHandle&, const Shortcut& shortcut, const ShortcutEvent& event) {
    static const HandlerTexts texts{"默认快捷键事件被忽略（防抖）", "默认快捷键事件触发: ", ", 事件: "};
    handle_shortcut(DEFAULT_SHORTCUT_DEBOUNCE, texts, shortcut, event);
}

void handle_registered_shortcut(platform::AppHandle&, const Shortcut& shortcut, const ShortcutEvent& event) {
    static const HandlerTexts texts{"快捷键事件被忽略（防抖）", "快捷键事件触发: ", ", 事件类型: "};
    handle_shortcut(REGISTERED_SHORTCUT_DEBOUNCE, texts, shortcut, event);
}

void handle_saved_shortcut(platform::AppHandle&, const Shortcut& shortcut, const ShortcutEvent& event) {
    static const HandlerTexts texts{"用户自定义快捷键事件被忽略（防抖）", "用户自定义快捷键事件触发: ", ", 事件: "};
    handle_shortcut(SAVED_SHORTCUT_DEBOUNCE, texts, shortcut, event);
}

void register_default_shortcut(platform::AppHandle& app, const Shortcut& shortcut) {
    register_default_shortcut_then(app, shortcut, nullptr);
}

void register_default_shortcut_then(platform::AppHandle& app, const Shortcut& shortcut, std::function<void()> then) {
    auto service = shortcut_service(app);
    if (auto r = service->on_shortcut(shortcut, handle_default_shortcut); !r) {
        diag_out("注册默认快捷键事件失败: " + r.error());
    }
    service->register_shortcut_then(shortcut, [shortcut, then = std::move(then)](Result<void> registered) {
        report_default_registration(shortcut, registered);
        if (then) then();
    });
}

void begin_start_registration() {
    std::lock_guard guard(g_start_lock);
    g_start_pending = true;
}

bool start_registration_pending() {
    std::lock_guard guard(g_start_lock);
    return g_start_pending;
}

void end_start_registration() {
    {
        std::lock_guard guard(g_start_lock);
        g_start_pending = false;
    }
    g_start_settled.notify_all();
}

Result<void> apply_global_shortcut(platform::AppHandle& app, const std::string& text) {
    std::lock_guard serial(g_apply_lock);
    // Not beside the start-up registration: the desktop's answer to it would
    // land after this one's unregistering and be remembered over its result.
    // A worker waits here; the main thread, which ends the wait, takes
    // g_start_lock only for a moment and never g_apply_lock.
    {
        std::unique_lock start(g_start_lock);
        g_start_settled.wait(start, [] { return !g_start_pending; });
    }
    auto service = shortcut_service(app);
    diag_out("=== 开始注册全局快捷键 ===");
    diag_out("快捷键字符串: " + text);

    diag_out("正在注销现有快捷键...");
    auto previous = take_active();
    if (auto r = service->unregister_all(); r) diag_out("现有快捷键已注销");
    else diag_out("注销现有快捷键时出错: " + r.error());

    diag_out("正在解析快捷键字符串...");
    auto parsed = parse_shortcut(text);
    if (!parsed) {
        diag_out("快捷键解析失败: " + parsed.error());
        restore_previous(*service, previous);
        return refused("解析快捷键失败: " + parsed.error());
    }
    diag_out("快捷键解析成功");

    diag_out("正在注册快捷键事件监听器...");
    if (auto r = service->on_shortcut(*parsed, handle_registered_shortcut); !r) {
        diag_out("注册快捷键事件处理器失败: " + r.error());
        restore_previous(*service, previous);
        return refused("注册快捷键事件处理器失败: " + r.error());
    }

    diag_out("正在注册快捷键...");
    if (auto r = service->register_shortcut(*parsed); !r) {
        diag_out("快捷键注册失败: " + r.error());
        restore_previous(*service, previous);
        return refused("注册全局快捷键失败: " + r.error());
    }
    diag_out("快捷键注册成功");
    remember_registered_shortcut(*parsed, handle_registered_shortcut);

    diag_out("正在保存快捷键设置...");
    save_shortcut_text(app, text);
    diag_out("=== 全局快捷键注册完成 ===");
    return {};
}

Result<void> register_global_shortcut(const std::string& shortcut, platform::AppHandle& app,
                                      platform::Window* window) {
    diag_out("注册用户自定义快捷键: " + shortcut);
    auto result = apply_global_shortcut(app, shortcut);
    if (result) diag_out("快捷键注册成功");
    else diag_out("注册快捷键失败: " + result.error());
    if (!window) return fail("显示窗口失败: the calling window is gone");
    if (auto r = window->show(); !r) return fail("显示窗口失败: " + r.error());
    if (auto r = window->set_focus(); !r) return fail("设置窗口焦点失败: " + r.error());
    return result;
}

namespace shortcut_testing {
void set_thread_starter(ThreadStarter starter) {
    std::lock_guard guard(g_starter_lock);
    g_starter = std::move(starter);
}
}  // namespace shortcut_testing

}  // namespace quillfen
