#include "platform/known_folders.hpp"

#include <cstdlib>

namespace quillfen::platform {

std::optional<std::string> roaming_app_data_folder() {
    // Only absolute XDG paths count, as the base-directory rules say.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::string(xdg);
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return std::string(home) + "/.config";
    return std::nullopt;
}

std::string temp_folder() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') return std::string(tmp);
    return "/tmp";
}

}  // namespace quillfen::platform
