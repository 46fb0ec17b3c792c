#pragma once

#include <optional>
#include <string>

#include "core/decode_text.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "update/api_client.hpp"
#include "update/http_client.hpp"

namespace quillfen {

struct UpdateInfo {
    bool has_update = false;
    std::string current_version;
    std::string latest_version;
    std::optional<std::string> download_url;
    std::optional<std::string> release_notes;
};

// The command's answer: keys hasUpdate, currentVersion, latestVersion, then
// downloadUrl and releaseNotes only when present.
Json update_info_to_json(const UpdateInfo& info);
// The form the diagnostic lines show: UpdateInfo { has_update: true, ... }.
std::string update_info_debug_text(const UpdateInfo& info);

// The download address of a release: the first asset whose name ends with an
// installer extension; its browser_download_url, or none.
std::optional<std::string> select_download_asset(const Json& release);

// The hint that follows a send failure in the error text.
std::string_view send_failure_hint(const HttpFailure& failure);

// Asks the release list at `releases_url` with `client` and picks the first
// release newer than the running version; prints the check's lines.
Result<UpdateInfo> check_releases(const HttpClient& client, const std::string& releases_url);

// The command: a client from the settings (or, as a test of a proxy, from
// the proxy to test and nothing else), then the check above.
Result<UpdateInfo> check_for_updates(const std::optional<std::string>& proxy_setting,
                                     UnusableProxy unusable = UnusableProxy::go_direct);

}  // namespace quillfen
