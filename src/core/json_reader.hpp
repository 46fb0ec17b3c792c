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

    // The object whose "{" is the next byte, `depth` containers deep: each
    // key goes to `on_key` as soon as it is read, then it and its value go
    // to `on_value`. Either may refuse with a bare text, which gets the
    // position of what was just read. One walk for every object we read, so
    // the settings file and a page message word a syntax error alike.
    template <typename OnKey, typename OnValue>
    Result<void> read_object(int depth, OnKey&& on_key, OnValue&& on_value);
    // The array whose "[" is the next byte, each element to `on_element`.
    // After `max_elements` only the closing "]" may follow.
    template <typename OnElement>
    Result<void> read_array(int depth, OnElement&& on_element, std::size_t max_elements = SIZE_MAX);

    // Error texts with the position suffix: syntax errors sit at the byte
    // about to be read, data errors at the last byte of the value read.
    std::string error_at_peek(std::string_view message) const;
    std::string error_here(std::string_view message) const;
    // After the top-level value only white space may follow.
    Result<void> expect_end();

private:
    // Steps into the container whose opening byte is next, `depth`
    // containers deep; true when `close` ends it at once (and is consumed).
    Result<bool> enter(int depth, char close);
    std::string position_suffix(std::size_t index) const;
    Result<Json> read_number();
    Result<std::uint32_t> read_hex4();
    Result<void> read_unicode_escape(std::string& out);
    Result<void> read_ident(std::string_view rest);

    std::string_view text_;
    std::size_t pos_ = 0;
};

template <typename OnKey, typename OnValue>
Result<void> JsonReader::read_object(int depth, OnKey&& on_key, OnValue&& on_value) {
    auto empty = enter(depth, '}');
    if (!empty) return fail(empty.error());
    if (*empty) return {};
    int n = peek_non_ws();
    for (;;) {
        if (n == -1) return fail(error_at_peek("EOF while parsing an object"));
        if (n != '"') return fail(error_at_peek("key must be a string"));
        auto key = read_string();
        if (!key) return fail(key.error());
        if (Result<void> r = on_key(*key); !r) return fail(error_here(r.error()));
        n = peek_non_ws();
        if (n == -1) return fail(error_at_peek("EOF while parsing an object"));
        if (n != ':') return fail(error_at_peek("expected `:`"));
        bump();
        auto value = read_value(depth + 1);
        if (!value) return fail(value.error());
        if (Result<void> r = on_value(std::move(*key), std::move(*value)); !r) return fail(error_here(r.error()));
        n = peek_non_ws();
        if (n == '}') {
            bump();
            return {};
        }
        if (n == -1) return fail(error_at_peek("EOF while parsing an object"));
        if (n != ',') return fail(error_at_peek("expected `,` or `}`"));
        bump();
        n = peek_non_ws();
        if (n == '}') return fail(error_at_peek("trailing comma"));
    }
}

template <typename OnElement>
Result<void> JsonReader::read_array(int depth, OnElement&& on_element, std::size_t max_elements) {
    auto empty = enter(depth, ']');
    if (!empty) return fail(empty.error());
    if (*empty) return {};
    for (std::size_t count = 1;; ++count) {
        auto value = read_value(depth + 1);
        if (!value) return fail(value.error());
        if (Result<void> r = on_element(std::move(*value)); !r) return fail(error_here(r.error()));
        int n = peek_non_ws();
        if (n == ']') {
            bump();
            return {};
        }
        const bool full = count == max_elements;
        if (n == -1) return fail(error_at_peek("EOF while parsing a list"));
        if (n != ',') return fail(error_at_peek(full ? "trailing characters" : "expected `,` or `]`"));
        bump();
        n = peek_non_ws();
        if (n == ']') return fail(error_at_peek("trailing comma"));
        if (full) return fail(error_at_peek("trailing characters"));
    }
}

// Checks the nesting depth of a JSON text without parsing it, so that a
// payload nested deeper than any record we take is refused with a clear error
// instead of exhausting the stack of whatever parses it next.
bool json_nesting_within(std::string_view text, int limit);

}  // namespace quillfen
