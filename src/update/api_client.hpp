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

// What becomes of a proxy text the client cannot use.
enum class UnusableProxy {
    go_direct,  // reported, and the request goes without it: the update check and feedback
    fail,       // the call fails with the reason: a test of that proxy, which must not pass without it
};

// A client for one command call: the whole-request time-out and the user's
// proxy setting, which the caller takes from the held settings (or, for a
// test of a proxy, the text to test: nothing or an empty text is then no
// proxy to test, and fails as well).
Result<HttpClient> build_api_client(std::chrono::milliseconds timeout, std::string_view proxy_label,
                                    const std::optional<std::string>& proxy_setting,
                                    UnusableProxy unusable = UnusableProxy::go_direct);

}  // namespace quillfen
