// The menu of a StatusNotifierItem (gtk_sni_tray.cpp) as
// com.canonical.dbusmenu serves it: its entries, the revision a panel
// compares, and the answers to the menu's calls. A flat menu: the root (id
// 0) and its entries (entry i, from 0, is id i + 1).
//
// Threads: the main thread only, as the item itself.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.hpp"

namespace quillfen::gtk::sni {

inline constexpr const char* k_menu_interface = "com.canonical.dbusmenu";

// A D-Bus string must be UTF-8; a label or tooltip the page gave us is
// repaired rather than refused.
GVariant* text(const std::string& s);

// Answers a call whose arguments are not what the method takes.
void invalid_args(GDBusMethodInvocation* invocation, const char* why);

class SniMenu {
public:
    // Takes the menu's new entries; answers the revision to announce.
    guint32 set(const std::vector<platform::MenuEntry>& entries) {
        entries_ = entries;
        return ++revision_;
    }

    // Answers the menu interface's call of `method` with `parameters`; the
    // entries a panel chose (clicked, and enabled) are added to `chosen`, to
    // be acted on once the call is answered. False: no such method, and the
    // call is not answered.
    bool call(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation,
              std::vector<std::string>& chosen) const;

    // A property of the menu interface; null: none of that name.
    static GVariant* property(std::string_view name);

    // The menu interface, to serve the menu by; null only if its
    // description did not parse.
    static GDBusInterfaceInfo* interface_info();

private:
    using Names = std::vector<std::string>;

    bool known_id(gint32 id) const { return id >= 0 && std::size_t(id) <= entries_.size(); }
    GVariant* properties(gint32 id, const Names& wanted) const;
    GVariant* layout(gint32 id, gint32 depth, const Names& wanted) const;
    bool menu_event(gint32 id, std::string_view event, std::vector<std::string>& chosen) const;

    std::vector<platform::MenuEntry> entries_;
    guint32 revision_ = 1;
};

}  // namespace quillfen::gtk::sni
