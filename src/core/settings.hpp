#pragma once

#include <cstddef>
#include <expected>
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

// Larger than any settings file we write by far; a bigger one is not ours.
inline constexpr std::size_t kSettingsFileMaxBytes = 1 << 20;

// The settings file's text. Only a regular file of at most
// kSettingsFileMaxBytes is read; a folder, a FIFO or a device is refused
// without waiting on it. The error is the read error's text.
Result<std::string> read_settings_file(const std::string& path);

// Writes the pretty form of `settings` as the file's whole new content,
// atomically: through a symbolic link to its target, keeping an existing
// file's mode and creating a new one readable by its owner alone (it can hold
// proxy credentials).
struct SettingsWriteError {
    enum class Step { encode, create, write } step;
    std::string text;
};
std::expected<void, SettingsWriteError> write_settings_file(const std::string& path, const AppSettings& settings);

}  // namespace quillfen
