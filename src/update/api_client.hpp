#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "update/http_client.hpp"

namespace quillfen {

inline constexpr const char* APP_USER_AGENT = "Quillfen-Toolbox";
inline constexpr std::chrono::seconds UPDATE_HTTP_TIMEOUT{10};
inline constexpr std::chrono::seconds FEEDBACK_HTTP_TIMEOUT{30};

// A client for one command call: the whole-request time-out and the user's
// proxy setting, which the caller takes from the held settings. A refused
// proxy text is reported and the request goes without it.
Result<HttpClient> build_api_client(std::chrono::milliseconds timeout, std::string_view proxy_label,
                                    const std::optional<std::string>& proxy_setting);

}  // namespace quillfen
