/*
 * Splits version text at dots into numbers and compares them part by part, reading any part that
 * is not plain digits as 0.
 */
#include "update/version.hpp"

#include <algorithm>

namespace quillfen {
namespace {

// An optional single "+", then one or more ASCII digits, at most 2^32 - 1;
// anything else is 0.
std::uint32_t read_part(std::string_view part) {
    // "+5" reads as 5, but "++5" reads as 0 because only one "+" is dropped.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the value never passes (2^32 - 1) * 10 + 9.
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// Every dot yields a part, so "1..2" gives [1, 0, 2], "1.2." gives [1, 2, 0] and "" gives [0].
std::vector<std::uint32_t> parse_version_parts(std::string_view text) {
    std::vector<std::uint32_t> parts;
    for (;;) {
        std::size_t dot = text.find('.');
        parts.push_back(read_part(text.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

bool is_newer_version(std::string_view current, std::string_view latest) {
    auto a = parse_version_parts(current);
    auto b = parse_version_parts(latest);
    std::size_t n = std::max(a.size(), b.size());
    // Zero padding makes "1.2" and "1.2.0" equal, while "1.2.1" is newer than "1.2".
    a.resize(n, 0);
    b.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // The first differing part decides: "1.10" beats "1.9" because 10 > 9.
        if (a[i] != b[i]) return b[i] > a[i];
    }
    return false;
}

}  // namespace quillfen
