// The page's web view: the scripts put in at document start, navigation kept
// on our own page, the desktop's colour scheme followed, the page's calls (as
// script messages) handed to the bridge engine, and the page brought back
// when its web process ends.
#include <memory>
#include <string>
#include <utility>

#include "bridge/engine.hpp"
#include "core/diag.hpp"
#include "gtk/gtk_app_impl.hpp"
#include "gtk/gtk_page_bridge.hpp"
#include "gtk/gtk_page_scripts.hpp"
#include "gtk/page_recovery.hpp"

namespace quillfen::gtk {
using platform::guarded;

namespace {

// What the window shows in place of a page that keeps losing its web process.
constexpr const char* k_page_lost_text = "页面进程多次意外退出，请重新启动砚禾工具箱。";
constexpr const char* k_page_lost_quit_label = "退出";

using UserScriptHandle = handle<WebKitUserScript, [](WebKitUserScript* s) { webkit_user_script_unref(s); }>;

UserScriptHandle document_start_script(const char* source) {
    return UserScriptHandle(webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
}

bool desktop_is_dark() {
    GcharHandle theme;
    gboolean prefer_dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", theme.out(), "gtk-application-prefer-dark-theme",
                 &prefer_dark, nullptr);
    return desktop_prefers_dark(g_getenv("GTK_THEME"), theme.get(), prefer_dark);
}

// The colour scheme a view's page was told, kept on the view: the scheme and
// the document-start script that tells every page the view loads.
struct ToldScheme {
    bool dark = false;
    UserScriptHandle script;
};
constexpr const char* k_told_scheme = "quillfen-colour-scheme";

// Tells the view's pages the desktop's colour scheme: from the next document
// on, and (`now`) the page it shows.
void tell_colour_scheme(WebKitWebView* view, WebKitUserContentManager* content, bool now) {
    auto* told = static_cast<ToldScheme*>(g_object_get_data(G_OBJECT(view), k_told_scheme));
    if (!told) {
        told = new ToldScheme;
        g_object_set_data_full(G_OBJECT(view), k_told_scheme, told,
                               [](gpointer data) { delete static_cast<ToldScheme*>(data); });
    }
    const bool dark = desktop_is_dark();
    if (told->script && told->dark == dark) return;
    const std::string source = colour_scheme_script(dark);
    if (told->script) webkit_user_content_manager_remove_script(content, told->script.get());
    told->script = document_start_script(source.c_str());
    told->dark = dark;
    webkit_user_content_manager_add_script(content, told->script.get());
    if (now) webkit_web_view_evaluate_javascript(view, source.data(), gssize(source.size()), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

// Follows the desktop's scheme for the life of the view: GTK updates its
// settings when the settings manager announces a new theme or preference.
void follow_colour_scheme(WebKitWebView* view) {
    tell_colour_scheme(view, webkit_web_view_get_user_content_manager(view), false);
    for (const char* signal : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
        g_signal_connect_object(gtk_settings_get_default(), signal,
                                G_CALLBACK(+[](GtkSettings*, GParamSpec*, WebKitWebView* v) {
                                    tell_colour_scheme(v, webkit_web_view_get_user_content_manager(v), true);
                                }),
                                view, GConnectFlags(0));
    }
}

}  // namespace

// One page call, as decoded, answered once through `sink`; never waits for
// the answer.
void GtkApp::start_page_call(Result<PageMessage> decoded, context::CallOrigin origin, AnswerChannel::Sink sink) {
    AnswerChannel answer(std::move(sink));
    if (!decoded) {
        answer.send(fail(std::move(decoded.error())));
        return;
    }
    Invocation inv;
    inv.command = std::move(decoded->command);
    inv.payload = Payload::from_json(std::move(decoded->args));
    inv.window = get_window(context::k_main_window_label);
    inv.app = shared_from_this();
    inv.answer = std::move(answer);
    run_call(std::move(inv), origin, handler_);
}

// A page call as a script message. Our page's call is answered through the
// message's reply while WebKit delivers it, else into the page; anything else
// is only ever refused, through the reply. A call of our page without its id
// could be answered nowhere after the delivery: it is refused.
void GtkApp::on_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply) {
    const PostedCall call = read_posted_call(message, page_key_);
    // Only the main frame of a document of our own scheme may call anything
    // at all: a message with our page's key comes from the main frame, and
    // the view's address at this moment is the document's.
    const char* uri = webkit_web_view_get_uri(view);
    const auto origin = page_call_origin(uri ? uri : "", call.keyed, k_origin);
    Result<PageMessage> decoded = decode_page_message(call.text);  // no text: "invalid bridge message"
    const bool ours = origin == context::CallOrigin::local && decoded;
    if (ours && decoded->id.empty()) decoded = fail(std::string("invalid bridge message"));
    const auto delivery = std::make_shared<MessageDelivery>(message, reply);
    // However this returns: the message and its reply are WebKit's only until then.
    const std::unique_ptr<MessageDelivery, void (*)(MessageDelivery*)> ends(delivery.get(),
                                                                           [](MessageDelivery* d) { d->end(); });
    AnswerChannel::Sink sink =
        ours && decoded ? page_answer_sink(delivery, view, page_answer_body(page_key_), k_origin, decoded->id)
                        : refusal_sink(delivery);
    start_page_call(std::move(decoded), origin, std::move(sink));
}

// The page's scripts at document start and the handler of its calls as
// script messages (plus the bridge benchmark's echo peer when asked for).
GObjectHandle<WebKitUserContentManager> GtkApp::page_content() {
    GObjectHandle<WebKitUserContentManager> content(webkit_user_content_manager_new());
    const auto add_script = [&content](const char* source) {
        webkit_user_content_manager_add_script(content.get(), document_start_script(source).get());
    };
    const std::string bridge = bridge_script(page_key_);
    const std::string installation = installation_script(options_.repository_page);
    for (const char* source : {bridge.c_str(), installation.c_str(), k_drag_script}) add_script(source);
    for (const auto& service : services_) {
        const char* source = service == "shell" ? k_shell_script : service == "dialog" ? k_dialog_script : nullptr;
        if (source) add_script(source);
    }
    const std::string signal = std::string("script-message-with-reply-received::") + k_page_handler;
    g_signal_connect(content.get(), signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         auto* self = static_cast<GtkApp*>(data);
                         auto w = self->get_window(context::k_main_window_label);
                         auto* mw = static_cast<GtkMainWindow*>(w.get());
                         if (!mw || !mw->view) return FALSE;
                         guarded("page call", [&] { self->on_message(mw->view, message, reply); });
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), k_page_handler, nullptr);
    // For the bridge benchmark: its peer, a script message answered at once
    // with the message itself, beside our bridge in the same page.
    if (const char* echo = g_getenv("QUILLFEN_BENCH_ECHO_HANDLER"); echo && *echo) {
        g_signal_connect(content.get(), "script-message-with-reply-received::quillfenBenchEcho",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                        gpointer) -> gboolean {
                             webkit_script_message_reply_return_value(reply, message);
                             return TRUE;
                         }),
                         nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "quillfenBenchEcho",
                                                                               nullptr);
    }
    return content;
}

namespace {

// The view's page across the ends of its web processes.
struct PageLife {
    GtkMainWindow* win = nullptr;
    PageRecovery recovery;
    // For the start-up benchmark and the tests: the file the monotonic time
    // of the page's latest finished load is written to ("" for none).
    std::string load_mark;
};
constexpr const char* k_page_life = "quillfen-page-life";

// The page again, where it was (or at our root, when the view never got that
// far), in a new web process.
void load_again(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    const std::string address = uri && g_str_has_prefix(uri, k_origin) ? uri : k_origin;
    webkit_web_view_load_uri(view, address.c_str());
}

// In place of the page for good: a native message on the theme's own opaque
// background (the window itself is transparent), with a button that ends the
// program, which the frameless window offers no other way to do.
void show_page_lost(GtkMainWindow* win) {
    gtk_widget_destroy(GTK_WIDGET(std::exchange(win->view, nullptr)));
    GtkWidget* panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(panel), GTK_STYLE_CLASS_BACKGROUND);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
    gtk_widget_set_halign(content, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(content, GTK_ALIGN_CENTER);
    GtkWidget* label = gtk_label_new(k_page_lost_text);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    GtkWidget* quit = gtk_button_new_with_label(k_page_lost_quit_label);
    gtk_widget_set_halign(quit, GTK_ALIGN_CENTER);
    g_signal_connect(quit, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         static_cast<GtkMainWindow*>(data)->close();
                     }),
                     win);
    gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), quit, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(panel), content, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(win->gtk), panel);
    gtk_widget_show_all(panel);
    gtk_widget_grab_focus(quit);
}

// What the view does on its own: navigation kept on our page, the last
// press's time for window moves, close, the page brought back after its web
// process ended, and the start-up benchmark's load mark.
void watch_view(GtkWidget* view, GtkMainWindow* win) {
    // Navigation stays on our own page; new windows never open inside the
    // application (links with target "_blank" go to the shell service).
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri ||
                             !g_str_has_prefix(uri, k_origin)) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                         static_cast<GtkMainWindow*>(data)->last_press_time = e->time;
                         return FALSE;
                     }),
                     win);
    // The page (or an automation session) closing its view closes the window.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         static_cast<GtkMainWindow*>(data)->close();
                     }),
                     win);
    const char* mark = g_getenv("QUILLFEN_LOAD_MARK_FILE");
    auto* life = new PageLife{win, {}, mark ? mark : ""};
    g_object_set_data_full(G_OBJECT(view), k_page_life, life, [](gpointer data) { delete static_cast<PageLife*>(data); });
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         auto* page = static_cast<PageLife*>(data);
                         page->recovery.loaded(PageRecovery::Clock::now());
                         if (page->load_mark.empty()) return;
                         const std::string line = std::to_string(g_get_monotonic_time()) + "\n";
                         g_file_set_contents(page->load_mark.c_str(), line.data(), gssize(line.size()), nullptr);
                     }),
                     life);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
                         if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // never ours to undo
                         auto* page = static_cast<PageLife*>(data);
                         const bool again = page->recovery.ended(PageRecovery::Clock::now());
                         diag_err(std::string(reason == WEBKIT_WEB_PROCESS_CRASHED
                                                  ? "web process crashed"
                                                  : "web process exceeded its memory limit") +
                                  (again ? "; loading the page again" : "; the page is not loaded again"));
                         // Once WebKit is done with the signal; the calls of
                         // the page that was lost are answered into nothing.
                         g_object_ref(v);
                         gtk_main::post([v, win = page->win, again] {
                             const GObjectHandle<WebKitWebView> held(v);
                             if (win->view != v) return;  // the window closed meanwhile
                             if (again) {
                                 load_again(v);
                             } else {
                                 show_page_lost(win);
                             }
                         });
                     }),
                     life);
}

}  // namespace

WebKitWebView* GtkApp::new_web_view(const context::WindowConfig& config) {
    const GObjectHandle<WebKitUserContentManager> content = page_content();
    const GObjectHandle<WebKitSettings> settings(webkit_settings_new_with_settings(
        "enable-javascript", !config.javascript_disabled, "enable-developer-extras", FALSE,
        "javascript-can-open-windows-automatically", FALSE, nullptr));
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", content.get(), "settings", settings.get(),
                                              "is-controlled-by-automation", gboolean(options_.automation), nullptr));
    auto* web_view = WEBKIT_WEB_VIEW(view);
    follow_colour_scheme(web_view);
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(web_view, &clear);
    }
    return web_view;
}

void GtkApp::attach_web_view(GtkMainWindow* win, WebKitWebView* view) {
    win->view = view;
    watch_view(GTK_WIDGET(view), win);
}

}  // namespace quillfen::gtk
