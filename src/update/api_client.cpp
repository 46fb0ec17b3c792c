/*
 * Makes the HTTP client for one command, with the given time-out and, when one is set or demanded,
 * the user's proxy.
 */
#include "update/api_client.hpp"

#include "core/diag.hpp"

namespace quillfen {

Result<HttpClient> build_api_client(std::chrono::milliseconds timeout, std::string_view proxy_label,
                                    const std::optional<std::string>& proxy_setting, UnusableProxy unusable) {
    HttpClientConfig config;
    config.timeout = timeout;
    const bool required = unusable == UnusableProxy::fail;
    // With go_direct, an absent or empty setting skips proxy parsing and the client connects
    // directly. With fail, even an empty text is parsed, and its error is returned.
    if (required || (proxy_setting && !proxy_setting->empty())) {
        auto proxy = read_proxy_address(proxy_setting.value_or(""));
        if (!proxy && required) {
            return fail("代理地址无法使用: " + proxy.error().describe() +
                        "。请填写 http 或 https 代理的地址，例如 http://127.0.0.1:7890");
        }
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
