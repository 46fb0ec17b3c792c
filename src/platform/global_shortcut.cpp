/*
 * Turns shortcuts into text. Key names come from a table indexed by KeyCode, and modifiers are
 * joined by '+' in a fixed order. The debug, combination and already-registered texts are all
 * built from these two pieces.
 */
#include "platform/global_shortcut.hpp"

namespace quillfen::platform {

const char* key_code_name(KeyCode key) {
    // Entries must follow the enum's order. The static_assert checks only their count.
    static const char* const names[] = {
        "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
        "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
        "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
        "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
        "Space", "Enter", "Escape", "Tab", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
        "CapsLock", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == std::size_t(KeyCode::ArrowRight) + 1);
    return names[std::size_t(key)];
}

namespace {
// The names come in this order whatever the bits are: MOD_CONTROL|MOD_SHIFT (6) gives
// "Control+Shift", and 0 gives an empty string. Bits above MOD_SUPER add nothing.
std::string modifier_text(std::uint8_t modifiers) {
    std::string out;
    auto add = [&](std::uint8_t bit, const char* name) {
        if (!(modifiers & bit)) return;
        if (!out.empty()) out += "+";
        out += name;
    };
    add(MOD_ALT, "Alt");
    add(MOD_CONTROL, "Control");
    add(MOD_SHIFT, "Shift");
    add(MOD_SUPER, "Super");
    return out;
}
}  // namespace

std::string shortcut_debug(const Shortcut& s) {
    std::string mods = modifier_text(s.modifiers);
    // For example, modifiers 0 with F1 (index 36) gives "Shortcut { modifiers: none, key: F1, id:
    // 36 }".
    return "Shortcut { modifiers: " + (mods.empty() ? std::string("none") : mods) + ", key: " + key_code_name(s.key) +
           ", id: " + std::to_string(s.id()) + " }";
}

std::string shortcut_event_debug(const ShortcutEvent& e) {
    return "ShortcutEvent { id: " + std::to_string(e.id) +
           ", state: " + (e.state == ShortcutState::Pressed ? "Pressed" : "Released") + " }";
}

std::string shortcut_combination_text(const Shortcut& s) {
    std::string mods = modifier_text(s.modifiers);
    // With no modifiers there is no leading '+': "Space". With MOD_ALT the text is "Alt+KeyA".
    return mods.empty() ? std::string(key_code_name(s.key)) : mods + "+" + key_code_name(s.key);
}

std::string shortcut_taken_text(const Shortcut& s) {
    return "the key combination " + shortcut_combination_text(s) + " is already registered";
}

}  // namespace quillfen::platform
