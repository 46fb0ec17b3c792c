/*
 * Keeps the headless back-end's global shortcuts as a list of entries under lock_. Each entry
 * holds a shortcut, an optional handler and a registered flag. The service calls change that list
 * through app_.run_on_main. A test uses hold to mark shortcuts as taken, so registering them
 * fails, and uses inject to fire a registered entry. Handlers are copied out and called only after
 * lock_ is released.
 */
#include <algorithm>
#include <thread>

#include "platform/guarded.hpp"
#include "headless/headless_app.hpp"

namespace quillfen::headless {
using platform::Shortcut;
using platform::ShortcutEvent;
using platform::ShortcutHandler;
using platform::ShortcutState;
using platform::guarded;
using platform::shortcut_taken_text;


Result<void> HeadlessShortcutService::on_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
    // An existing entry only gets its handler replaced; otherwise the entry is added unregistered,
    // so register_shortcut can later flag it.
    app_.run_on_main([&] {
        std::lock_guard guard(lock_);
        for (auto& e : entries_) {
            if (e.shortcut == shortcut) {
                e.handler = std::move(handler);
                return;
            }
        }
        entries_.push_back(Entry{shortcut, std::move(handler), false});
    });
    return {};
}

Result<void> HeadlessShortcutService::register_shortcut(const Shortcut& shortcut) {
    Result<void> result;
    app_.run_on_main([&] {
        std::lock_guard guard(lock_);
        const bool held = std::find(held_.begin(), held_.end(), shortcut) != held_.end();
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
        // Fails when the shortcut was held by a test or is already registered; an entry made only
        // by on_shortcut is not yet registered and passes.
        if (held || (it != entries_.end() && it->registered)) {
            result = fail(shortcut_taken_text(shortcut));
            return;
        }
        if (it == entries_.end()) {
            entries_.push_back(Entry{shortcut, nullptr, true});
        } else {
            it->registered = true;
        }
    });
    return result;
}

Result<void> HeadlessShortcutService::unregister_all() {
    app_.run_on_main([&] {
        std::lock_guard guard(lock_);
        // Handlers go too, so after this on_shortcut must be called again before injected events
        // reach anything.
        entries_.clear();
    });
    return {};
}

bool HeadlessShortcutService::is_registered(const Shortcut& shortcut) {
    bool registered = false;
    app_.run_on_main([&] {
        std::lock_guard guard(lock_);
        for (const auto& e : entries_) {
            if (e.shortcut == shortcut && e.registered) registered = true;
        }
    });
    return registered;
}

bool HeadlessShortcutService::inject(std::optional<Shortcut> which, ShortcutState state) {
    Shortcut shortcut;
    ShortcutHandler handler;
    {
        std::lock_guard guard(lock_);
        // With no shortcut named, this picks the first registered entry in insertion order.
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return e.registered && (!which || e.shortcut == *which);
        });
        if (it == entries_.end()) return false;
        shortcut = it->shortcut;
        handler = it->handler;
    }
    // A registered entry without a handler still counts as delivered.
    if (!handler) return true;
    const ShortcutEvent event{shortcut.id(), state};
    // A press runs the handler on the caller's thread. A release runs it on a detached thread that
    // holds its own copies of handler, shortcut and event, so the caller does not wait for it.
    if (state == ShortcutState::Pressed) {
        guarded("shortcut handler", [&] { handler(app_, shortcut, event); });
    } else {
        guarded("shortcut release thread", [&] {
            std::thread([this, handler, shortcut, event] {
                guarded("shortcut handler", [&] { handler(app_, shortcut, event); });
            }).detach();
        });
    }
    return true;
}

void HeadlessShortcutService::hold(const Shortcut& shortcut) {
    std::lock_guard guard(lock_);
    held_.push_back(shortcut);
}

}  // namespace quillfen::headless
