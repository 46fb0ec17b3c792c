// A tray icon as a StatusNotifierItem on the session bus, with its menu over
// com.canonical.dbusmenu: the kind of icon KDE Plasma, GNOME's AppIndicator
// extension and most current panels show. GLib's GDBus only: an indicator
// library would open the menu on a left click and never tell us of the click.
//
// Threads: made, changed and destroyed on the main thread; the bus's calls and
// answers arrive there too (the main loop's context), and so do the hooks.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.hpp"

namespace quillfen::gtk {

class StatusNotifierItem {
public:
    struct Hooks {
        // A panel's click as the icon's own event (Activate: a left press).
        std::function<void(const platform::TrayIconEvent&)> event;
        // A panel asks the item to show its own menu.
        std::function<void()> context_menu;
        // A chosen entry of the menu, by the entry's id.
        std::function<void(const std::string&)> menu_chosen;
        // `showing()` has changed.
        std::function<void()> showing_changed;
    };
    // Whether a panel shows the item: not known yet (no answer from the bus
    // or the watcher so far), shown, or not (no watcher, or a watcher that
    // says no panel hosts items).
    enum class Showing { Unknown, Shown, NotShown };

    virtual ~StatusNotifierItem() = default;
    virtual Showing showing() const = 0;
    virtual void set_tooltip(const std::string& tooltip) = 0;
    virtual void set_title(const std::string& title) = 0;
    // The icon's pictures (its sizes; none: no picture) and its name in the
    // icon theme, which a panel draws instead where it finds it ("": none).
    virtual void set_icon(const std::vector<GdkPixbuf*>& pictures, const std::string& theme_name) = 0;
    void set_image(GdkPixbuf* pixbuf) {
        set_icon(pixbuf ? std::vector<GdkPixbuf*>{pixbuf} : std::vector<GdkPixbuf*>{}, "");
    }
    virtual void set_menu(const platform::Menu& menu) = 0;
    virtual void set_visible(bool visible) = 0;
};

// An item that registers with the panel's watcher whenever one is on the
// session bus, under the application id `app_id`. Null when there is no
// session bus to put it on.
std::unique_ptr<StatusNotifierItem> make_status_notifier_item(const std::string& app_id,
                                                              StatusNotifierItem::Hooks hooks);

}  // namespace quillfen::gtk
