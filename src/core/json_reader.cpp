/*
 * Strict JSON reader over one text buffer, with errors that end in " at line L column C".
 * `read_value` dispatches on the first character after whitespace to the identifier, string,
 * number, array or object reader. Each reader consumes input with `peek` and `bump` and returns a
 * `Result`. `enter` checks nesting depth at an opening bracket, and `expect_end` rejects anything
 * after the top-level value. `json_nesting_within` is a separate raw scan that counts bracket
 * depth without parsing.
 */
#include "core/json_reader.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdint>

namespace quillfen {
namespace {
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Writes one to four UTF-8 bytes. For example, U+00E9 becomes C3 A9. `read_unicode_escape` only
// ever passes values up to 0x10FFFF that are not surrogates.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}
}  // namespace

int JsonReader::peek_non_ws() {
    while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return peek();
}

// The line is 1 plus the number of newlines before `index`, and the column is the distance in
// bytes from the line's start. The callers pass one past a character, so the column is that
// character's 1-based position. In "[1,x]" with the reader at 'x', `error_at_peek` passes 4 and
// reports column 4.
std::string JsonReader::position_suffix(std::size_t index) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

std::string JsonReader::error_at_peek(std::string_view message) const {
    // Names the next unread character. At the end of the text the clamp makes it name the last
    // character instead.
    return std::string(message) + position_suffix(std::min(text_.size(), pos_ + 1));
}

// Names the character consumed last, since every caller bumps before failing.
std::string JsonReader::error_here(std::string_view message) const {
    return std::string(message) + position_suffix(pos_);
}

Result<void> JsonReader::expect_end() {
    // Trailing whitespace is allowed. Anything else after the value is an error.
    if (peek_non_ws() != -1) return fail(error_at_peek("trailing characters"));
    return {};
}

// `rest` holds the letters after the first, which `read_value` has already consumed. Each
// character is bumped before it is compared, so the error names the mismatched character: "nulx"
// fails at column 4.
Result<void> JsonReader::read_ident(std::string_view rest) {
    for (char expected : rest) {
        int c = peek();
        if (c == -1) return fail(error_here("EOF while parsing a value"));
        bump();
        if (c != static_cast<unsigned char>(expected)) return fail(error_here("expected ident"));
    }
    return {};
}

Result<std::string> JsonReader::read_string() {
    // Precondition: the reader is at the opening quotation mark.
    bump();  // opening quote
    std::string out;
    for (;;) {
        int c = peek();
        if (c == -1) return fail(error_here("EOF while parsing a string"));
        bump();
        if (c == '"') return out;
        // Unescaped control characters are refused. The other characters are copied as they are.
        if (c < 0x20) return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        int e = peek();
        if (e == -1) return fail(error_here("EOF while parsing a string"));
        bump();
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u':
                // The decoded character is appended straight to `out`.
                if (auto r = read_unicode_escape(out); !r) return fail(r.error());
                break;
            default: return fail(error_here("invalid escape"));
        }
    }
}

Result<std::uint32_t> JsonReader::read_hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = peek();
        if (h == -1) return fail(error_here("EOF while parsing a string"));
        bump();
        // Hex digits are accepted in either case.
        int d = (h >= '0' && h <= '9') ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) return fail(error_here("invalid escape"));
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

// A unicode escape is four hex digits; a leading surrogate must be followed by
// the escape of its trailing half, and the two make one character.
Result<void> JsonReader::read_unicode_escape(std::string& out) {
    auto first = read_hex4();
    if (!first) return fail(first.error());
    std::uint32_t cp = *first;
    // A value in DC00..DFFF that does not follow a leading half is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (peek() != '\\') return fail(error_here("unexpected end of hex escape"));
        bump();
        if (peek() != 'u') return fail(error_here("unexpected end of hex escape"));
        bump();
        auto second = read_hex4();
        if (!second) return fail(second.error());
        if (*second < 0xDC00 || *second > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
}

Result<Json> JsonReader::read_number() {
    const std::size_t start = pos_;
    bool negative = false;
    bool is_float = false;
    if (peek() == '-') {
        negative = true;
        bump();
    }
    int c = peek();
    if (c == -1) return fail(error_here("EOF while parsing a value"));
    // A leading zero cannot be followed by a digit. "01" fails, and the error names the second
    // digit.
    if (c == '0') {
        bump();
        int n = peek();
        if (n >= '0' && n <= '9') return fail(error_at_peek("invalid number"));
    } else if (c >= '1' && c <= '9') {
        while (peek() >= '0' && peek() <= '9') bump();
    } else {
        // Bumping first makes the error name the character that is not a digit, such as the 'x' in
        // "-x".
        bump();
        return fail(error_here("invalid number"));
    }
    if (peek() == '.') {
        is_float = true;
        bump();
        // A fraction needs at least one digit, so "1." and "1.e5" are refused.
        if (!(peek() >= '0' && peek() <= '9')) {
            return fail(error_at_peek(peek() == -1 ? "EOF while parsing a value" : "invalid number"));
        }
        while (peek() >= '0' && peek() <= '9') bump();
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        bump();
        if (peek() == '+' || peek() == '-') bump();
        if (!(peek() >= '0' && peek() <= '9')) {
            return fail(error_at_peek(peek() == -1 ? "EOF while parsing a value" : "invalid number"));
        }
        while (peek() >= '0' && peek() <= '9') bump();
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Negative integers are read as int64 and others as uint64. A value that overflows its type
    // falls through to a double: 18446744073709551616 and -9223372036854775809 both do. "-0" is
    // excluded by `v != 0`, so it becomes the floating-point -0.0.
    if (!is_float) {
        if (negative) {
            std::int64_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec == std::errc() && r.ptr == last && v != 0) return Json(v);
        } else {
            std::uint64_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec == std::errc() && r.ptr == last) return Json(v);
        }
    }
    // strtod rather than from_chars: not every standard library we build
    // with reads floating point through from_chars.
    const std::string digits(first, last);
    errno = 0;
    // The scan above has already validated the slice, so `strtod` reads all of it.
    double d = std::strtod(digits.c_str(), nullptr);
    // Overflow such as 1e400 is refused, while an underflow to zero or to a subnormal value is
    // accepted.
    if (!std::isfinite(d)) return fail(error_here("number out of range"));
    return Json(d);
}

Result<bool> JsonReader::enter(int depth, char close) {
    // `depth` counts the enclosing containers. The check runs before the bracket is consumed, so
    // the error names the bracket. Precondition: the reader is at the opening bracket.
    if (depth + 1 >= kMaxDepth) return fail(error_at_peek("recursion limit exceeded"));
    bump();
    // Returns true for an empty container, with its closing bracket consumed. Returns false when
    // the reader is at the first element.
    if (peek_non_ws() != close) return false;
    bump();
    return true;
}

Result<Json> JsonReader::read_value(int depth) {
    int c = peek_non_ws();
    switch (c) {
        case -1: return fail(error_at_peek("EOF while parsing a value"));
        // The first letter is consumed here, and `read_ident` checks the rest.
        case 'n': bump(); if (auto r = read_ident("ull"); !r) return fail(r.error()); return Json(nullptr);
        case 't': bump(); if (auto r = read_ident("rue"); !r) return fail(r.error()); return Json(true);
        case 'f': bump(); if (auto r = read_ident("alse"); !r) return fail(r.error()); return Json(false);
        case '"': {
            auto s = read_string();
            if (!s) return fail(s.error());
            return Json(std::move(*s));
        }
        case '[': {
            Json array = Json::array();
            auto r = read_array(depth, [&](Json&& v) -> Result<void> {
                array.push_back(std::move(v));
                return {};
            });
            if (!r) return fail(r.error());
            return array;
        }
        case '{': {
            Json object = Json::object();
            // The key check accepts every key. A key that appears twice overwrites the earlier
            // value and keeps the earlier position, because `operator[]` finds the existing key.
            auto r = read_object(
                depth, [](const std::string&) -> Result<void> { return {}; },
                [&](std::string&& key, Json&& v) -> Result<void> {
                    object[key] = std::move(v);
                    return {};
                });
            if (!r) return fail(r.error());
            return object;
        }
        default:
            // Only '-' or a digit starts a number. A leading '+' or '.' is reported as "expected
            // value".
            if (c == '-' || (c >= '0' && c <= '9')) return read_number();
            return fail(error_at_peek("expected value"));
    }
}

// A quick pre-scan, not a validator. It counts brackets outside strings, and inside a string a
// backslash skips the next character, so \" does not end the string. Unbalanced closing brackets
// drive the depth below zero. "[[1]]" with a limit of 1 returns false at the second '['.
bool json_nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace quillfen
