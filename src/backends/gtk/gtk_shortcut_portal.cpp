#include "gtk/gtk_shortcut_portal.hpp"

#include <gio/gio.h>

#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "gtk/gtk_handles.hpp"
#include "platform/guarded.hpp"

namespace quillfen::gtk {
using platform::guarded;

std::string shortcut_refusal_text(ShortcutRefusal why) {
    switch (why) {
        case ShortcutRefusal::no_x11_display: return "全局快捷键需要X11显示";
        case ShortcutRefusal::no_portal:
            return "当前的Wayland会话没有提供全局快捷键门户(org.freedesktop.portal.GlobalShortcuts)，无法注册全局快捷键";
        case ShortcutRefusal::no_session: return "全局快捷键门户未能创建会话";
        case ShortcutRefusal::not_bound: return "全局快捷键门户未能绑定该快捷键";
        case ShortcutRefusal::declined: return "用户在桌面的对话框中拒绝了该快捷键";
        case ShortcutRefusal::no_answer: return "全局快捷键门户没有回答";
    }
    return "全局快捷键门户未能绑定该快捷键";
}

namespace {


constexpr const char* k_portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* k_portal_object = "/org/freedesktop/portal/desktop";
constexpr const char* k_shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* k_request_interface = "org.freedesktop.portal.Request";
constexpr const char* k_session_interface = "org.freedesktop.portal.Session";
constexpr const char* k_registry_interface = "org.freedesktop.host.portal.Registry";
// A request can wait on the user (the desktop may ask whether to allow the
// shortcut); one never answered gives up after this long.
constexpr guint k_answer_seconds = 120;

// An a{sv} of text values.
GVariant* text_vardict(std::initializer_list<std::pair<const char*, std::string>> entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [key, value] : entries) {
        g_variant_builder_add(&builder, "{sv}", key, g_variant_new_string(value.c_str()));
    }
    return g_variant_builder_end(&builder);
}

// The answer of one request: its Response signal's code and results.
struct Answer {
    bool done = false;
    guint32 code = 2;
    GVariantHandle results;
};

enum class RequestEnd { answered, call_failed, no_answer };

}  // namespace

struct ShortcutPortal::Client {
    std::string app_id;
    Trigger on_trigger;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    // The jobs asked of the portal's thread, run one after the other in the
    // order asked: a request's wait runs the context, and a later job must
    // not run inside it.
    std::mutex jobs_lock;
    std::deque<std::function<void()>> jobs;  // under jobs_lock
    bool running_job = false;  // the portal's thread only

    // The portal's thread only, from here on.
    GDBusConnection* bus = nullptr;  // owned
    std::string sender;  // our unique name as request paths spell it
    struct Session {
        std::string path;
        std::string id;
    };
    std::vector<Session> sessions;
    unsigned next_token = 0;
    std::string token_prefix = "quillfen_" + std::to_string(g_random_int());

    ~Client() {
        drop_bus();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Queues `job` for the portal's thread and returns. The job always goes
    // through the context (never runs on the caller's thread, as
    // g_main_context_invoke would while the loop has not started).
    void submit(std::function<void()> job) {
        {
            std::lock_guard guard(jobs_lock);
            jobs.push_back(std::move(job));
        }
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, &Client::run_jobs, this, nullptr);
        g_source_attach(source, context);
        g_source_unref(source);
    }

    static gboolean run_jobs(gpointer data) {
        auto* self = static_cast<Client*>(data);
        // Inside a running job's wait: the job that runs now takes this one
        // up when it is done.
        if (self->running_job) return G_SOURCE_REMOVE;
        self->running_job = true;
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard guard(self->jobs_lock);
                if (self->jobs.empty()) break;
                job = std::move(self->jobs.front());
                self->jobs.pop_front();
            }
            guarded("shortcut portal job", job);
        }
        self->running_job = false;
        return G_SOURCE_REMOVE;
    }

    // Runs `f` on the portal's thread and waits for it.
    template <typename F>
    auto on_thread(F f) -> decltype(f()) {
        using R = decltype(f());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto result = task->get_future();
        submit([task] { (*task)(); });
        return result.get();
    }

    void drop_bus() {
        if (bus) g_object_unref(bus);
        bus = nullptr;
    }

    std::string token() { return token_prefix + "_" + std::to_string(++next_token); }

    GVariantHandle call(const char* object, const char* interface, const char* method, GVariant* args,
                        const char* reply_type) {
        return GVariantHandle(g_dbus_connection_call_sync(bus, k_portal_name, object, interface, method, args,
                                                          reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }

    // A connection of our own to the session bus (the shared one would end
    // the program when the bus goes), with the application's identifier
    // registered before any portal call, as a program outside a sandbox
    // does; where the registry is missing the portal finds no identifier,
    // which it also accepts.
    bool connect() {
        if (bus && !g_dbus_connection_is_closed(bus)) return true;
        drop_bus();
        sessions.clear();
        GErrorHandle error;
        GcharHandle address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
        if (!address) return false;
        bus = g_dbus_connection_new_for_address_sync(
            address.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.out());
        if (!bus) return false;
        const char* unique = g_dbus_connection_get_unique_name(bus);
        sender = unique && unique[0] == ':' ? unique + 1 : (unique ? unique : "");
        for (char& c : sender) {
            if (c == '.') c = '_';
        }
        (void)call(k_portal_object, k_registry_interface, "Register",
                   g_variant_new("(s@a{sv})", app_id.c_str(), text_vardict({})), nullptr);
        for (const char* signal : {"Activated", "Deactivated"}) {
            g_dbus_connection_signal_subscribe(bus, k_portal_name, k_shortcuts_interface, signal, k_portal_object,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Client::on_shortcut_signal, this,
                                               nullptr);
        }
        return true;
    }

    // The portal is there and speaks the interface's first version at least.
    bool portal_offered() {
        GVariantHandle reply = call(k_portal_object, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", k_shortcuts_interface, "version"), "(v)");
        if (!reply) return false;
        GVariantHandle value(g_variant_get_child_value(reply.get(), 0));
        GVariantHandle version(g_variant_get_variant(value.get()));
        return g_variant_is_of_type(version.get(), G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(version.get()) >= 1;
    }

    static void on_shortcut_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                   GVariant* parameters, gpointer data) {
        guarded("shortcut portal signal", [&] {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
            const char* session = nullptr;
            const char* id = nullptr;
            g_variant_get_child(parameters, 0, "&o", &session);
            g_variant_get_child(parameters, 1, "&s", &id);
            auto* self = static_cast<Client*>(data);
            for (const auto& s : self->sessions) {
                if (s.path == session && s.id == id) {
                    self->on_trigger(s.id, std::strcmp(signal, "Activated") == 0);
                    return;
                }
            }
        });
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        if (answer->done) return;
        answer->done = true;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;  // stays a failure
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &answer->code, &results);
        answer->results.reset(results);
    }

    guint watch_response(const std::string& path, Answer* answer) {
        return g_dbus_connection_signal_subscribe(bus, k_portal_name, k_request_interface, "Response",
                                                  path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &Client::on_response, answer, nullptr);
    }

    // One request of the Request/Response pattern: the answer is watched for
    // at the path the portal will give the request (built from our name and
    // the handle token) before the call, so it cannot come before the watch;
    // a portal that names another path is followed there.
    RequestEnd request(const char* method, const std::string& handle_token, GVariant* args, Answer& answer) {
        std::string path = std::string(k_portal_object) + "/request/" + sender + "/" + handle_token;
        guint watch = watch_response(path, &answer);
        GVariantHandle reply = call(k_portal_object, k_shortcuts_interface, method, args, "(o)");
        if (!reply) {
            g_dbus_connection_signal_unsubscribe(bus, watch);
            return RequestEnd::call_failed;
        }
        const char* handle = nullptr;
        g_variant_get(reply.get(), "(&o)", &handle);
        if (path != handle) {
            g_dbus_connection_signal_unsubscribe(bus, watch);
            path = handle;
            watch = watch_response(path, &answer);
        }
        bool late = false;
        GSource* timer = g_timeout_source_new_seconds(k_answer_seconds);
        g_source_set_callback(
            timer,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &late, nullptr);
        g_source_attach(timer, context);
        while (!answer.done && !late) g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        g_dbus_connection_signal_unsubscribe(bus, watch);
        if (answer.done) return RequestEnd::answered;
        (void)call(path.c_str(), k_request_interface, "Close", nullptr, nullptr);
        return RequestEnd::no_answer;
    }

    void close_session(const std::string& path) {
        g_dbus_connection_call(bus, k_portal_name, path.c_str(), k_session_interface, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    std::optional<ShortcutRefusal> bind(const std::string& id, const std::string& description,
                                        const std::string& trigger) {
        if (!connect() || !portal_offered()) return ShortcutRefusal::no_portal;

        Answer created;
        const std::string create_token = token();
        const auto create_end =
            request("CreateSession", create_token,
                    g_variant_new("(@a{sv})", text_vardict({{"handle_token", create_token},
                                                             {"session_handle_token", token()}})),
                    created);
        if (create_end == RequestEnd::no_answer) return ShortcutRefusal::no_answer;
        if (create_end != RequestEnd::answered) return ShortcutRefusal::no_session;
        if (created.code == 1) return ShortcutRefusal::declined;
        if (created.code != 0 || !created.results) return ShortcutRefusal::no_session;
        // A text by the interface's own account (an object path, once
        // declared with the wrong type), so either is taken.
        GVariantHandle handle(g_variant_lookup_value(created.results.get(), "session_handle", nullptr));
        if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                         g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)))
            return ShortcutRefusal::no_session;
        const std::string session = g_variant_get_string(handle.get(), nullptr);
        if (!g_variant_is_object_path(session.c_str())) return ShortcutRefusal::no_session;

        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(s@a{sv})", id.c_str(),
                              text_vardict({{"description", description}, {"preferred_trigger", trigger}}));
        Answer bound;
        const std::string bind_token = token();
        const auto bind_end = request("BindShortcuts", bind_token,
                                      g_variant_new("(oa(sa{sv})s@a{sv})", session.c_str(), &shortcuts, "",
                                                    text_vardict({{"handle_token", bind_token}})),
                                      bound);
        auto refused = [&](ShortcutRefusal why) {
            close_session(session);
            return why;
        };
        if (bind_end == RequestEnd::no_answer) return refused(ShortcutRefusal::no_answer);
        if (bind_end != RequestEnd::answered) return refused(ShortcutRefusal::not_bound);
        if (bound.code == 1) return refused(ShortcutRefusal::declined);
        if (bound.code != 0 || !bound.results) return refused(ShortcutRefusal::not_bound);
        // What was bound is a subset of what was asked, the empty set included.
        GVariantHandle list(g_variant_lookup_value(bound.results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
        bool ours = false;
        const gsize n = list ? g_variant_n_children(list.get()) : 0;
        for (gsize i = 0; i < n && !ours; ++i) {
            const char* bound_id = nullptr;
            g_variant_get_child(list.get(), i, "(&s@a{sv})", &bound_id, nullptr);
            ours = id == bound_id;
        }
        if (!ours) return refused(ShortcutRefusal::not_bound);
        sessions.push_back(Session{session, id});
        return std::nullopt;
    }

    void unbind_all() {
        if (!bus) return;
        for (const auto& s : sessions) close_session(s.path);
        sessions.clear();
    }
};

std::unique_ptr<ShortcutPortal> ShortcutPortal::start(std::string app_id, Trigger on_trigger) {
    auto client = std::make_unique<Client>();
    client->app_id = std::move(app_id);
    client->on_trigger = std::move(on_trigger);
    try {
        client->thread = std::thread([c = client.get()] {
            g_main_context_push_thread_default(c->context);
            g_main_loop_run(c->loop);
            g_main_context_pop_thread_default(c->context);
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<ShortcutPortal>(new ShortcutPortal(std::move(client)));
}

ShortcutPortal::ShortcutPortal(std::unique_ptr<Client> client) : client_(std::move(client)) {}

ShortcutPortal::~ShortcutPortal() {
    client_->on_thread([c = client_.get()] {
        c->unbind_all();
        c->drop_bus();
        g_main_loop_quit(c->loop);
    });
    client_->thread.join();
}

void ShortcutPortal::bind_then(std::string id, std::string description, std::string trigger, Bound done) {
    client_->submit([c = client_.get(), id = std::move(id), description = std::move(description),
                     trigger = std::move(trigger), done = std::move(done)] {
        auto refusal = c->bind(id, description, trigger);
        done(refusal ? Result<void>(fail(shortcut_refusal_text(*refusal))) : Result<void>());
    });
}

Result<void> ShortcutPortal::bind(const std::string& id, const std::string& description, const std::string& trigger) {
    auto refusal = client_->on_thread([&] { return client_->bind(id, description, trigger); });
    if (refusal) return fail(shortcut_refusal_text(*refusal));
    return {};
}

void ShortcutPortal::unbind_all() {
    client_->on_thread([&] { client_->unbind_all(); });
}

}  // namespace quillfen::gtk
