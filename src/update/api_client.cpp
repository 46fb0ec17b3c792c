#include "update/api_client.hpp"

#include "core/app_state.hpp"
#include "core/diag.hpp"

namespace quillfen {

Result<HttpClient> build_api_client(std::chrono::milliseconds timeout, std::string_view proxy_label) {
    auto app = APP_HANDLE.get();
    if (!app) return fail("APP_HANDLE未初始化");
    std::optional<AppSettings> held;
    if (auto state = app->lookup_managed_state<AppState>()) held = state->copy_settings();
    const AppSettings settings = held ? *held : default_app_settings();

    HttpClientConfig config;
    config.timeout = timeout;
    if (settings.proxy && !settings.proxy->empty()) {
        auto proxy = read_proxy_address(*settings.proxy);
        if (!proxy) {
            diag_out("设置代理失败: " + proxy.error().describe() + ", 将尝试直接连接");
        } else {
            diag_out(std::string(proxy_label) + proxy->display);
            config.proxy = std::move(*proxy);
        }
    }
    auto client = HttpClient::build(std::move(config));
    if (!client) return fail("创建 HTTP 客户端失败: " + client.error().describe() + "。请检查网络连接或代理设置。");
    return std::move(*client);
}

}  // namespace quillfen
