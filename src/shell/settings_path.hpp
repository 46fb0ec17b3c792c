#pragma once

#include <string>

#include "core/result.hpp"

namespace quillfen {

// <roaming folder>/quillfen/settings.json, creating the folder when missing.
Result<std::string> get_settings_path();

}  // namespace quillfen
