#include "update/repository_page.hpp"

#include <algorithm>
#include <string_view>

namespace quillfen {
namespace {

// Owner and repository names of the hosting services are plain words; any
// other character would let an installation file reshape the address.
bool plain_name(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && std::ranges::all_of(s, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.';
    });
}

bool plain_host(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == ':' || c == '[' || c == ']';
    });
}

}  // namespace

std::optional<std::string> repository_page_url(const InstallationSettings& settings) {
    if (!settings.api_base_url || !settings.repository_owner || !settings.repository_name) return std::nullopt;
    if (!plain_name(*settings.repository_owner) || !plain_name(*settings.repository_name)) return std::nullopt;
    std::string_view base = *settings.api_base_url;
    std::string_view scheme;
    for (std::string_view s : {"https://", "http://"}) {
        if (base.starts_with(s)) scheme = s;
    }
    if (scheme.empty()) return std::nullopt;
    std::string_view host = base.substr(scheme.size());
    host = host.substr(0, host.find_first_of("/?#"));
    // The public service answers its API on "api." + the web host; an
    // enterprise installation keeps one host and puts the API under a path.
    if (host.starts_with("api.")) host.remove_prefix(4);
    if (!plain_host(host)) return std::nullopt;
    return std::string(scheme) + std::string(host) + "/" + *settings.repository_owner + "/" +
           *settings.repository_name;
}

}  // namespace quillfen
