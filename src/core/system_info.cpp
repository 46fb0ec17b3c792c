/*
 * Picks the operating system and processor words at compile time from predefined macros and
 * reports them with the build's version, either as a SystemInfo or as a JSON object with "os" and
 * "app_version" keys.
 */
#include "core/system_info.hpp"

namespace quillfen {
namespace {
constexpr const char* kOsWord =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif
// A processor not matched here, or a build for another platform, gets "unknown" rather than
// failing to compile.
constexpr const char* kArchWord =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#else
    "unknown";
#endif
}  // namespace

SystemInfo get_system_info() {
    return SystemInfo{std::string(kOsWord) + " " + kArchWord + " " + kOsWord, APP_VERSION};
}

Json system_info_to_json(const SystemInfo& info) {
    Json out = Json::object();
    out["os"] = info.os;
    out["app_version"] = info.app_version;
    return out;
}

}  // namespace quillfen
