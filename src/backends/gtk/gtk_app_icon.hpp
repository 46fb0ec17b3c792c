// The application's icon as the desktop asks for it: at every size of the
// hicolor theme (16 to 256 px, compiled into the program as a GLib resource
// from icons/), so a title bar, a task switcher or a HiDPI panel draws the
// size it needs instead of a 32 px picture scaled up; and by its name in the
// icon theme where the program is installed, so the user's theme applies.
//
// Main thread (GTK's icon theme and the pictures' cache live there).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace quillfen::gtk {

// The pictures, smallest first; they live as long as the program.
const std::vector<GdkPixbuf*>& app_icon_pictures();

// Whether the desktop's icon theme holds an icon named `name` (the
// application's identifier, once its icons are installed).
bool icon_theme_has(const std::string& name);

// The window's icon: the theme's icon `name` where the theme has it, else
// the pictures.
void set_app_icon(GtkWindow* window, const std::string& name);

}  // namespace quillfen::gtk
