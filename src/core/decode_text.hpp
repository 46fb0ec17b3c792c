#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quillfen {

// The decoder's own words, shared by the settings file, the command arguments
// and the records they carry, so each text is made in one place.
// A text between double quotation marks with quotation marks, reverse
// solidi and control characters escaped, as the decoder's texts show strings.
std::string debug_quoted(std::string_view text);
std::string found_text(const Json& value);  // "integer `5`", "string \"a\"", "map", ...
std::string invalid_type_text(const Json& value, std::string_view expectation);
std::string invalid_value_text(const Json& value, std::string_view expectation);
std::string invalid_length_text(std::size_t length, std::string_view expectation);
std::string missing_field_text(std::string_view field);
std::string duplicate_field_text(std::string_view field);

}  // namespace quillfen
