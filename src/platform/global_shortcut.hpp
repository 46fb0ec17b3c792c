// The global-shortcut service: system-wide key combinations, held for this
// application by the platform (an X11 key grab on the desktop, a table driven
// by the test harness when headless).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace quillfen::platform {

class AppHandle;

// Modifier bits of a shortcut; any subset, the empty one included.
enum ModifierBits : std::uint8_t {
    MOD_ALT = 1,
    MOD_CONTROL = 2,
    MOD_SHIFT = 4,
    MOD_SUPER = 8,
};

// The keys a shortcut can name, by their UI Events code values.
enum class KeyCode : std::uint8_t {
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
    KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Space, Enter, Escape, Tab, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
    CapsLock, ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
};

// The UI Events code value, e.g. "KeyK", "Space".
const char* key_code_name(KeyCode key);

struct Shortcut {
    std::uint8_t modifiers = 0;
    KeyCode key = KeyCode::Space;

    // Stable for a combination: the service names a shortcut's events by it.
    std::uint32_t id() const { return (std::uint32_t(modifiers) << 8) | std::uint32_t(key); }
    bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
    std::uint32_t id = 0;
    ShortcutState state = ShortcutState::Pressed;
};

// Debug descriptions as the diagnostic lines show them, e.g.
// "Shortcut { modifiers: Control+Shift, key: KeyK, id: 532 }" and
// "ShortcutEvent { id: 532, state: Pressed }".
std::string shortcut_debug(const Shortcut& shortcut);
std::string shortcut_event_debug(const ShortcutEvent& event);
// A plain text of the combination, "Control+Shift+KeyK", for error texts.
std::string shortcut_combination_text(const Shortcut& shortcut);
// The service's error when the combination is held already (by this or
// another program); one text for every platform.
std::string shortcut_taken_text(const Shortcut& shortcut);

using ShortcutHandler = std::function<void(AppHandle&, const Shortcut&, const ShortcutEvent&)>;

// Every operation may be called from any thread; implementations carry it to
// the main thread and wait. Pressed events reach the handler on the main
// thread, released events on a thread started for that press. The service
// holds none of its locks while a handler runs.
class GlobalShortcutService {
public:
    virtual ~GlobalShortcutService() = default;
    // From now on this shortcut's events go to `handler`. Registers nothing
    // with the system.
    virtual Result<void> on_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
    // Claims the combination for this application; fails when it is held
    // already or cannot be claimed.
    virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
    // The same claim for the main thread, which must not wait on the desktop:
    // `done` gets the outcome on the main thread, at once where the platform
    // decides by itself (a key grab, the harness's table), or when the
    // desktop answers (a portal, which may first ask its user). Main thread
    // only.
    using RegisterDone = std::function<void(Result<void>)>;
    virtual void register_shortcut_then(const Shortcut& shortcut, RegisterDone done) {
        done(register_shortcut(shortcut));
    }
    // Gives up every registered shortcut and forgets the handlers.
    virtual Result<void> unregister_all() = 0;
    virtual bool is_registered(const Shortcut& shortcut) = 0;
};

}  // namespace quillfen::platform
