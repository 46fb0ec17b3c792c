// How a shortcut is named to the desktop: by the names of X11's keysyms
// (the key grab looks them up) and in the trigger text of the desktop
// portal's global shortcuts, which takes the same names (xkbcommon's keysym
// names are X11's). Needs no GTK, so the unit tests reach it.
#pragma once

#include <string>

#include "platform/global_shortcut.hpp"

namespace quillfen::gtk {

// The keysym's name of the key: "space", "Return", "Page_Up", "k", "7", "F5".
const char* key_sym_name(platform::KeyCode key);

// The trigger text of the freedesktop shortcuts syntax: the modifiers CTRL,
// ALT, SHIFT and LOGO, then the key's keysym name, joined by "+"
// ("ALT+space", "CTRL+SHIFT+k").
std::string portal_trigger(const platform::Shortcut& shortcut);

}  // namespace quillfen::gtk
