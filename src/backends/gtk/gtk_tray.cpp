// Tray icons in the X11 system tray (XEmbed), through GtkStatusIcon: it is
// the one kind of icon that delivers every button's presses and releases and
// double clicks to us; an indicator delivers no clicks at all. Where a panel
// shows StatusNotifierItems (gtk_sni_tray.cpp), each icon is one of those
// instead, and its XEmbed icon steps aside: one icon, of one kind, at a time.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>

#include "platform/guarded.hpp"
#include "gtk/gtk_app_icon.hpp"
#include "gtk/gtk_desktop_services.hpp"
#include "gtk/gtk_handles.hpp"
#include "gtk/gtk_main_thread.hpp"
#include "gtk/gtk_sni_tray.hpp"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace quillfen::gtk {
using platform::Menu;
using platform::MenuEntry;
using platform::MenuEventHandler;
using platform::MouseButton;
using platform::MouseButtonState;
using platform::TrayIcon;
using platform::TrayIconEvent;
using platform::TrayIconHandler;
using platform::guarded;

namespace {

class GtkTrayServiceImpl;

class GtkTrayIcon : public TrayIcon {
public:
    GtkTrayIcon(GtkTrayServiceImpl& service, std::string id) : service_(service), id_(std::move(id)) {}
    ~GtkTrayIcon() override {
        if (menu_) gtk_widget_destroy(menu_);
    }

    const std::string& id() const override { return id_; }

    Result<void> set_menu(const Menu& menu) override {
        return gtk_main::wait([&]() -> Result<void> {
            build_menu(menu);
            return {};
        });
    }
    void on_event(TrayIconHandler handler) override {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }
    Result<void> set_tooltip(const std::string& tooltip) override {
        return gtk_main::wait([&]() -> Result<void> {
            tooltip_ = tooltip;
            if (icon_) gtk_status_icon_set_tooltip_text(icon_.get(), tooltip.c_str());
            if (sni_) sni_->set_tooltip(tooltip);
            return {};
        });
    }
    Result<void> set_visible(bool visible) override {
        return gtk_main::wait([&]() -> Result<void> {
            visible_ = visible;
            if (sni_) sni_->set_visible(visible);
            choose_kind();
            return {};
        });
    }
    Result<void> set_icon(const std::optional<std::string>& image_path) override {
        return gtk_main::wait([&]() -> Result<void> {
            if (!image_path) {
                pixbuf_.reset();
                if (icon_) gtk_status_icon_set_from_pixbuf(icon_.get(), nullptr);
                if (sni_) sni_->set_image(nullptr);
                return {};
            }
            GErrorHandle error;
            const GObjectHandle<GdkPixbuf> pixbuf(
                gdk_pixbuf_new_from_file_at_size(image_path->c_str(), 32, 32, error.out()));
            if (!pixbuf) return fail(error ? std::string(error->message) : std::string("the image cannot be read"));
            pixbuf_.reset(GDK_PIXBUF(g_object_ref(pixbuf.get())));
            if (icon_) gtk_status_icon_set_from_pixbuf(icon_.get(), pixbuf.get());
            if (sni_) sni_->set_image(pixbuf.get());
            return {};
        });
    }
    Result<void> set_title(const std::optional<std::string>& title) override {
        return gtk_main::wait([&]() -> Result<void> {
            title_ = title.value_or("");
            if (icon_) gtk_status_icon_set_title(icon_.get(), title_.c_str());
            if (sni_) sni_->set_title(title.value_or(""));
            return {};
        });
    }
    Result<void> set_show_menu_on_left_click(bool show) override {
        std::lock_guard guard(lock_);
        menu_on_left_ = show;
        return {};
    }

    // Main thread.
    Result<void> create(const std::string& app_id, const std::string& tooltip, const GtkTrayService::Image& image,
                        const Menu& menu) {
        attach_status_notifier(app_id);
        if (image.rgba && image.width && image.height) {
            // Our own copy: the pixbuf outlives nothing of the caller's.
            const GObjectHandle<GdkPixbuf> pixbuf(
                gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height)));
            const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
            guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
            for (unsigned y = 0; y < image.height; ++y) {
                std::copy_n(image.rgba + std::size_t(y) * image.width * 4, image.width * 4, pixels + std::size_t(y) * stride);
            }
            pixbuf_.reset(GDK_PIXBUF(g_object_ref(pixbuf.get())));
            // The declared image is the application's icon: a panel gets it
            // at every size, and by its theme name where it is installed.
            if (sni_) sni_->set_icon(app_icon_pictures(), icon_theme_has(app_id) ? app_id : std::string());
        }
        tooltip_ = tooltip;
        if (sni_) sni_->set_tooltip(tooltip);
        build_menu(menu);
        choose_kind();
        return {};
    }

    // Main thread: a panel shows the icon as a StatusNotifierItem now.
    bool shown_by_panel() const { return sni_ && sni_->showing() == StatusNotifierItem::Showing::Shown; }

private:
    void build_menu(const Menu& menu);
    void attach_status_notifier(const std::string& app_id);

    // The XEmbed icon shows unless a panel shows the StatusNotifierItem. It
    // waits for a definite answer either way, so an item a panel is about
    // to show never appears twice, and a passing question (a panel coming
    // or going) leaves the icon as it is.
    void choose_kind() {
        if (sni_) {
            const auto showing = sni_->showing();
            if (showing != StatusNotifierItem::Showing::Unknown)
                xembed_ = showing == StatusNotifierItem::Showing::NotShown;
        }
        const bool shows = visible_ && xembed_;
        if (shows && !icon_) make_status_icon();
        if (icon_) gtk_status_icon_set_visible(icon_.get(), shows);
    }

    // The XEmbed icon is made the first time it is to show. A GtkStatusIcon
    // docks in the X11 tray as it is made; one hidden again at once, before
    // the tray has embedded it, leaves GDK's count of its held-back updates
    // one short (a Gdk-CRITICAL from gdk_window_thaw_toplevel_updates when
    // the tray's map arrives after the hide).
    void make_status_icon() {
        icon_.reset(gtk_status_icon_new());
        if (pixbuf_) gtk_status_icon_set_from_pixbuf(icon_.get(), pixbuf_.get());
        gtk_status_icon_set_tooltip_text(icon_.get(), tooltip_.c_str());
        if (!title_.empty()) gtk_status_icon_set_title(icon_.get(), title_.c_str());
        g_signal_connect(icon_.get(), "button-press-event", G_CALLBACK(&GtkTrayIcon::on_button), this);
        g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(&GtkTrayIcon::on_button), this);
    }

    // Main thread: the icon's event to its handler.
    void deliver(const TrayIconEvent& event) {
        TrayIconHandler handler;
        {
            std::lock_guard guard(lock_);
            handler = handler_;
        }
        if (handler) guarded("tray icon handler", [&] { handler(event); });
    }

    // A panel asks for the item's own menu: it opens at the pointer.
    void open_menu_at_pointer() {
        if (menu_) gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, nullptr, nullptr, 0, gtk_get_current_event_time());
    }

    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        static_cast<GtkTrayIcon*>(data)->button(event);
        return TRUE;
    }

    void button(GdkEventButton* event) {
        TrayIconEvent out;
        switch (event->button) {
            case 1: out.button = MouseButton::Left; break;
            case 2: out.button = MouseButton::Middle; break;
            case 3: out.button = MouseButton::Right; break;
            default: return;
        }
        switch (event->type) {
            case GDK_BUTTON_PRESS: out.kind = TrayIconEvent::Kind::Click; out.state = MouseButtonState::Pressed; break;
            case GDK_BUTTON_RELEASE: out.kind = TrayIconEvent::Kind::Click; out.state = MouseButtonState::Released; break;
            case GDK_2BUTTON_PRESS: out.kind = TrayIconEvent::Kind::DoubleClick; break;
            default: return;
        }
        deliver(out);
        bool menu_on_left;
        {
            std::lock_guard guard(lock_);
            menu_on_left = menu_on_left_;
        }
        const bool opens = out.kind == TrayIconEvent::Kind::Click && out.state == MouseButtonState::Pressed &&
                           (out.button == MouseButton::Right || (out.button == MouseButton::Left && menu_on_left));
        if (opens && menu_) {
            gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon_.get(), event->button,
                           event->time);
        }
    }

    GtkTrayServiceImpl& service_;
    std::string id_;
    // The XEmbed icon, once it has been shown (main thread); what it shows is
    // kept beside it for when it is made.
    GObjectHandle<GtkStatusIcon> icon_;
    GObjectHandle<GdkPixbuf> pixbuf_;
    std::string tooltip_;
    std::string title_;
    GtkWidget* menu_ = nullptr;
    std::mutex lock_;
    TrayIconHandler handler_;
    bool menu_on_left_ = true;
    bool visible_ = true;
    bool xembed_ = true;
    // Last, so it goes first: no hook of its runs into a half-destroyed icon.
    std::unique_ptr<StatusNotifierItem> sni_;
};

class GtkTrayServiceImpl : public GtkTrayService {
public:
    explicit GtkTrayServiceImpl(AppHandleSource app) : app_(std::move(app)) {}

    std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) override {
        std::lock_guard guard(lock_);
        for (const auto& icon : icons_) {
            if (icon->id() == id) return icon;
        }
        return nullptr;
    }

    Result<std::shared_ptr<TrayIcon>> create_tray(const std::string& id, const std::string& tooltip,
                                                  const Menu& menu) override {
        auto icon = make(id, tooltip, {}, menu);
        if (!icon) return fail(icon.error());
        return std::shared_ptr<TrayIcon>(*icon);
    }

    Result<void> declare(const Declaration& d) override {
        {
            std::lock_guard guard(lock_);
            app_id_ = d.app_id;
        }
        auto icon = make(d.id, d.tooltip, d.image, Menu{});
        if (!icon) return fail(icon.error());
        return (*icon)->set_show_menu_on_left_click(d.show_menu_on_left_click);
    }

    Result<void> remove_tray(const std::string& id) override {
        std::shared_ptr<GtkTrayIcon> removed;
        {
            std::lock_guard guard(lock_);
            auto it = std::find_if(icons_.begin(), icons_.end(), [&](const auto& i) { return i->id() == id; });
            if (it == icons_.end()) return {};
            removed = *it;
            icons_.erase(it);
        }
        // GTK objects go on the main thread.
        gtk_main::post([removed] {});
        return {};
    }

    void on_menu_event(MenuEventHandler handler) override {
        std::lock_guard guard(lock_);
        menu_handlers_.push_back(std::move(handler));
    }

    bool host_present() override {
        return gtk_main::wait([this] {
            {
                std::lock_guard guard(lock_);
                for (const auto& icon : icons_) {
                    if (icon->shown_by_panel()) return true;
                }
            }
            GdkDisplay* display = gdk_display_get_default();
            if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
            Display* dpy = GDK_DISPLAY_XDISPLAY(display);
            const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
            const Atom selection = XInternAtom(dpy, name.c_str(), False);
            return XGetSelectionOwner(dpy, selection) != None;
        });
    }

    // Main thread: a menu item was chosen.
    void menu_chosen(const std::string& id) {
        std::vector<MenuEventHandler> handlers;
        {
            std::lock_guard guard(lock_);
            handlers = menu_handlers_;
        }
        auto app = app_();
        if (!app) return;
        for (const auto& handler : handlers) guarded("tray menu handler", [&] { handler(*app, id); });
    }

private:
    Result<std::shared_ptr<GtkTrayIcon>> make(const std::string& id, const std::string& tooltip,
                                              const GtkTrayService::Image& image, const Menu& menu) {
        if (tray_by_id(id)) return fail("a tray icon with the id " + id + " exists already");
        auto icon = std::make_shared<GtkTrayIcon>(*this, id);
        std::string app_id;
        {
            std::lock_guard guard(lock_);
            app_id = app_id_.empty() ? id : app_id_;
        }
        auto r = gtk_main::wait([&] { return icon->create(app_id, tooltip, image, menu); });
        if (!r) return fail(r.error());
        std::lock_guard guard(lock_);
        icons_.push_back(icon);
        return icon;
    }

    AppHandleSource app_;
    std::mutex lock_;
    std::string app_id_;
    std::vector<std::shared_ptr<GtkTrayIcon>> icons_;
    std::vector<MenuEventHandler> menu_handlers_;
};

struct ItemChoice {
    GtkTrayServiceImpl* service;
    std::string id;
};

void GtkTrayIcon::attach_status_notifier(const std::string& app_id) {
    auto* service = &static_cast<GtkTrayServiceImpl&>(service_);
    StatusNotifierItem::Hooks hooks;
    hooks.event = [this](const TrayIconEvent& event) { deliver(event); };
    hooks.context_menu = [this] { open_menu_at_pointer(); };
    hooks.menu_chosen = [service](const std::string& id) { service->menu_chosen(id); };
    hooks.showing_changed = [this] { choose_kind(); };
    sni_ = make_status_notifier_item(app_id, std::move(hooks));
    xembed_ = !sni_;
}

void GtkTrayIcon::build_menu(const Menu& menu) {
    if (sni_) sni_->set_menu(menu);
    if (menu_) gtk_widget_destroy(menu_);
    menu_ = nullptr;
    if (menu.entries.empty()) return;
    menu_ = gtk_menu_new();
    for (const auto& entry : menu.entries) {
        GtkWidget* item = entry.kind == MenuEntry::Kind::Separator ? gtk_separator_menu_item_new()
                                                                    : gtk_menu_item_new_with_label(entry.label.c_str());
        if (entry.kind == MenuEntry::Kind::Item) {
            gtk_widget_set_sensitive(item, entry.enabled);
            auto* choice = new ItemChoice{&static_cast<GtkTrayServiceImpl&>(service_), entry.id};
            g_signal_connect_data(
                item, "activate",
                G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* c = static_cast<ItemChoice*>(data);
                    c->service->menu_chosen(c->id);
                }),
                choice, [](gpointer data, GClosure*) { delete static_cast<ItemChoice*>(data); }, GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);
}

}  // namespace

std::shared_ptr<GtkTrayService> make_gtk_tray_service(AppHandleSource app) {
    return std::make_shared<GtkTrayServiceImpl>(std::move(app));
}

}  // namespace quillfen::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
