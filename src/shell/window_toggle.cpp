#include "shell/window_toggle.hpp"

#include "context/app_context.hpp"
#include "core/app_state.hpp"
#include "core/diag.hpp"
#include "shell/app_handle.hpp"
#include "shell/tray_handlers.hpp"

namespace quillfen {
namespace {

std::shared_ptr<platform::Window> find_main_window() {
    auto app = APP_HANDLE.get();
    if (!app) {
        diag_out("APP_HANDLE尚未初始化");
        return nullptr;
    }
    auto window = app->get_window(context::k_main_window_label);
    if (!window) diag_out("未找到主窗口");
    return window;
}

}  // namespace

void show_main_window() {
    auto window = find_main_window();
    if (!window) return;
    diag_out("显示主窗口");
    (void)window->show();
    (void)window->set_focus();
}

void toggle_main_window() {
    auto window = find_main_window();
    if (!window) return;
    diag_out("正在切换窗口显示状态...");
    auto visible = window->is_visible();
    if (!visible) {
        diag_out("无法获取窗口可见性状态: " + visible.error() + "，尝试显示窗口");
        (void)window->show();
        (void)window->set_focus();
        return;
    }
    // A minimised window is out of sight as a hidden one is (it is how a
    // window is put away without a tray to hide it to): one press brings it
    // back, where hiding it would take it further away.
    const bool minimized = *visible && window->is_minimized().value_or(false);
    if (*visible && !minimized) {
        diag_out("窗口当前可见，正在隐藏");
        // Without a tray host nothing would bring a hidden window back but
        // this shortcut: it is minimised instead, as the close button does.
        const auto app = APP_HANDLE.get();
        if (auto r = hide_to_tray(app.get(), *window); r) diag_out("窗口已成功隐藏");
        else diag_out("隐藏窗口失败: " + r.error());
        return;
    }
    diag_out("窗口当前隐藏，正在显示");
    auto shown = minimized ? window->unminimize() : Result<void>{};
    if (shown) shown = window->show();
    if (shown) diag_out("窗口已成功显示");
    else diag_out("显示窗口失败: " + shown.error());
    if (auto r = window->set_focus(); r) diag_out("窗口已成功获得焦点");
    else diag_out("设置窗口焦点失败: " + r.error());
}

}  // namespace quillfen
