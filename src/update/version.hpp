#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quillfen {

// Release tags are compared part by part as numbers. The comparison never
// fails: a part that is not a plain decimal number reads as 0, so a suffix
// such as "-beta" can never make a release look newer on its own.
std::vector<std::uint32_t> parse_version_parts(std::string_view text);

// True when `latest` is newer than `current`; equal versions are not newer.
bool is_newer_version(std::string_view current, std::string_view latest);

}  // namespace quillfen
