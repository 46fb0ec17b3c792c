#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/system_info.hpp"
#include "update/http_client.hpp"

namespace quillfen {

struct FeedbackInput {
    std::string feedback_type;
    std::string title;
    std::string description;
    std::optional<std::string> email;
    bool include_system_info = false;
};

// The issue's body: the description, then, when there is anything to add, a
// "---" separator and the contact and system lines.
std::string compose_feedback_body(const FeedbackInput& input, const std::optional<SystemInfo>& system);
// {"body":...,"labels":[type],"title":...}: keys in alphabetical order.
Json feedback_issue_object(const FeedbackInput& input, const std::optional<SystemInfo>& system);

// Posts the issue with `client`; the token goes only into the request header.
Result<void> post_feedback_issue(const HttpClient& client, const std::string& issues_url, const std::string& token,
                                 const Json& issue);

// The command: a client from the settings, the installation's token, the post.
Result<void> submit_feedback(const FeedbackInput& input, const std::optional<std::string>& proxy_setting);

}  // namespace quillfen
