// The gtk platform's tray and global-shortcut services (StatusNotifierItems
// where a panel shows them, else the X11 system tray; passive key grabs on
// the root window, or the desktop portal's global shortcuts in a Wayland
// session). Created by the gtk application and handed out through
// AppHandle::tray() and AppHandle::global_shortcut().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace quillfen::gtk {

// How handlers get at the application without keeping it alive.
using AppHandleSource = std::function<std::shared_ptr<platform::AppHandle>()>;

// `app_id`: the application's identifier, which the desktop portal knows the
// program by.
std::shared_ptr<platform::GlobalShortcutService> make_gtk_shortcut_service(AppHandleSource app, std::string app_id);

class GtkTrayService : public platform::TrayService {
public:
    // Straight RGBA rows, not owned.
    struct Image {
        const unsigned char* rgba = nullptr;
        unsigned width = 0, height = 0;
    };
    // The declared icon: built by the framework before the setup step. Its
    // image is the application's icon (the context's picture of it).
    struct Declaration {
        std::string id;
        // The application's identifier, which panels know our items by.
        std::string app_id;
        std::string tooltip;
        Image image;
        bool show_menu_on_left_click = true;
    };
    virtual Result<void> declare(const Declaration& declaration) = 0;
};

std::shared_ptr<GtkTrayService> make_gtk_tray_service(AppHandleSource app);

}  // namespace quillfen::gtk
