#pragma once

#include <optional>
#include <string>

namespace quillfen::platform {

// The user's roaming application-data folder: $XDG_CONFIG_HOME, else
// $HOME/.config; neither set (or set empty) gives no folder.
std::optional<std::string> roaming_app_data_folder();

// The temporary folder: $TMPDIR, else /tmp.
std::string temp_folder();

}  // namespace quillfen::platform
