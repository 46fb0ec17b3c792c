#include "gtk/gtk_single_instance.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/diag.hpp"
#include "gtk/gtk_handles.hpp"
#include "platform/guarded.hpp"

namespace quillfen::gtk {
namespace {

// The whole claim, from connecting to the bus to the running program's
// answer, has this long, so a second start ends within a second of being
// started (loading the program's libraries takes a good part of one), and a
// first start on a bus that does not answer goes on as if there were none.
constexpr gint64 k_claim_budget_us = 600 * 1000;

// RequestName's flag and answers, as the message bus numbers them.
constexpr guint32 k_do_not_queue = 4;
constexpr guint32 k_primary_owner = 1;
constexpr guint32 k_exists = 3;
constexpr guint32 k_already_owner = 4;

constexpr const char* k_application_xml =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

// The object path the interface puts an application under: its identifier
// with dots as slashes (and dashes, which a path cannot hold, as
// underscores).
std::string object_path_of(const std::string& app_id) {
    std::string path = "/" + app_id;
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

// Whether the session names a bus at all. GLib would otherwise try to start
// one through X11 autolaunch, which no desktop session needs and which can
// take long.
bool session_bus_named() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    const GcharHandle socket(g_build_filename(runtime, "bus", nullptr));
    return g_file_test(socket.get(), G_FILE_TEST_EXISTS);
}

// The answer of one asynchronous step, dispatched in our own context. Left
// behind on purpose (never freed) when the deadline passes first: its
// callback may still be pending.
struct Step {
    bool done = false;
    GDBusConnection* bus = nullptr;
    GVariant* reply = nullptr;
    GError* error = nullptr;
};

// Runs `context` until `step` is done or the deadline has passed.
bool run_until(GMainContext* context, const Step& step, gint64 deadline) {
    while (!step.done) {
        const gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0) return false;
        GSource* wake = g_timeout_source_new(guint(left / 1000 + 1));
        g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(wake);
        g_source_unref(wake);
    }
    return true;
}

int left_ms(gint64 deadline) { return int(std::max<gint64>(1, (deadline - g_get_monotonic_time()) / 1000)); }

// A connection of our own (the shared one would end the program when the bus
// goes away), or null.
GDBusConnection* connect(GMainContext* context, gint64 deadline) {
    GErrorHandle error;
    GcharHandle address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!address) return nullptr;
    auto* step = new Step;
    g_dbus_connection_new_for_address(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Step*>(data);
            s->bus = g_dbus_connection_new_for_address_finish(result, &s->error);
            s->done = true;
        },
        step);
    if (!run_until(context, *step, deadline)) return nullptr;
    GDBusConnection* bus = step->bus;
    if (step->error) g_error_free(step->error);
    delete step;
    return bus;
}

// One method call, waited for until the deadline (the call's own time-out is
// the same). Null on a failure or the deadline; `failure` gets the error.
GVariantHandle call(GMainContext* context, GDBusConnection* bus, const char* name, const char* path,
                    const char* interface, const char* method, GVariant* args, const char* reply_type,
                    gint64 deadline, GErrorHandle& failure) {
    auto* step = new Step;
    g_dbus_connection_call(
        bus, name, path, interface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, left_ms(deadline), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Step*>(data);
            s->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &s->error);
            s->done = true;
        },
        step);
    if (!run_until(context, *step, deadline)) return GVariantHandle();
    GVariantHandle reply(step->reply);
    failure.reset(step->error);
    delete step;
    return reply;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // The caller is a start that is ending: answer first, then show.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(method, "Activate") != 0) return;
    std::string startup_id;
    GVariantHandle platform_data(g_variant_get_child_value(parameters, 0));
    const char* id = nullptr;
    if (g_variant_lookup(platform_data.get(), "desktop-startup-id", "&s", &id) && id) startup_id = id;
    platform::guarded("activation by another start", [&] { (*static_cast<ActivateHandler*>(data))(startup_id); });
}

// Serves Activate on `bus`, dispatched in the default main context (the
// main thread's loop), whatever context is the thread's default now.
void serve_application(GDBusConnection* bus, const std::string& app_id, ActivateHandler on_activate) {
    static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
    GErrorHandle error;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_application_xml, error.out());
    if (!node) return;
    g_main_context_push_thread_default(g_main_context_default());
    (void)g_dbus_connection_register_object(
        bus, object_path_of(app_id).c_str(), node->interfaces[0], &vtable, new ActivateHandler(std::move(on_activate)),
        [](gpointer data) { delete static_cast<ActivateHandler*>(data); }, nullptr);
    g_main_context_pop_thread_default(g_main_context_default());
    g_dbus_node_info_unref(node);
}

GVariant* activation_data() {
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id) {
        g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(id));
    }
    return g_variant_new("(@a{sv})", g_variant_builder_end(&data));
}

// The name is owned: asks its owner to show its window. False when the owner
// has gone meanwhile (the name is free again).
bool activate_owner(GMainContext* context, GDBusConnection* bus, const std::string& app_id, gint64 deadline) {
    GErrorHandle error;
    GVariantHandle reply = call(context, bus, app_id.c_str(), object_path_of(app_id).c_str(),
                                "org.freedesktop.Application", "Activate", activation_data(), nullptr, deadline, error);
    if (reply) return true;
    if (error && (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))) {
        return false;
    }
    // No answer in time (its loop busy with its own start) or an owner that
    // does not speak the interface: the request is on its way or there is
    // nothing more to ask; the running program stays the one.
    if (error) diag_err("另一个砚禾工具箱正在运行，但未能请求它显示窗口: " + gerror_text(error));
    return true;
}

InstanceRole claim(GMainContext* context, const std::string& app_id, ActivateHandler on_activate) {
    const gint64 deadline = g_get_monotonic_time() + k_claim_budget_us;
    GDBusConnection* bus = connect(context, deadline);
    if (!bus) return InstanceRole::alone;
    // Kept for the program's whole run: the name lives as long as the
    // connection. Served before the name is asked for, so a start that finds
    // the name owned finds the interface too.
    serve_application(bus, app_id, std::move(on_activate));
    // A name whose owner has just ended can look owned for a moment: asked
    // again once its owner turns out to be gone.
    for (int attempt = 0; attempt < 3; ++attempt) {
        GErrorHandle error;
        GVariantHandle reply = call(context, bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "RequestName",
                                    g_variant_new("(su)", app_id.c_str(), k_do_not_queue), "(u)", deadline, error);
        if (!reply) return InstanceRole::alone;
        guint32 answer = 0;
        g_variant_get(reply.get(), "(u)", &answer);
        if (answer == k_primary_owner || answer == k_already_owner) return InstanceRole::first;
        if (answer != k_exists) return InstanceRole::alone;
        if (activate_owner(context, bus, app_id, deadline)) return InstanceRole::activated;
    }
    return InstanceRole::alone;
}

}  // namespace

InstanceRole claim_single_instance(const std::string& app_id, ActivateHandler on_activate) {
    if (!session_bus_named()) return InstanceRole::alone;
    // Our own context for the claim's steps, so nothing else of the default
    // context runs before the program is set up. Not freed: a step that
    // missed its deadline may still call back into it.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const InstanceRole role = claim(context, app_id, std::move(on_activate));
    g_main_context_pop_thread_default(context);
    return role;
}

}  // namespace quillfen::gtk
