#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillfen {

// The user's settings: the record held in `AppState` and the content of
// settings.json. Field order is the order of every written form.
struct AppSettings {
    bool minimize_to_tray = false;
    bool auto_launch = false;
    std::optional<std::string> close_action = std::string("minimize");
    std::optional<std::string> global_shortcut = std::string("Alt+Space");
    std::optional<std::string> proxy;

    bool operator==(const AppSettings&) const = default;
};

std::string default_close_action();
std::string default_global_shortcut();
AppSettings default_app_settings();

// The settings file's text: errors end with " at line L column C".
Result<AppSettings> parse_app_settings_text(std::string_view text);
// An already parsed value (the `settings` argument): errors carry no position.
Result<AppSettings> parse_app_settings(const Json& value);

// Pretty form (the file): two-space indent, keys in declaration order, no
// trailing line feed.
Result<std::string> app_settings_to_pretty_json(const AppSettings& settings);
// Compact form (the answer of `get_app_settings`).
Json app_settings_to_json(const AppSettings& settings);

// <roaming folder>/quillfen/settings.json, creating the folder when missing.
Result<std::string> get_settings_path();

}  // namespace quillfen
