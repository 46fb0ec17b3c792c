// Global shortcuts. On X11: a passive grab of the key on the root window for
// every combination of the NumLock and CapsLock modifiers, so the shortcut
// works whatever state those locks are in; a combination another client has
// grabbed answers BadAccess, which we catch and report. In a Wayland session
// a grab on XWayland would see keys only while one of XWayland's windows has
// the focus, so there the desktop portal binds the shortcut, and where the
// session offers none the registration fails with the reason.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <mutex>
#include <thread>

#include "platform/guarded.hpp"
#include "gtk/gtk_desktop_services.hpp"
#include "gtk/gtk_main_thread.hpp"
#include "gtk/gtk_shortcut_portal.hpp"
#include "gtk/shortcut_trigger.hpp"
#include "gtk/startup_environment.hpp"

namespace quillfen::gtk {
using platform::GlobalShortcutService;
using platform::MOD_ALT;
using platform::MOD_CONTROL;
using platform::MOD_SHIFT;
using platform::MOD_SUPER;
using platform::Shortcut;
using platform::ShortcutEvent;
using platform::ShortcutHandler;
using platform::ShortcutState;
using platform::guarded;
using platform::key_code_name;
using platform::shortcut_combination_text;
using platform::shortcut_taken_text;

namespace {

unsigned int x_modifiers(std::uint8_t modifiers) {
    unsigned int mask = 0;
    if (modifiers & MOD_ALT) mask |= Mod1Mask;
    if (modifiers & MOD_CONTROL) mask |= ControlMask;
    if (modifiers & MOD_SHIFT) mask |= ShiftMask;
    if (modifiers & MOD_SUPER) mask |= Mod4Mask;
    return mask;
}

constexpr unsigned int k_relevant_mask = Mod1Mask | ControlMask | ShiftMask | Mod4Mask;
// NumLock is Mod2 on every keyboard map we know; CapsLock is Lock.
constexpr unsigned int k_lock_variants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// What the desktop lists the shortcut as.
constexpr const char* k_portal_description = "显示或隐藏主窗口";

// The portal's id of a combination. One id per combination: a desktop keeps
// the keys the user gave an id, so a new combination under an old id would
// never reach it.
std::string portal_shortcut_id(const Shortcut& shortcut) {
    return "toggle-window-" + shortcut_combination_text(shortcut);
}

// The X11 display GDK runs on; null on any other.
Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display) : nullptr;
}

class GtkShortcutService : public GlobalShortcutService, public std::enable_shared_from_this<GtkShortcutService> {
public:
    GtkShortcutService(AppHandleSource app, std::string app_id)
        : app_(std::move(app)), app_id_(std::move(app_id)), through_portal_(wayland_session()) {}

    Result<void> on_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
        std::lock_guard guard(lock_);
        entry_for(shortcut).handler = std::move(handler);
        return {};
    }

    Result<void> register_shortcut(const Shortcut& shortcut) override {
        if (through_portal_) return bind_with_portal(shortcut);
        return gtk_main::wait([&]() -> Result<void> {
            Display* dpy = x_display();
            if (!dpy) return fail(shortcut_refusal_text(ShortcutRefusal::no_x11_display));
            install_filter(dpy);
            {
                std::lock_guard guard(lock_);
                if (entry_for(shortcut).registered) return fail(shortcut_taken_text(shortcut));
            }
            GdkDisplay* display = gdk_display_get_default();
            const ::KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(key_sym_name(shortcut.key)));
            if (code == 0) {
                return fail(std::string("the key ") + key_code_name(shortcut.key) + " is not on this keyboard");
            }
            const ::Window root = DefaultRootWindow(dpy);
            const unsigned int mods = x_modifiers(shortcut.modifiers);
            std::size_t grabbed = 0;
            for (unsigned int variant : k_lock_variants) {
                gdk_x11_display_error_trap_push(display);
                XGrabKey(dpy, code, mods | variant, root, False, GrabModeAsync, GrabModeAsync);
                XSync(dpy, False);
                if (gdk_x11_display_error_trap_pop(display) != 0) break;
                ++grabbed;
            }
            if (grabbed != std::size(k_lock_variants)) {
                for (std::size_t i = 0; i < grabbed; ++i) XUngrabKey(dpy, code, mods | k_lock_variants[i], root);
                XSync(dpy, False);
                return fail(shortcut_taken_text(shortcut));
            }
            std::lock_guard guard(lock_);
            Entry& e = entry_for(shortcut);
            e.registered = true;
            e.keycode = code;
            return {};
        });
    }

    void register_shortcut_then(const Shortcut& shortcut, RegisterDone done) override {
        if (!through_portal_) {
            done(register_shortcut(shortcut));
            return;
        }
        ShortcutPortal* portal = nullptr;
        if (auto refused = claim_for_portal(shortcut, portal); !refused) {
            done(std::move(refused));
            return;
        }
        // The portal's thread answers; the outcome is the main thread's.
        std::weak_ptr<GtkShortcutService> weak = weak_from_this();
        portal->bind_then(portal_shortcut_id(shortcut), k_portal_description, portal_trigger(shortcut),
                          [weak, shortcut, done = std::move(done)](Result<void> bound) mutable {
                              gtk_main::post([weak, shortcut, done = std::move(done), bound = std::move(bound)] {
                                  if (auto self = weak.lock(); self && bound) self->mark_registered(shortcut);
                                  done(bound);
                              });
                          });
    }

    Result<void> unregister_all() override {
        if (through_portal_) {
            ShortcutPortal* portal = nullptr;
            {
                std::lock_guard guard(lock_);
                entries_.clear();
                portal = portal_.get();
            }
            if (portal) portal->unbind_all();
            return {};
        }
        return gtk_main::wait([&]() -> Result<void> {
            std::vector<Entry> old;
            {
                std::lock_guard guard(lock_);
                old.swap(entries_);
            }
            // Nothing was grabbed without an X server.
            Display* dpy = x_display();
            if (!dpy) return {};
            GdkDisplay* display = gdk_display_get_default();
            const ::Window root = DefaultRootWindow(dpy);
            gdk_x11_display_error_trap_push(display);
            for (const auto& e : old) {
                if (!e.registered) continue;
                for (unsigned int variant : k_lock_variants) {
                    XUngrabKey(dpy, e.keycode, x_modifiers(e.shortcut.modifiers) | variant, root);
                }
            }
            XSync(dpy, False);
            if (int code = gdk_x11_display_error_trap_pop(display); code != 0) {
                return fail("ungrabbing the keys failed with X error " + std::to_string(code));
            }
            return {};
        });
    }

    bool is_registered(const Shortcut& shortcut) override {
        std::lock_guard guard(lock_);
        for (const auto& e : entries_) {
            if (e.shortcut == shortcut && e.registered) return true;
        }
        return false;
    }

private:
    struct Entry {
        Shortcut shortcut;
        ShortcutHandler handler;
        bool registered = false;
        bool down = false;
        unsigned int keycode = 0;
    };

    Entry& entry_for(const Shortcut& shortcut) {
        for (auto& e : entries_) {
            if (e.shortcut == shortcut) return e;
        }
        entries_.push_back(Entry{shortcut, nullptr, false, false, 0});
        return entries_.back();
    }

    // The portal's client comes up with the first shortcut. Fails when the
    // combination is ours already or no portal client can be started.
    Result<void> claim_for_portal(const Shortcut& shortcut, ShortcutPortal*& portal) {
        std::lock_guard guard(lock_);
        if (entry_for(shortcut).registered) return fail(shortcut_taken_text(shortcut));
        if (!portal_) {
            std::weak_ptr<GtkShortcutService> weak = weak_from_this();
            portal_ = ShortcutPortal::start(app_id_, [weak](const std::string& id, bool active) {
                gtk_main::post([weak, id, active] {
                    if (auto self = weak.lock()) {
                        self->deliver([&](const Entry& e) { return portal_shortcut_id(e.shortcut) == id; }, active);
                    }
                });
            });
        }
        portal = portal_.get();
        if (!portal) return fail(shortcut_refusal_text(ShortcutRefusal::no_portal));
        return {};
    }

    void mark_registered(const Shortcut& shortcut) {
        std::lock_guard guard(lock_);
        entry_for(shortcut).registered = true;
    }

    // Any thread but the main one: waits for the portal's answer.
    Result<void> bind_with_portal(const Shortcut& shortcut) {
        ShortcutPortal* portal = nullptr;
        if (auto claimed = claim_for_portal(shortcut, portal); !claimed) return claimed;
        if (auto r = portal->bind(portal_shortcut_id(shortcut), k_portal_description, portal_trigger(shortcut)); !r) {
            return r;
        }
        mark_registered(shortcut);
        return {};
    }

    void install_filter(Display* dpy) {
        if (filter_installed_) return;
        filter_installed_ = true;
        // Without it a held key reaches us as release-press pairs, which
        // would look like many short presses.
        XkbSetDetectableAutoRepeat(dpy, True, nullptr);
        gdk_window_add_filter(gdk_get_default_root_window(), &GtkShortcutService::filter, this);
    }

    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* xev = static_cast<XEvent*>(native);
        if (xev->type != KeyPress && xev->type != KeyRelease) return GDK_FILTER_CONTINUE;
        const XKeyEvent& key = xev->xkey;
        const bool press = xev->type == KeyPress;
        // The release is matched by key code alone: the modifiers may be let
        // go before the key.
        const bool ours = static_cast<GtkShortcutService*>(data)->deliver(
            [&](const Entry& e) {
                return e.keycode == key.keycode &&
                       (!press || (key.state & k_relevant_mask) == x_modifiers(e.shortcut.modifiers));
            },
            press);
        return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    }

    // Main thread: a press or release of the registered shortcut `matches`
    // picks. One pressed event per press (held keys repeat presses, and a
    // portal may activate twice), a release only after a press.
    template <typename Match>
    bool deliver(Match matches, bool press) {
        Shortcut shortcut;
        ShortcutHandler handler;
        {
            std::lock_guard guard(lock_);
            Entry* hit = nullptr;
            for (auto& e : entries_) {
                if (!e.registered || !matches(e)) continue;
                if (!press && !e.down) continue;
                hit = &e;
                break;
            }
            if (!hit) return false;
            if (press) {
                if (hit->down) return true;
                hit->down = true;
            } else {
                hit->down = false;
            }
            shortcut = hit->shortcut;
            handler = hit->handler;
        }
        auto app = app_();
        if (!handler || !app) return true;
        const ShortcutEvent event{shortcut.id(), press ? ShortcutState::Pressed : ShortcutState::Released};
        if (press) {
            guarded("shortcut handler", [&] { handler(*app, shortcut, event); });
        } else {
            try {
                std::thread([app, handler, shortcut, event] {
                    guarded("shortcut handler", [&] { handler(*app, shortcut, event); });
                }).detach();
            } catch (const std::system_error&) {
                // No thread for the release: it is dropped, as a key lost by
                // the system would be.
            }
        }
        return true;
    }

    AppHandleSource app_;
    const std::string app_id_;
    // Decided once: the session does not change under a running program.
    const bool through_portal_;
    std::mutex lock_;
    std::vector<Entry> entries_;
    std::unique_ptr<ShortcutPortal> portal_;  // under lock_
    bool filter_installed_ = false;  // main thread only
};

}  // namespace

std::shared_ptr<GlobalShortcutService> make_gtk_shortcut_service(AppHandleSource app, std::string app_id) {
    return std::make_shared<GtkShortcutService>(std::move(app), std::move(app_id));
}

}  // namespace quillfen::gtk
