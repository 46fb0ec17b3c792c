// The gtk platform: one GtkWindow per declared window, holding a WebKitWebView
// that shows the embedded page from our own URL scheme, the page's command
// bridge, and the window, dialog, shell and opener services over GTK and GIO.
// The parts live in the files gtk_app_impl.hpp names.
#include <memory>
#include <thread>

#include "bridge/runtime.hpp"
#include "core/diag.hpp"
#include <gdk/gdkx.h>

#include "gtk/gtk_app_impl.hpp"
#include "gtk/gtk_single_instance.hpp"
#include "gtk/startup_environment.hpp"

namespace quillfen::gtk {
using platform::AppHandle;
using platform::StateRegistry;

namespace {

// The one line a Wayland session without XWayland gets at start.
constexpr const char* k_needs_xwayland_text = "无法打开X11显示: 本程序需要X11显示，在Wayland会话中需要XWayland";

}  // namespace

void GtkApp::create_window(const context::WindowConfig& config) {
    // The view before the window: the web process it starts is most of the
    // time to the painted page, and GTK's first window loads the theme.
    WebKitWebView* web_view = new_web_view(config);
    auto win = GtkMainWindow::create(*this, config, ctx_);
    GtkWidget* gtk = win->gtk;
    GtkWindow* w = GTK_WINDOW(gtk);
    attach_web_view(win.get(), web_view);
    GtkWidget* view = GTK_WIDGET(web_view);
    gtk_container_add(GTK_CONTAINER(gtk), view);
    {
        std::lock_guard guard(lock_);
        main_ = win;
    }
    // The start document is the site's root, so the page's router sees "/".
    std::string url = std::string(k_origin) + (config.url == "index.html" ? std::string() : config.url);
    webkit_web_view_load_uri(win->view, url.c_str());
    gtk_widget_show(view);
    if (config.visible) {
        gtk_widget_show(gtk);
        if (config.focus) gtk_window_present(w);
    }
    if (config.maximized) gtk_window_maximize(w);
}

// Another start of the program asked for the window: shown where it was,
// out of the dock if minimised, raised and focused. The request is the
// user's action of now, so it carries the X server's time of now, which a
// window manager's focus-stealing guard accepts; a startup id the launcher
// gave that start ends its launch feedback here.
void GtkApp::bring_forward(const std::string& startup_id) {
    auto win = std::static_pointer_cast<GtkMainWindow>(get_window(context::k_main_window_label));
    if (!win || !win->gtk) return;  // still starting: it shows its window itself
    (void)win->show();
    GtkWindow* w = GTK_WINDOW(win->gtk);
    if (!startup_id.empty()) gtk_window_set_startup_id(w, startup_id.c_str());
    GdkWindow* g = gtk_widget_get_window(win->gtk);
    gtk_window_present_with_time(w, g && GDK_IS_X11_WINDOW(g) ? gdk_x11_get_server_time(g) : GDK_CURRENT_TIME);
}

// The web context every view of ours shares: our URL scheme, served as a
// secure origin, and (for the page tests) automation.
void GtkApp::set_up_web_context() {
    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context_, k_scheme, &GtkApp::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "quillfen-toolbox");
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                                  auto w = static_cast<GtkApp*>(d)->get_window(context::k_main_window_label);
                                                  auto* mw = static_cast<GtkMainWindow*>(w.get());
                                                  return mw ? mw->view : nullptr;
                                              }),
                                              data);
                         }),
                         this);
    }
}

Result<int> GtkApp::run(context::AppContext ctx) {
    gtk_main::main_thread_id() = std::this_thread::get_id();
    g_set_prgname(ctx.identifier.c_str());  // the windows' class and app id, by which docks find our desktop entry
    // The start-up switches of GTK, WebKit and JavaScriptCore are in the
    // environment already (main() set them before any thread: see
    // startup_environment.hpp). GTK takes X11 alone, whatever GDK_BACKEND
    // said before the switch.
    gdk_set_allowed_backends("x11");
    // One program per session, decided before any window, tray or view
    // exists. A program under WebDriver is a test's own browser, which the
    // driver must see start; it is never handed over to another.
    if (!options_.automation) {
        std::weak_ptr<GtkApp> weak = weak_from_this();
        const InstanceRole role = claim_single_instance(ctx.identifier, [weak](const std::string& startup_id) {
            if (auto self = weak.lock()) self->bring_forward(startup_id);
        });
        if (role == InstanceRole::activated) return 0;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        // In a Wayland session the missing X server is XWayland: say so, and
        // end as a program that cannot start, not as one that broke.
        if (wayland_session()) {
            diag_err(k_needs_xwayland_text);
            return 1;
        }
        return fail("failed to initialise GTK: cannot open the display");
    }
    gdk_set_program_class(ctx.identifier.c_str());  // GTK's start-up set it from the name, capitalised
    ctx_ = std::move(ctx);
    runtime::start();

    set_up_web_context();

    // The declared windows, the tray icon and the setup step, in the loop's
    // first turn.
    auto self = shared_from_this();
    std::weak_ptr<GtkApp> weak = self;
    auto source = [weak]() -> std::shared_ptr<AppHandle> { return weak.lock(); };
    tray_ = make_gtk_tray_service(source);
    for (const auto& service : services_) {
        if (service == "global-shortcut") shortcuts_ = make_gtk_shortcut_service(source, ctx_.identifier);
    }
    gtk_main::post([self] {
        // The declared windows first: creating the view starts WebKit's web
        // process, whose start-up is most of the time to the painted page,
        // so it runs while the tray icon is declared and the setup step
        // registers the shortcut.
        for (const auto& config : self->ctx_.windows) {
            if (config.create) self->create_window(config);
        }
        // Then the declared tray icon, before the setup step.
        if (const auto& t = self->ctx_.tray) {
            GtkTrayService::Declaration d;
            d.id = t->id;
            d.app_id = self->ctx_.identifier;
            d.tooltip = t->tooltip.value_or(self->ctx_.product_name);
            d.image = {self->ctx_.default_window_icon, self->ctx_.icon_width, self->ctx_.icon_height};
            d.show_menu_on_left_click = t->show_menu_on_left_click;
            if (auto r = self->tray_->declare(d); !r) {
                diag_err("error while running application: " + r.error());
                std::fflush(nullptr);
                std::_Exit(101);
            }
        }
        if (self->setup_) self->setup_(self);
    });
    if (!exit_requested_) ::gtk_main();
    return exit_code_;
}

namespace {

class GtkAppBuilder : public AppBuilder {
public:
    explicit GtkAppBuilder(GtkOptions options) : app_(std::make_shared<GtkApp>(options)) {}
    StateRegistry& state() override { return app_->state(); }
    void setup(SetupStep step) override { app_->setup_ = std::move(step); }
    void add_service(const std::string& name) override { app_->services_.push_back(name); }
    void invoke_handler(CommandHandler handler) override { app_->handler_ = std::move(handler); }
    Result<int> run(context::AppContext ctx) override { return app_->run(std::move(ctx)); }

private:
    std::shared_ptr<GtkApp> app_;
};

}  // namespace

std::unique_ptr<AppBuilder> make_gtk_app_builder(GtkOptions options) {
    return std::make_unique<GtkAppBuilder>(options);
}

}  // namespace quillfen::gtk