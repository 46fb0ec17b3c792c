/*
 * Turns the feedback form into a GitHub issue object and posts it with the installation's token.
 * submit_feedback builds the client first and then composes the issue, adding system information
 * only when asked. A missing issues URL or token fails before anything is sent.
 */
#include "update/feedback.hpp"

#include "update/api_client.hpp"
#include "update/installation.hpp"

namespace quillfen {

std::string compose_feedback_body(const FeedbackInput& input, const std::optional<SystemInfo>& system) {
    std::string block;
    // An empty email counts as none.
    if (input.email && !input.email->empty()) block += "联系邮箱: " + *input.email + "\n\n";
    if (system) {
        block += "系统信息:\n- 操作系统: " + system->os + "\n- 应用版本: " + system->app_version + "\n\n";
    }
    // With no email and no system info, the body is the description alone, with no separator. An
    // email of "a@b" alone appends "\n\n---\n\n" and the contact line.
    if (block.empty()) return input.description;
    return input.description + "\n\n---\n\n" + block;
}

Json feedback_issue_object(const FeedbackInput& input, const std::optional<SystemInfo>& system) {
    Json issue = Json::object();
    issue["body"] = compose_feedback_body(input, system);
    issue["labels"] = Json::array({input.feedback_type});
    issue["title"] = input.title;
    return issue;
}

Result<void> post_feedback_issue(const HttpClient& client, const std::string& issues_url, const std::string& token,
                                 const Json& issue) {
    HttpRequest request;
    request.method = HttpRequest::Method::post;
    request.url = issues_url;
    request.headers = {{"User-Agent", APP_USER_AGENT}, {"Authorization", "token " + token}};
    request.json_body = to_compact_text(issue);
    // With read_body false, send stops at the final response's headers, so only the status decides
    // the outcome.
    request.read_body = false;  // the created issue is not looked at
    auto response = client.send(request);
    if (!response) {
        // Said in words of its own: the user's text was not sent, though the
        // network answered.
        if (const long status = response.error().refused_redirect) {
            return fail("提交反馈失败: 服务器把请求重定向到了其他地址（" + status_with_reason(status) +
                        "），反馈没有提交。如果您的网络需要先登录（例如公共 Wi-Fi），请登录后重试。");
        }
        return fail("提交反馈失败: " + response.error().describe());
    }
    // Any status outside 200 to 299 fails, for example a 401 for a rejected token.
    if (response->status < 200 || response->status > 299) {
        return fail("GitHub API 返回错误: " + status_with_reason(response->status));
    }
    return {};
}

Result<void> submit_feedback(const FeedbackInput& input, const std::optional<std::string>& proxy_setting) {
    auto client = build_api_client(FEEDBACK_HTTP_TIMEOUT, "使用自定义代理提交反馈: ", proxy_setting);
    if (!client) return fail(client.error());
    std::optional<SystemInfo> system;
    if (input.include_system_info) system = get_system_info();
    const Json issue = feedback_issue_object(input, system);

    const InstallationSettings installation = load_installation_settings();
    auto url = issues_api_url(installation);
    if (!url) return fail(url.error());
    // Checked after the URL, so a missing URL is reported ahead of a missing token.
    if (!installation.feedback_api_token) return fail("未配置反馈令牌");
    return post_feedback_issue(*client, *url, *installation.feedback_api_token, issue);
}

}  // namespace quillfen
