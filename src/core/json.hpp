#pragma once

#include <nlohmann/json.hpp>

namespace quillfen {

// Keys keep their insertion order, so records are written in declaration order.
using Json = nlohmann::ordered_json;

// Compact text of a value; invalid UTF-8 inside strings is replaced, never thrown.
std::string to_compact_text(const Json& value);

}  // namespace quillfen
