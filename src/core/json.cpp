/*
 * Compact output: no indentation, non-ASCII kept as is, invalid UTF-8 replaced.
 */
#include "core/json.hpp"

namespace quillfen {

std::string to_compact_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quillfen
