// The StatusNotifierItem (see gtk_sni_tray.hpp); its menu answers its own
// calls (gtk_sni_menu.cpp).
//
// Each item has a connection of its own to the session bus: a panel finds an
// item at the fixed path /StatusNotifierItem under the bus name the item
// registers, so two items cannot share one connection. The item owns the
// name org.kde.StatusNotifierItem-<pid>-<n> and registers it with whichever
// process owns org.kde.StatusNotifierWatcher, again each time that owner
// changes (a panel restarting). Every call a peer makes is checked before it
// is believed: the arguments' types, the menu ids, the watcher's answers;
// answers from a watcher that has gone since the question are dropped.
#include "gtk/gtk_sni_tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "gtk/gtk_handles.hpp"
#include "gtk/gtk_sni_menu.hpp"
#include "platform/guarded.hpp"

// The gtk files compile together (a unity build): our own names stay in a
// namespace of their own.
namespace quillfen::gtk::sni {
using platform::Menu;
using platform::MouseButton;
using platform::MouseButtonState;
using platform::TrayIconEvent;
using platform::guarded;

namespace {

constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* k_watcher_path = "/StatusNotifierWatcher";
constexpr const char* k_item_name_prefix = "org.kde.StatusNotifierItem-";
constexpr const char* k_item_interface = "org.kde.StatusNotifierItem";
constexpr const char* k_item_path = "/StatusNotifierItem";
constexpr const char* k_menu_path = "/MenuBar";

// The item's interface as its document defines it (the menu's is beside
// the menu). GDBus answers calls of methods that are not here, and calls
// whose arguments do not have these types, with an error before they reach
// us.
constexpr const char* k_introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed once and kept: GDBus holds on to the interfaces of the objects it
// serves. Null only if the text above did not parse.
GDBusInterfaceInfo* item_interface_info() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_introspection, nullptr);
    return node ? g_dbus_node_info_lookup_interface(node, k_item_interface) : nullptr;
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

using Showing = StatusNotifierItem::Showing;

// One picture of an icon as the item's IconPixmap holds it: ARGB32 in network
// byte order (alpha, red, green, blue). None for a picture of another layout.
struct Pixmap {
    int width = 0, height = 0;
    std::vector<guint8> argb;
};

std::optional<Pixmap> argb_pixmap(GdkPixbuf* pixbuf) {
    const int channels = pixbuf ? gdk_pixbuf_get_n_channels(pixbuf) : 0;
    if (!pixbuf || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
        return std::nullopt;
    }
    Pixmap pixmap{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    pixmap.argb.reserve(std::size_t(pixmap.width) * pixmap.height * 4);
    for (int y = 0; y < pixmap.height; ++y) {
        for (int x = 0; x < pixmap.width; ++x) {
            const guint8* p = pixels + std::size_t(y) * stride + std::size_t(x) * channels;
            pixmap.argb.insert(pixmap.argb.end(), {alpha ? p[3] : guint8(255), p[0], p[1], p[2]});
        }
    }
    return pixmap;
}

class SniItem : public std::enable_shared_from_this<SniItem> {
public:
    SniItem(std::string app_id, StatusNotifierItem::Hooks hooks)
        : app_id_(std::move(app_id)), hooks_(std::move(hooks)), cancel_(g_cancellable_new()) {}

    void start(const char* address) {
        g_dbus_connection_new_for_address(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel_.get(), &SniItem::on_connected, ref());
    }

    // Leaves the bus: the watcher sees the name go and drops the item.
    void close() {
        if (closed_) return;
        closed_ = true;
        hooks_ = {};
        g_cancellable_cancel(cancel_.get());
        unsubscribe_host_signals();
        if (watch_id_) g_bus_unwatch_name(std::exchange(watch_id_, 0));
        if (own_id_) g_bus_unown_name(std::exchange(own_id_, 0));
        if (bus_) {
            for (guint* id : {&item_object_, &menu_object_}) {
                if (*id) g_dbus_connection_unregister_object(bus_.get(), std::exchange(*id, 0));
            }
            // Closing sends what is still queued first.
            g_dbus_connection_close(bus_.get(), nullptr, nullptr, nullptr);
        }
    }

    Showing showing() const {
        if (closed_ || bus_failed_) return Showing::NotShown;
        if (!watch_answered_) return Showing::Unknown;
        if (!watcher_) return Showing::NotShown;
        if (registered_ == Answer::Pending || host_ == Answer::Pending) return Showing::Unknown;
        if (registered_ != Answer::Yes) return Showing::NotShown;
        // A watcher that cannot say whether a panel hosts items has at least
        // taken ours.
        return host_ == Answer::No ? Showing::NotShown : Showing::Shown;
    }

    void set_tooltip(const std::string& tooltip) {
        if (tooltip == tooltip_) return;
        tooltip_ = tooltip;
        emit_item("NewToolTip", nullptr);
        if (title_.empty()) emit_item("NewTitle", nullptr);
    }
    void set_title(const std::string& title) {
        if (title == title_) return;
        title_ = title;
        emit_item("NewTitle", nullptr);
    }
    void set_icon(const std::vector<GdkPixbuf*>& pictures, const std::string& theme_name) {
        pixmaps_.clear();
        for (GdkPixbuf* picture : pictures) {
            if (auto pixmap = argb_pixmap(picture)) pixmaps_.push_back(std::move(*pixmap));
        }
        icon_name_ = theme_name;
        emit_item("NewIcon", nullptr);
    }
    void set_menu(const Menu& menu) {
        const guint32 revision = menu_.set(menu.entries);
        if (bus_ && menu_object_ && !closed_) {
            g_dbus_connection_emit_signal(bus_.get(), nullptr, k_menu_path, k_menu_interface, "LayoutUpdated",
                                          g_variant_new("(ui)", revision, 0), nullptr);
        }
    }
    void set_visible(bool visible) {
        if (visible == visible_) return;
        visible_ = visible;
        emit_item("NewStatus", g_variant_new("(s)", status()));
    }

private:
    enum class Answer { Pending, Yes, No, Unknown };

    // The item in a C callback's user data, for as long as the callback
    // may run; a call's answer also carries the watcher it was asked of.
    struct Ref {
        std::shared_ptr<SniItem> item;
        unsigned generation = 0, question = 0;
    };
    gpointer ref() { return new Ref{shared_from_this(), generation_, host_question_}; }
    static SniItem& of(gpointer data) { return *static_cast<Ref*>(data)->item; }
    static void unref(gpointer data) { delete static_cast<Ref*>(data); }

    const char* status() const { return visible_ ? "Active" : "Passive"; }

    void emit_item(const char* signal, GVariant* parameters) {
        if (!bus_ || !item_object_ || closed_) {
            if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
            return;
        }
        g_dbus_connection_emit_signal(bus_.get(), nullptr, k_item_path, k_item_interface, signal, parameters, nullptr);
    }

    void report() {
        const Showing now = showing();
        if (now == reported_) return;
        reported_ = now;
        if (auto hook = hooks_.showing_changed) hook();
    }

    // --- The bus, the name, the watcher.

    static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ref> ref(static_cast<Ref*>(data));
        GErrorHandle error;
        GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, error.out());
        guarded("status notifier connection", [&] {
            SniItem& item = *ref->item;
            if (item.closed_) {
                if (bus) {
                    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
                    g_object_unref(bus);
                }
                return;
            }
            if (!bus) {
                item.bus_failed_ = true;
                item.report();
                return;
            }
            item.connected(bus);
        });
    }

    void connected(GDBusConnection* bus) {
        bus_.reset(bus);
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        static const GDBusInterfaceVTable vtable = {&SniItem::on_call, &SniItem::on_get_property, nullptr, {}};
        item_object_ = g_dbus_connection_register_object(bus, k_item_path, item_interface_info(), &vtable,
                                                         ref(), &SniItem::unref, nullptr);
        menu_object_ = g_dbus_connection_register_object(bus, k_menu_path, SniMenu::interface_info(), &vtable,
                                                         ref(), &SniItem::unref, nullptr);
        if (!item_object_ || !menu_object_) {
            bus_failed_ = true;
            report();
            return;
        }
        static unsigned next_item = 0;
        name_ = k_item_name_prefix + std::to_string(::getpid()) + "-" + std::to_string(++next_item);
        own_id_ = g_bus_own_name_on_connection(bus, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                               &SniItem::on_name_acquired, &SniItem::on_name_lost, ref(),
                                               &SniItem::unref);
        watch_id_ = g_bus_watch_name_on_connection(bus, k_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &SniItem::on_watcher_appeared, &SniItem::on_watcher_vanished,
                                                   ref(), &SniItem::unref);
    }

    static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
        guarded("status notifier name", [&] {
            SniItem& item = of(data);
            if (item.closed_) return;
            item.name_owned_ = true;
            if (item.watcher_) item.register_with_watcher();
            item.report();
        });
    }

    static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
        guarded("status notifier name", [&] {
            SniItem& item = of(data);
            if (item.closed_) return;
            item.name_owned_ = false;
            item.registered_ = Answer::No;
            item.report();
        });
    }

    // A watcher, or a new one after a panel restarted: the item registers
    // with it afresh.
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        guarded("status notifier watcher", [&] {
            SniItem& item = of(data);
            if (item.closed_ || !owner) return;
            ++item.generation_;
            item.watch_answered_ = true;
            item.watcher_ = owner;
            item.registered_ = Answer::Pending;
            item.subscribe_host_signals();
            item.ask_host();
            if (item.name_owned_) item.register_with_watcher();
            item.report();
        });
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        guarded("status notifier watcher", [&] {
            SniItem& item = of(data);
            if (item.closed_) return;
            ++item.generation_;
            item.watch_answered_ = true;
            item.watcher_.reset();
            item.unsubscribe_host_signals();
            item.report();
        });
    }

    void register_with_watcher() {
        registered_ = Answer::Pending;
        g_dbus_connection_call(bus_.get(), watcher_->c_str(), k_watcher_path, k_watcher_name,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE_UNIT,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel_.get(), &SniItem::on_registered, ref());
    }

    static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ref> ref(static_cast<Ref*>(data));
        GErrorHandle error;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
        if (reply) g_variant_unref(reply);
        guarded("status notifier registration", [&] {
            SniItem& item = *ref->item;
            if (item.closed_ || ref->generation != item.generation_) return;
            item.registered_ = reply ? Answer::Yes : Answer::No;
            item.report();
        });
    }

    // Whether a panel hosts items: asked when the watcher appears and again
    // whenever it says a host came or went.
    void ask_host() {
        host_ = Answer::Pending;
        ++host_question_;
        g_dbus_connection_call(bus_.get(), watcher_->c_str(), k_watcher_path, "org.freedesktop.DBus.Properties",
                               "Get", g_variant_new("(ss)", k_watcher_name, "IsStatusNotifierHostRegistered"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel_.get(),
                               &SniItem::on_host_answer, ref());
    }

    static void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ref> asked(static_cast<Ref*>(data));
        GErrorHandle error;
        const GVariantHandle reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        Answer answer = Answer::Unknown;
        if (reply) {
            const GVariantHandle value(g_variant_get_child_value(reply.get(), 0));
            const GVariantHandle inner(g_variant_get_variant(value.get()));
            if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN))
                answer = g_variant_get_boolean(inner.get()) ? Answer::Yes : Answer::No;
        }
        guarded("status notifier host", [&] {
            SniItem& item = *asked->item;
            if (item.closed_ || asked->generation != item.generation_ || asked->question != item.host_question_)
                return;
            item.host_ = answer;
            item.report();
        });
    }

    void subscribe_host_signals() {
        unsubscribe_host_signals();
        // Only the watcher's own process may tell us: the subscription names
        // its unique name, not the well-known one anybody could send as.
        host_signals_ = g_dbus_connection_signal_subscribe(
            bus_.get(), watcher_->c_str(), k_watcher_name, nullptr, k_watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &SniItem::on_watcher_signal, ref(), &SniItem::unref);
    }

    void unsubscribe_host_signals() {
        if (host_signals_ && bus_) g_dbus_connection_signal_unsubscribe(bus_.get(), std::exchange(host_signals_, 0));
    }

    static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                  GVariant*, gpointer data) {
        guarded("status notifier watcher", [&] {
            SniItem& item = of(data);
            if (item.closed_ || !item.watcher_ || !signal) return;
            const std::string_view s = signal;
            if (s == "StatusNotifierHostRegistered" || s == "StatusNotifierHostUnregistered") {
                item.ask_host();
                item.report();
            }
        });
    }

    // --- What a panel calls.

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        bool answered = false;
        guarded("status notifier call", [&] {
            // The item stays alive while a hook it calls removes it.
            auto self = of(data).shared_from_this();
            if (self->closed_) return;
            answered = std::string_view(interface) == k_item_interface
                           ? self->item_call(method, parameters, invocation)
                           : self->menu_call(method, parameters, invocation);
        });
        if (!answered) {
            g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                          "the item cannot take this call now");
        }
    }

    // Answers the call (and then calls the hooks); false: not answered.
    bool item_call(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        if (method == "Scroll") {
            // Nothing of ours scrolls.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return true;
        }
        if (method != "Activate" && method != "SecondaryActivate" && method != "ContextMenu") return false;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ii)"))) {
            invalid_args(invocation, "expected (ii)");
            return true;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // The panel's position is not used: our window shows where it was,
        // and our own menu opens at the pointer.
        TrayIconEvent event;
        event.kind = TrayIconEvent::Kind::Click;
        event.state = MouseButtonState::Pressed;
        event.button = method == "Activate"            ? MouseButton::Left
                       : method == "SecondaryActivate" ? MouseButton::Middle
                                                       : MouseButton::Right;
        // Answered already: what a hook throws must not answer it again.
        guarded("status notifier click", [&] {
            if (auto hook = hooks_.event) hook(event);
            if (method == "ContextMenu" && !closed_) {
                if (auto hook = hooks_.context_menu) hook();
            }
        });
        return true;
    }

    // Answers the menu's call (then acts on what a panel chose); false: not
    // answered.
    bool menu_call(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        std::vector<std::string> chosen;
        if (!menu_.call(method, parameters, invocation, chosen)) return false;
        guarded("status notifier menu choice", [&] {
            for (const auto& id : chosen) {
                if (closed_) break;
                if (auto hook = hooks_.menu_chosen) hook(id);
            }
        });
        return true;
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                     const gchar* property, GError** error, gpointer data) {
        GVariant* value = nullptr;
        guarded("status notifier property", [&] { value = of(data).property(interface, property); });
        if (!value) g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
        return value;
    }

    GVariant* property(std::string_view interface, std::string_view name) const {
        if (interface == k_menu_interface) return SniMenu::property(name);
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return text(app_id_);
        if (name == "Title") return text(title_.empty() ? tooltip_ : title_);
        if (name == "Status") return g_variant_new_string(status());
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconName") return text(icon_name_);
        if (name == "IconThemePath" || name == "OverlayIconName" ||
            name == "AttentionIconName" || name == "AttentionMovieName")
            return g_variant_new_string("");
        if (name == "IconPixmap") return pixmaps();
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
        if (name == "ToolTip") return g_variant_new("(s@a(iiay)@ss)", "", no_pixmaps(), text(tooltip_), "");
        if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (name == "Menu") return g_variant_new_object_path(k_menu_path);
        return nullptr;
    }

    GVariant* pixmaps() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
        for (const Pixmap& p : pixmaps_) {
            g_variant_builder_add(&b, "(ii@ay)", gint32(p.width), gint32(p.height),
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1));
        }
        return g_variant_builder_end(&b);
    }

    const std::string app_id_;
    StatusNotifierItem::Hooks hooks_;
    GObjectHandle<GCancellable> cancel_;

    // What the item shows.
    std::string title_, tooltip_;
    // Its pictures, and its name in the icon theme (none: "").
    std::vector<Pixmap> pixmaps_;
    std::string icon_name_;
    bool visible_ = true;
    SniMenu menu_;

    // Its place on the bus.
    GObjectHandle<GDBusConnection> bus_;
    bool bus_failed_ = false;
    bool closed_ = false;
    guint item_object_ = 0, menu_object_ = 0, own_id_ = 0, watch_id_ = 0, host_signals_ = 0;
    std::string name_;
    bool name_owned_ = false;

    // The watcher: its unique name while there is one; each appearance or
    // disappearance makes a new generation, and answers of an older one are
    // dropped.
    bool watch_answered_ = false;
    std::optional<std::string> watcher_;
    unsigned generation_ = 0;
    unsigned host_question_ = 0;
    Answer registered_ = Answer::Pending;
    Answer host_ = Answer::Pending;
    Showing reported_ = Showing::Unknown;
};

class Item final : public StatusNotifierItem {
public:
    explicit Item(std::shared_ptr<SniItem> item) : item_(std::move(item)) {}
    ~Item() override { item_->close(); }

    Showing showing() const override { return item_->showing(); }
    void set_tooltip(const std::string& tooltip) override { item_->set_tooltip(tooltip); }
    void set_title(const std::string& title) override { item_->set_title(title); }
    void set_icon(const std::vector<GdkPixbuf*>& pictures, const std::string& theme_name) override {
        item_->set_icon(pictures, theme_name);
    }
    void set_menu(const Menu& menu) override { item_->set_menu(menu); }
    void set_visible(bool visible) override { item_->set_visible(visible); }

private:
    std::shared_ptr<SniItem> item_;
};

}  // namespace
}  // namespace quillfen::gtk::sni

namespace quillfen::gtk {

std::unique_ptr<StatusNotifierItem> make_status_notifier_item(const std::string& app_id,
                                                              StatusNotifierItem::Hooks hooks) {
    if (!sni::item_interface_info() || !sni::SniMenu::interface_info()) return nullptr;
    GErrorHandle error;
    const GcharHandle address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!address) return nullptr;
    auto item = std::make_shared<sni::SniItem>(app_id, std::move(hooks));
    item->start(address.get());
    return std::make_unique<sni::Item>(std::move(item));
}

}  // namespace quillfen::gtk
