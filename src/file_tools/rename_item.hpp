#pragma once

#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillfen {

// One rename request: the file, and the new name joined to its folder.
struct RenameItem {
    std::string original_path;
    std::string new_name;
};

// An object with both keys, or an array of exactly two texts. The error is
// the bare decoder text (the bridge wraps it in its invalid-args text).
Result<RenameItem> parse_rename_item(const Json& value);

}  // namespace quillfen
