#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "gtk/shortcut_trigger.hpp"
#include "shell/shortcut.hpp"

namespace quillfen {
namespace {

using platform::KeyCode;

// What the desktop portal is asked to bind for a shortcut setting.
TEST(PortalTrigger, FromTheSettingsText) {
    const std::pair<const char*, const char*> cases[] = {
        {"Alt+Space", "ALT+space"},
        {"Ctrl+Shift+K", "CTRL+SHIFT+k"},
        {"Shift+Ctrl+Alt+Win+F12", "CTRL+ALT+SHIFT+LOGO+F12"},
        {"Ctrl+0", "CTRL+0"},
        {"Alt+Enter", "ALT+Return"},
        {"Ctrl+PageUp", "CTRL+Page_Up"},
        {"Ctrl+PageDown", "CTRL+Page_Down"},
        {"Ctrl+Backspace", "CTRL+BackSpace"},
        {"Ctrl+CapsLock", "CTRL+Caps_Lock"},
        {"Shift+Left", "SHIFT+Left"},
        {"Esc", "Escape"},
    };
    for (const auto& [text, trigger] : cases) {
        auto parsed = parse_shortcut(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(gtk::portal_trigger(*parsed), trigger) << text;
    }
}

// Every key has a name, made only of the characters keysym names use.
TEST(PortalTrigger, EveryKeyHasAKeysymName) {
    for (int k = 0; k <= int(KeyCode::ArrowRight); ++k) {
        const std::string name = gtk::key_sym_name(KeyCode(k));
        EXPECT_FALSE(name.empty()) << platform::key_code_name(KeyCode(k));
        for (char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_') << name;
    }
}

}  // namespace
}  // namespace quillfen
