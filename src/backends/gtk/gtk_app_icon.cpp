/*
 * Loads the application's icon at seven sizes from a GLib resource compiled into the program,
 * once, into a cache kept for the program's life, and gives a window its icon. The cache is built
 * on the first call of app_icon_pictures. set_app_icon prefers the icon theme's entry and falls
 * back to the cached pictures.
 */
#include "gtk/gtk_app_icon.hpp"

#include <array>
#include <string>

#include "gtk/gtk_handles.hpp"

// Made by glib-compile-resources from icons/ (cmake/desktop.cmake).
extern "C" GResource* quillfen_app_icons_get_resource(void);

namespace quillfen::gtk {
namespace {

constexpr std::array k_sizes = {16, 24, 32, 48, 64, 128, 256};

std::vector<GdkPixbuf*> load_pictures() {
    std::vector<GdkPixbuf*> pictures;
    GResource* resource = quillfen_app_icons_get_resource();
    for (int size : k_sizes) {
        const std::string path = "/com/quillfen/toolbox/icons/" + std::to_string(size) + ".png";
        const GObjectHandle<GInputStream> stream(
            g_resource_open_stream(resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
        // A size missing from the resource is skipped, as is one that fails to decode below, so
        // the list can be shorter than seven or empty.
        if (!stream) continue;
        // Kept for the program's life: the window and the tray item take
        // their own references.
        if (GdkPixbuf* picture = gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr)) {
            pictures.push_back(picture);
        }
    }
    return pictures;
}

}  // namespace

const std::vector<GdkPixbuf*>& app_icon_pictures() {
    // A function-local static: load_pictures runs only on the first call, and every later call
    // returns the same pixbufs.
    static const std::vector<GdkPixbuf*> pictures = load_pictures();
    return pictures;
}

bool icon_theme_has(const std::string& name) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    return theme && gtk_icon_theme_has_icon(theme, name.c_str());
}

void set_app_icon(GtkWindow* window, const std::string& name) {
    if (icon_theme_has(name)) {
        gtk_window_set_icon_name(window, name.c_str());
        return;
    }
    GList* list = nullptr;
    for (GdkPixbuf* picture : app_icon_pictures()) list = g_list_append(list, picture);
    gtk_window_set_icon_list(window, list);
    // This frees only the list's nodes; the pixbufs stay in the cache, and the window takes its
    // own references.
    g_list_free(list);
}

}  // namespace quillfen::gtk
