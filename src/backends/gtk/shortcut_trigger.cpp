/*
 * Names a shortcut for the desktop: key_sym_name maps a key code to its X11 keysym name, and
 * portal_trigger puts the modifiers that are set in front of it in a fixed order, each followed by
 * "+". The portal text is built from the keysym name, so the two functions always agree on the
 * key.
 */
#include "gtk/shortcut_trigger.hpp"

#include <cstddef>

namespace quillfen::gtk {
using platform::KeyCode;
using platform::MOD_ALT;
using platform::MOD_CONTROL;
using platform::MOD_SHIFT;
using platform::MOD_SUPER;
using platform::Shortcut;

const char* key_sym_name(KeyCode key) {
    static const char* const digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    static const char* const letters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
                                          "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};
    static const char* const functions[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
    const auto k = std::size_t(key);
    // The three range tests rely on the key codes running digits, then letters, then F1 to F12,
    // each an unbroken range in that order; Digit0 maps to index 0, so KeyC gives letters[2], "c".
    if (key <= KeyCode::Digit9) return digits[k - std::size_t(KeyCode::Digit0)];
    if (key <= KeyCode::KeyZ) return letters[k - std::size_t(KeyCode::KeyA)];
    if (key <= KeyCode::F12) return functions[k - std::size_t(KeyCode::F1)];
    switch (key) {
        case KeyCode::Space: return "space";
        case KeyCode::Enter: return "Return";
        case KeyCode::Escape: return "Escape";
        case KeyCode::Tab: return "Tab";
        case KeyCode::Backspace: return "BackSpace";
        case KeyCode::Delete: return "Delete";
        case KeyCode::Insert: return "Insert";
        case KeyCode::Home: return "Home";
        case KeyCode::End: return "End";
        case KeyCode::PageUp: return "Page_Up";
        case KeyCode::PageDown: return "Page_Down";
        case KeyCode::CapsLock: return "Caps_Lock";
        case KeyCode::ArrowUp: return "Up";
        case KeyCode::ArrowDown: return "Down";
        case KeyCode::ArrowLeft: return "Left";
        case KeyCode::ArrowRight: return "Right";
        // A key not named above yields an empty string.
        default: return "";
    }
}

std::string portal_trigger(const Shortcut& shortcut) {
    std::string out;
    auto add = [&](std::uint8_t bit, const char* name) {
        if (shortcut.modifiers & bit) out += std::string(name) + "+";
    };
    // The order is fixed whatever the bits: CTRL and SHIFT with key K give "CTRL+SHIFT+k".
    add(MOD_CONTROL, "CTRL");
    add(MOD_ALT, "ALT");
    add(MOD_SHIFT, "SHIFT");
    add(MOD_SUPER, "LOGO");
    return out + key_sym_name(shortcut.key);
}

}  // namespace quillfen::gtk
