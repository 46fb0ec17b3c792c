// The permissions granted to the page: which of the framework's service
// commands ("plugin:{group}|{command}") the bridge carries out. Resolved at
// build time into one table of allowed commands, every entry for local content
// (the page of our own scheme), every window, no scope.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillfen::context {

// Where a call comes from: the page served out of the embedded assets, or any
// other origin.
enum class CallOrigin { local, remote };

struct GrantEntry {
    CallOrigin context = CallOrigin::local;
    std::vector<std::string> window_patterns;  // "*" matches every label
    std::vector<std::string> webview_patterns;
};

bool is_service_command(std::string_view name);

// The grant entries of one command that match the call, or none: refused.
std::vector<GrantEntry> matching_grants(std::string_view name, CallOrigin origin, std::string_view window_label,
                                        std::string_view webview_label);

// The allowed table's keys, in the order of the grant.
const std::vector<std::string>& allowed_service_commands();

// "Command {name} not allowed by ACL"
std::string acl_refusal_text(std::string_view name);

}  // namespace quillfen::context
