#pragma once

#include <string>

#include "core/json.hpp"

namespace quillfen {

// The project's version in CMakeLists.txt, its one source.
inline constexpr const char* APP_VERSION = QUILLFEN_VERSION;

struct SystemInfo {
    std::string os;
    std::string app_version;
};

// The build's own words for the system, fixed at build time; nothing is
// queried at run time.
SystemInfo get_system_info();
Json system_info_to_json(const SystemInfo& info);

}  // namespace quillfen
