/*
 * Builds the decoder's error texts. `found_text` names a JSON value by its kind and, for scalars,
 * its content. It uses `float_digits` for floating point and `debug_quoted` for strings. The
 * `*_text` functions add the fixed wording around it.
 */
#include "core/decode_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace quillfen {
namespace {

// The shortest digits that read back as the same number, written out in
// fixed notation (never with an exponent), with ".0" added when it would
// otherwise look like an integer: 1e20 is "100000000000000000000.0".
std::string float_digits(double d) {
    // Non-finite values skip the digit layout and get fixed words.
    if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
    char buffer[64];
    // With no precision given, `to_chars` writes the shortest digits that read back exactly. 64
    // bytes is more than any double needs in scientific form.
    auto r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    std::string sci(buffer, r.ptr);  // [-]D[.DDD]e[+-]XX
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e = sci.find('e');
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string digits = sci.substr(0, e);
    // Worked example, 1.5e-3: `sci` is "1.5e-03", the exponent is -3, the digits are "15" and the
    // point is -2, giving "0.0015".
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    // The value is 0.DIGITS times ten to the power (exponent + 1).
    const int point = exponent + 1;
    std::string text;
    // Zero comes out as "0e+00": the digits are "0" and the point is 1, so the second branch gives
    // "0.0", and negative zero gives "-0.0".
    if (point <= 0) {
        text = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        text = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
        text = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return sign + text;
}

}  // namespace

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The C1 controls U+0080..U+009F, two bytes in UTF-8 (C2 80..C2 9F),
        // are escaped as the C0 ones are: a terminal may act on them.
        if (c == 0xC2 && i + 1 < s.size()) {
            const unsigned char next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "\\u{%x}", next);
                out += hex;
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "\\u{%x}", c);
                    out += hex;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}


std::string found_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        // Each scalar kind is named and shown between backticks. Containers are named only by
        // kind.
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + float_digits(value.get<double>()) + "`";
        case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        // A discarded value is described as null.
        case Json::value_t::discarded: return "null";
    }
    return "null";
}

// Differs from `invalid_value_text` only in its first word.
std::string invalid_type_text(const Json& value, std::string_view expectation) {
    return "invalid type: " + found_text(value) + ", expected " + std::string(expectation);
}

std::string invalid_value_text(const Json& value, std::string_view expectation) {
    return "invalid value: " + found_text(value) + ", expected " + std::string(expectation);
}

std::string invalid_length_text(std::size_t length, std::string_view expectation) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expectation);
}

std::string missing_field_text(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field_text(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

}  // namespace quillfen
