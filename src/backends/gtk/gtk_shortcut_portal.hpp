// Global shortcuts in a Wayland session, through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts on the session bus): there an X11
// key grab on XWayland sees keys only while one of XWayland's windows has the
// focus, and the compositor alone can watch the keyboard for us.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace quillfen::gtk {

// Why the desktop would not take a shortcut.
enum class ShortcutRefusal {
    no_x11_display,  // the key grab has no X server to grab on
    no_portal,       // a Wayland session that offers no GlobalShortcuts portal
    no_session,      // the portal would not open a session
    not_bound,       // the portal failed to bind it, or left it out of what it bound
    declined,        // the user declined it in the desktop's dialog
    no_answer,       // the portal never answered
};
// The text a registration fails with (Settings shows it).
std::string shortcut_refusal_text(ShortcutRefusal why);

// A client of the portal on a thread of its own, which owns the client's D-Bus
// connection and GLib main context: the portal answers a request with a
// signal, perhaps only after the user has answered a dialog, and waiting for
// it must not hold up whichever thread asked (the main thread included).
class ShortcutPortal {
public:
    // Called on the portal's thread for each Activated (`active`) and
    // Deactivated of a shortcut bound here, with the shortcut's id.
    using Trigger = std::function<void(const std::string& id, bool active)>;

    // `app_id` is the application's identifier, which the portal shows the
    // user and keeps its choices under. Null when no thread can be started.
    static std::unique_ptr<ShortcutPortal> start(std::string app_id, Trigger on_trigger);
    ~ShortcutPortal();
    ShortcutPortal(const ShortcutPortal&) = delete;
    ShortcutPortal& operator=(const ShortcutPortal&) = delete;

    // Binds one shortcut, in a session of its own (a session binds once),
    // with `trigger` as the preferred keys, after every call asked before it;
    // `done` gets the outcome on the portal's thread once the portal has
    // answered (or given up). Returns at once: any thread.
    using Bound = std::function<void(Result<void>)>;
    void bind_then(std::string id, std::string description, std::string trigger, Bound done);
    // The same, waiting for the answer. Any thread but the portal's and the
    // main one, which never waits on the desktop.
    Result<void> bind(const std::string& id, const std::string& description, const std::string& trigger);
    // Closes every session opened here, which gives up their shortcuts.
    void unbind_all();

    struct Client;

private:
    explicit ShortcutPortal(std::unique_ptr<Client> client);
    std::unique_ptr<Client> client_;
};

}  // namespace quillfen::gtk
