#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillfen {

// A small JSON text reader that knows where it is. The settings file's errors
// must end with " at line L column C" and must report a key given twice, which
// a parse-into-a-tree reader cannot tell us, so the settings decoder walks the
// text with this reader instead of parsing it first.
class JsonReader {
public:
    static constexpr int kMaxDepth = 128;

    explicit JsonReader(std::string_view text) : text_(text) {}

    // Next non-white-space byte without consuming it; -1 at the end.
    int peek_non_ws();
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void bump() { ++pos_; }
    std::size_t offset() const { return pos_; }

    // A whole value (any type), parsed into a tree; `depth` counts the
    // containers already open around it.
    Result<Json> read_value(int depth);
    // A string whose opening quote is the next byte.
    Result<std::string> read_string();

    // Error texts with the position suffix: syntax errors sit at the byte
    // about to be read, data errors at the last byte of the value read.
    std::string error_at_peek(std::string_view message) const;
    std::string error_here(std::string_view message) const;
    // After the top-level value only white space may follow.
    Result<void> expect_end();

private:
    std::string position_suffix(std::size_t index) const;
    Result<Json> read_number();
    Result<std::uint32_t> read_hex4();
    Result<void> read_unicode_escape(std::string& out);
    Result<void> read_ident(std::string_view rest);

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Checks the nesting depth of a JSON text without parsing it, so that a
// payload nested deeper than any record we take is refused with a clear error
// instead of exhausting the stack of whatever parses it next.
bool json_nesting_within(std::string_view text, int limit);

}  // namespace quillfen
