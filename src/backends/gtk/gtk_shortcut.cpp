// Global shortcuts on X11: a passive grab of the key on the root window for
// every combination of the NumLock and CapsLock modifiers, so the shortcut
// works whatever state those locks are in. A combination another client has
// grabbed answers BadAccess, which we catch and report.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <mutex>
#include <thread>

#include "platform/guarded.hpp"
#include "gtk/gtk_desktop_services.hpp"
#include "gtk/gtk_main_thread.hpp"

namespace quillfen::platform {
namespace {

KeySym key_sym(KeyCode key) {
    const int k = int(key);
    if (key <= KeyCode::Digit9) return XK_0 + (k - int(KeyCode::Digit0));
    if (key <= KeyCode::KeyZ) return XK_a + (k - int(KeyCode::KeyA));
    if (key <= KeyCode::F12) return XK_F1 + (k - int(KeyCode::F1));
    switch (key) {
        case KeyCode::Space: return XK_space;
        case KeyCode::Enter: return XK_Return;
        case KeyCode::Escape: return XK_Escape;
        case KeyCode::Tab: return XK_Tab;
        case KeyCode::Backspace: return XK_BackSpace;
        case KeyCode::Delete: return XK_Delete;
        case KeyCode::Insert: return XK_Insert;
        case KeyCode::Home: return XK_Home;
        case KeyCode::End: return XK_End;
        case KeyCode::PageUp: return XK_Prior;
        case KeyCode::PageDown: return XK_Next;
        case KeyCode::CapsLock: return XK_Caps_Lock;
        case KeyCode::ArrowUp: return XK_Up;
        case KeyCode::ArrowDown: return XK_Down;
        case KeyCode::ArrowLeft: return XK_Left;
        case KeyCode::ArrowRight: return XK_Right;
        default: return NoSymbol;
    }
}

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

class GtkShortcutService : public GlobalShortcutService {
public:
    explicit GtkShortcutService(AppHandleSource app) : app_(std::move(app)) {}

    Result<void> on_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
        std::lock_guard guard(lock_);
        entry_for(shortcut).handler = std::move(handler);
        return {};
    }

    Result<void> register_shortcut(const Shortcut& shortcut) override {
        return gtk_main::wait([&]() -> Result<void> {
            install_filter();
            {
                std::lock_guard guard(lock_);
                if (entry_for(shortcut).registered) return fail(shortcut_taken_text(shortcut));
            }
            Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
            GdkDisplay* display = gdk_display_get_default();
            const ::KeyCode code = XKeysymToKeycode(dpy, key_sym(shortcut.key));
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

    Result<void> unregister_all() override {
        return gtk_main::wait([&]() -> Result<void> {
            Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
            GdkDisplay* display = gdk_display_get_default();
            const ::Window root = DefaultRootWindow(dpy);
            std::vector<Entry> old;
            {
                std::lock_guard guard(lock_);
                old.swap(entries_);
            }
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

    void install_filter() {
        if (filter_installed_) return;
        filter_installed_ = true;
        Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        // Without it a held key reaches us as release-press pairs, which
        // would look like many short presses.
        XkbSetDetectableAutoRepeat(dpy, True, nullptr);
        gdk_window_add_filter(gdk_get_default_root_window(), &GtkShortcutService::filter, this);
    }

    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* xev = static_cast<XEvent*>(native);
        if (xev->type != KeyPress && xev->type != KeyRelease) return GDK_FILTER_CONTINUE;
        return static_cast<GtkShortcutService*>(data)->key_event(xev->xkey, xev->type == KeyPress)
                   ? GDK_FILTER_REMOVE
                   : GDK_FILTER_CONTINUE;
    }

    // Main thread. One pressed event per press (held keys repeat presses),
    // and the release matched by key code alone: the modifiers may be let go
    // before the key.
    bool key_event(const XKeyEvent& key, bool press) {
        Shortcut shortcut;
        ShortcutHandler handler;
        {
            std::lock_guard guard(lock_);
            Entry* hit = nullptr;
            for (auto& e : entries_) {
                if (!e.registered || e.keycode != key.keycode) continue;
                if (press && (key.state & k_relevant_mask) != x_modifiers(e.shortcut.modifiers)) continue;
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
    std::mutex lock_;
    std::vector<Entry> entries_;
    bool filter_installed_ = false;  // main thread only
};

}  // namespace

std::shared_ptr<GlobalShortcutService> make_gtk_shortcut_service(AppHandleSource app) {
    return std::make_shared<GtkShortcutService>(std::move(app));
}

}  // namespace quillfen::platform
