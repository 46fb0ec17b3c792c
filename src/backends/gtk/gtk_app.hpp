// The gtk platform: our web-view layer over GTK 3, WebKitGTK 4.1 and X11.
#pragma once

#include <memory>
#include <string>

#include "bridge/app_builder.hpp"

namespace quillfen::gtk {

struct GtkOptions {
    // Lets WebKit's WebDriver drive the main view (off unless asked for).
    bool automation = false;
    // The project's repository page from the installation, told to the page
    // at document start as `window.__installation.repository`; empty: none.
    std::string repository_page;
};

std::unique_ptr<AppBuilder> make_gtk_app_builder(GtkOptions options);

}  // namespace quillfen::gtk
