// The global shortcut that shows and hides the main window: its text form,
// the default Alt+Space, re-registration from the Settings view, and the
// three handlers with their debounce.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/app.hpp"
#include "platform/global_shortcut.hpp"

namespace quillfen {

using platform::Shortcut;
using platform::ShortcutEvent;

// Alt+Space.
extern const Shortcut DEFAULT_SHORTCUT;
inline constexpr std::chrono::milliseconds SHORTCUT_DEBOUNCE_INTERVAL{300};

// True while the quiet period of their handler runs.
extern std::atomic<bool> DEFAULT_SHORTCUT_DEBOUNCE;
extern std::atomic<bool> REGISTERED_SHORTCUT_DEBOUNCE;
extern std::atomic<bool> SAVED_SHORTCUT_DEBOUNCE;

// "Ctrl+Shift+K" and the like; the error is "无法解析快捷键: " and the text.
Result<Shortcut> parse_shortcut(std::string_view text);

// The application's shortcut service, or one whose every operation fails
// when the platform has none.
std::shared_ptr<platform::GlobalShortcutService> shortcut_service(platform::AppHandle& app);

// Main thread. Prints its outcome when the platform has it: at once, or
// once the desktop answers (then `then` runs, on the main thread).
void register_default_shortcut(platform::AppHandle& app, const Shortcut& shortcut);
void register_default_shortcut_then(platform::AppHandle& app, const Shortcut& shortcut, std::function<void()> then);
// The start-up registration runs from begin to end (its outcome printed and
// remembered); a re-registration from Settings waits for its end.
void begin_start_registration();
void end_start_registration();
bool start_registration_pending();
Result<void> apply_global_shortcut(platform::AppHandle& app, const std::string& text);
// The command: registers, then shows and focuses the calling window whatever
// came of it; a window error is answered in preference.
Result<void> register_global_shortcut(const std::string& shortcut, platform::AppHandle& app,
                                      platform::Window* window);

void handle_default_shortcut(platform::AppHandle& app, const Shortcut& shortcut, const ShortcutEvent& event);
void handle_registered_shortcut(platform::AppHandle& app, const Shortcut& shortcut, const ShortcutEvent& event);
void handle_saved_shortcut(platform::AppHandle& app, const Shortcut& shortcut, const ShortcutEvent& event);

// Ends one quiet period: sleeps the interval, then clears `flag`.
void release_shortcut_debounce(std::atomic<bool>& flag);

// Remembers what the program's own paths registered last, so a failed
// re-registration can put it back.
void remember_registered_shortcut(const Shortcut& shortcut, platform::ShortcutHandler handler);

// Why no shortcut of ours is registered, when none is: the start-up
// registration (saved or default) failed, and no later one has succeeded.
// The Settings view reads it with the settings record.
std::optional<std::string> shortcut_failure();

namespace shortcut_testing {
// Starts a detached thread running `body`; false when none could be started.
using ThreadStarter = std::function<bool(std::function<void()> body)>;
// Replaces the starter of the debounce release threads; an empty one puts
// the real starter back.
void set_thread_starter(ThreadStarter starter);
}  // namespace shortcut_testing

}  // namespace quillfen
