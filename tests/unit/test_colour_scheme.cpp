// Which colour scheme the program tells its page, from what GTK reads of the
// desktop: the environment's GTK_THEME, the theme name and the dark preference.
#include <gtest/gtest.h>

#include "gtk/gtk_page_scripts.hpp"

namespace quillfen::gtk {
namespace {

TEST(ColourScheme, DarkAsGtkDrawsIt) {
    struct Case {
        const char* gtk_theme;
        const char* theme_name;
        bool prefer_dark;
        bool dark;
    };
    const Case cases[] = {
        {nullptr, "Adwaita", false, false},
        {nullptr, nullptr, false, false},
        {nullptr, "Adwaita", true, true},
        {nullptr, "Adwaita-dark", false, true},
        {nullptr, "Arc-Dark", false, true},
        {nullptr, "Darkness", false, false},
        {nullptr, "Mydark", false, false},
        {"", "Adwaita-dark", false, true},  // an empty GTK_THEME names no theme
        {"Adwaita:dark", "Adwaita", false, true},
        {"Adwaita:DARK", nullptr, false, true},
        {"Adwaita-dark", nullptr, false, true},
        // A theme named in the environment stands over the settings, as in GTK.
        {"Adwaita", "Adwaita-dark", true, false},
        {"Adwaita:light", nullptr, true, false},
        {"Adwaita-dark:light", nullptr, false, false},
        {"Adwaita:", nullptr, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop_prefers_dark(c.gtk_theme, c.theme_name, c.prefer_dark), c.dark)
            << (c.gtk_theme ? c.gtk_theme : "(no GTK_THEME)") << " / " << (c.theme_name ? c.theme_name : "(no name)")
            << " / prefer " << c.prefer_dark;
    }
}

TEST(ColourScheme, ScriptNamesTheScheme) {
    EXPECT_NE(colour_scheme_script(true).find("'data-color-scheme', 'dark'"), std::string::npos);
    EXPECT_NE(colour_scheme_script(false).find("'data-color-scheme', 'light'"), std::string::npos);
}

}  // namespace
}  // namespace quillfen::gtk
