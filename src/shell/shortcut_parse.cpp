// The text form of a shortcut: segments joined by "+", modifier words and key
// words compared in lower case; the last key named wins.
#include <optional>
#include <string>
#include <vector>

#include "shell/shortcut.hpp"

namespace quillfen {

using platform::KeyCode;

const Shortcut DEFAULT_SHORTCUT{platform::MOD_ALT, KeyCode::Space};

namespace {

// Decodes one UTF-8 character at `i` (or a lone byte when malformed) and
// gives its code point and length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const unsigned char c = s[i];
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) n = 1;
    if (n == 1) {
        len = 1;
        return c;
    }
    char32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = n;
    return cp;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
    // Leading white space.
    while (!s.empty()) {
        std::size_t len;
        if (!is_unicode_white_space(decode_at(s, 0, len))) break;
        s.remove_prefix(len);
    }
    // Trailing: find the start of the last character by skipping continuation bytes.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
        std::size_t len;
        char32_t c = decode_at(s, start, len);
        if (start + len != s.size() || !is_unicode_white_space(c)) break;
        s.remove_suffix(len);
    }
    return s;
}

// Lower case as far as it matters for the words below, which are ASCII: the
// one non-ASCII character whose lower case is ASCII is the Kelvin sign ("k").
// Other characters stay as they are and so match no word.
std::string lower_for_words(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        char32_t c = decode_at(s, i, len);
        if (c == 0x212A) {
            out.push_back('k');
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::optional<std::uint8_t> modifier_word(const std::string& w) {
    if (w == "ctrl" || w == "control") return platform::MOD_CONTROL;
    if (w == "alt") return platform::MOD_ALT;
    if (w == "shift") return platform::MOD_SHIFT;
    if (w == "win" || w == "meta" || w == "super" || w == "command") return platform::MOD_SUPER;
    return std::nullopt;
}

std::optional<KeyCode> key_word(const std::string& w) {
    if (w.size() == 1 && w[0] >= '0' && w[0] <= '9') return KeyCode(int(KeyCode::Digit0) + (w[0] - '0'));
    if (w.size() >= 2 && w.size() <= 3 && w[0] == 'f') {
        const std::string digits = w.substr(1);
        static const char* const numbers[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"};
        for (int n = 0; n < 12; ++n) {
            if (digits == numbers[n]) return KeyCode(int(KeyCode::F1) + n);
        }
    }
    static const struct {
        const char* word;
        KeyCode key;
    } words[] = {
        {"space", KeyCode::Space},       {"enter", KeyCode::Enter},         {"return", KeyCode::Enter},
        {"escape", KeyCode::Escape},     {"esc", KeyCode::Escape},          {"tab", KeyCode::Tab},
        {"backspace", KeyCode::Backspace}, {"delete", KeyCode::Delete},     {"del", KeyCode::Delete},
        {"insert", KeyCode::Insert},     {"ins", KeyCode::Insert},          {"home", KeyCode::Home},
        {"end", KeyCode::End},           {"pageup", KeyCode::PageUp},       {"pagedown", KeyCode::PageDown},
        {"capslock", KeyCode::CapsLock}, {"up", KeyCode::ArrowUp},          {"down", KeyCode::ArrowDown},
        {"left", KeyCode::ArrowLeft},    {"right", KeyCode::ArrowRight},
    };
    for (const auto& entry : words) {
        if (w == entry.word) return entry.key;
    }
    return std::nullopt;
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
    Shortcut result{0, KeyCode::Space};
    bool has_key = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = text.find('+', start);
        const std::string_view raw = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        const std::string_view segment = trim_unicode(raw);
        const std::string word = lower_for_words(segment);
        if (auto mod = modifier_word(word)) {
            result.modifiers |= *mod;
        } else if (auto key = key_word(word)) {
            result.key = *key;
            has_key = true;
        } else if (!segment.empty()) {
            const char first = segment[0];
            if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
                const int letter = (first >= 'a' ? first - 'a' : first - 'A');
                result.key = KeyCode(int(KeyCode::KeyA) + letter);
                has_key = true;
            }
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (!has_key) return fail("无法解析快捷键: " + std::string(text));
    return result;
}

}  // namespace quillfen
