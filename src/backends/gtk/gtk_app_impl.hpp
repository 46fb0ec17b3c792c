// The gtk platform's application, shared by its files: gtk_app.cpp (start-up,
// windows, the app handle), gtk_web_view.cpp (the page and its calls),
// gtk_scheme.cpp (our URL scheme), gtk_dialogs.cpp (file choosers), and
// gtk_window.cpp (the window operations).
//
// Threads: everything GTK runs on the main thread. Operations called from
// other threads are queued to the main loop and waited for; the main thread
// itself never waits on another thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/engine.hpp"
#include "bridge/invocation.hpp"
#include "context/app_context.hpp"
#include "context/permissions.hpp"
#include "gtk/gtk_app.hpp"
#include "gtk/gtk_desktop_services.hpp"
#include "gtk/gtk_handles.hpp"
#include "gtk/gtk_main_thread.hpp"
#include "gtk/gtk_page_bridge.hpp"
#include "gtk/gtk_window.hpp"
#include "platform/process.hpp"

namespace quillfen::gtk {

inline constexpr const char* k_scheme = "quillfen";
inline constexpr const char* k_origin = "quillfen://localhost/";

class GtkApp : public platform::AppHandle, public std::enable_shared_from_this<GtkApp> {
public:
    explicit GtkApp(GtkOptions options) : options_(options), page_key_(make_page_key()) {}

    std::shared_ptr<platform::Window> get_window(std::string_view label) override {
        std::lock_guard guard(lock_);
        if (main_ && label == main_->label()) return main_;
        return nullptr;
    }
    platform::StateRegistry& state() override { return state_; }
    void exit(int code) override {
        if (exit_requested_.exchange(true)) return;
        exit_code_ = code;
        gtk_main::post([] { gtk_main_quit(); });
    }
    Result<void> open_path(const std::string& path) override {
        GErrorHandle error;
        GcharHandle uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
        if (!uri) return fail(gerror_text(error));
        return launch(uri.get());
    }
    std::vector<std::string> window_labels() override {
        std::lock_guard guard(lock_);
        if (!main_) return {};
        return {main_->label()};
    }
    Result<void> app_hide() override {
        if (auto w = get_window(context::k_main_window_label)) return w->hide();
        return {};
    }
    Result<void> app_show() override {
        if (auto w = get_window(context::k_main_window_label)) return w->show();
        return {};
    }
    Result<void> open_url(const std::string& url) override { return launch(url.c_str()); }
    // gtk_dialogs.cpp
    Result<Json> file_dialog(const platform::DialogOptions& options) override;

    Result<void> launch(const char* uri) {
        // Launching may talk to D-Bus and the desktop; do it on the main
        // thread, where GIO's default context lives.
        return gtk_main::wait([&]() -> Result<void> {
            // The handler gets the environment this program was started
            // with, without the switches it set for its own libraries.
            const GObjectHandle<GAppLaunchContext> context(g_app_launch_context_new());
            for (const auto& change : platform::kept_from_children()) {
                if (change.before)
                    g_app_launch_context_setenv(context.get(), change.name.c_str(), change.before->c_str());
                else
                    g_app_launch_context_unsetenv(context.get(), change.name.c_str());
            }
            GErrorHandle error;
            if (!g_app_info_launch_default_for_uri(uri, context.get(), error.out())) return fail(gerror_text(error));
            return {};
        });
    }

    std::shared_ptr<platform::GlobalShortcutService> global_shortcut() override { return shortcuts_; }
    std::shared_ptr<platform::TrayService> tray() override { return tray_; }

    // Filled by the builder.
    GtkOptions options_;
    platform::StateRegistry state_;
    AppBuilder::SetupStep setup_;
    AppBuilder::CommandHandler handler_;
    std::vector<std::string> services_;
    std::shared_ptr<GtkTrayService> tray_;
    std::shared_ptr<platform::GlobalShortcutService> shortcuts_;

    Result<int> run(context::AppContext ctx);

private:
    // gtk_app.cpp: a declared window with its page.
    void create_window(const context::WindowConfig& config);
    void set_up_web_context();
    void bring_forward(const std::string& startup_id);
    // gtk_web_view.cpp: the window's web view, its scripts and the page's calls.
    // A view of the page for the window `config` declares; creating it
    // starts WebKit's web process.
    WebKitWebView* new_web_view(const context::WindowConfig& config);
    // Makes `view` the view of `win` and follows its signals.
    void attach_web_view(GtkMainWindow* win, WebKitWebView* view);
    GObjectHandle<WebKitUserContentManager> page_content();
    void on_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply);
    void start_page_call(Result<PageMessage> decoded, context::CallOrigin origin, AnswerChannel::Sink sink);
    // gtk_scheme.cpp: the embedded page under our own URL scheme.
    static void serve(WebKitURISchemeRequest* request, gpointer self);

    std::mutex lock_;
    std::shared_ptr<GtkMainWindow> main_;
    context::AppContext ctx_;
    WebKitWebContext* web_context_ = nullptr;
    // What tells the calls of our page from other frames' (gtk_page_bridge.hpp).
    const std::string page_key_;
    std::atomic<bool> exit_requested_{false};
    int exit_code_ = 0;
};


}  // namespace quillfen::gtk
