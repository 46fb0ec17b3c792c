#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"

namespace quillfen {

// The settings that address the code-hosting service. They come with the
// installation, never with the program: `installation.json` beside the
// executable, each value overridable by an environment variable
// QUILLFEN_<NAME> (what tests and packagers use). Empty values count as
// missing.
struct InstallationSettings {
    std::optional<std::string> api_base_url;
    std::optional<std::string> repository_owner;
    std::optional<std::string> repository_name;
    std::optional<std::string> feedback_api_token;  // never printed
};

// Reads the file beside /proc/self/exe and applies the environment; an
// unreadable or malformed file counts as absent.
InstallationSettings load_installation_settings();
// The same with the file's folder given (none: environment only).
InstallationSettings load_installation_settings_from(const std::optional<std::string>& folder);

// The two endpoints; "安装配置缺失: NAME" when an address setting is missing.
Result<std::string> releases_api_url(const InstallationSettings& settings);
Result<std::string> issues_api_url(const InstallationSettings& settings);

}  // namespace quillfen
