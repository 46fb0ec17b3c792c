// The text side of the format: the header lines, strict base64 and the
// armoured (base64) form of a whole file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "file_tools/crypt_parts.hpp"

namespace quillfen::crypt_format {
using namespace detail;

namespace detail {

// Maps each cipher to the first header line that names it; the empty view after the switch is
// reached only for a value outside the enum.
std::string_view version_line(PayloadCipher c) {
    switch (c) {
        case PayloadCipher::chacha20_poly1305: return age_version_line;
        case PayloadCipher::aes_256_gcm: return aes256_version_line;
        case PayloadCipher::aes_128_gcm: return aes128_version_line;
    }
    return {};
}

// Views the same bytes as characters without copying, so the result is valid only while `bytes`
// is.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Leaves `rest` and `line` untouched when no line feed remains, so a header cut off inside a line
// is refused rather than read as a final line. The line feed is dropped, but a carriage return
// before it stays in `line` and so fails any exact comparison.
bool next_line(std::string_view& rest, std::string_view& line) {
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) return false;
    line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    return true;
}

// Printable ASCII without the space. An empty string passes, so a caller that needs a non-empty
// argument must check that itself.
bool is_vchar_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Gives -1 for '=' as for any other foreign byte, so padding is refused by `base64_decode`; the
// armour strips it before decoding.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A 32-byte key encodes to 43 characters, fewer than `stanza_line_columns`, so the stanza body is
// one short line and `parse_header` stops after it.
std::string header_text(PayloadCipher cipher, const std::array<std::uint8_t, 16>& salt, int log_n,
                        const std::array<std::uint8_t, 32>& wrapped, const std::array<std::uint8_t, 32>& mac) {
    std::string header;
    header += version_line(cipher);
    header += '\n';
    header += "-> scrypt " + base64_encode(salt) + " " + std::to_string(log_n) + "\n";
    header += base64_encode(wrapped) + "\n";
    header += "--- " + base64_encode(mac) + "\n";
    return header;
}

}  // namespace detail

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // One output character per 6 bits, rounded up: 32 bytes reserve (128 + 2) / 3 = 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte is promoted to int before the shift, so the 24 bits of three bytes fit without
        // loss.
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
        out += b64_alphabet[(v >> 6) & 63];
        out += b64_alphabet[v & 63];
    }
    // No padding is written: one leftover byte gives 2 characters and two give 3. The unused low
    // bits of the last character are zero, which is what the canonical check in `base64_decode`
    // demands.
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
        out += b64_alphabet[(v >> 6) & 63];
    }
    return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Each character carries 6 bits. A length of 1 mod 4 leaves 6 bits, not enough for a byte;
    // lengths of 2 or 3 mod 4 leave 4 or 2 spare bits.
    if (text.size() % 4 == 1) return fail("base64 length");
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = b64_value(c);
        if (v < 0) return fail("base64 character");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Once 8 bits are gathered, the top byte is emitted and masked off. Example: 43 characters
        // give 258 bits, which is 32 bytes and 2 spare bits that must be zero.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    if (acc != 0) return fail("base64 not canonical");
    return out;
}

Result<Header> parse_header(std::string_view data) {
    // Past `max_header_size` no line feed is looked for, so a header that does not end within it
    // fails with "header does not end".
    if (data.size() > max_header_size) data = data.substr(0, max_header_size);
    std::string_view rest = data;
    std::string_view line;
    Header h{};
    if (!next_line(rest, line)) return fail("no version line");
    if (line == age_version_line) h.cipher = PayloadCipher::chacha20_poly1305;
    else if (line == aes256_version_line) h.cipher = PayloadCipher::aes_256_gcm;
    else if (line == aes128_version_line) h.cipher = PayloadCipher::aes_128_gcm;
    else return fail("unknown version line");

    struct Stanza {
        std::vector<std::string_view> args;
        Bytes body;
    };
    std::vector<Stanza> stanzas;
    for (;;) {
        // The offset of this line in `data`, taken before it is split off, so the MAC line's
        // position is known.
        std::size_t line_start = data.size() - rest.size();
        if (!next_line(rest, line)) return fail("header does not end");
        if (line.starts_with("--- ")) {
            std::string_view mac_text = line.substr(4);
            // 43 characters are exactly 32 bytes plus 2 spare bits; any other length cannot be the
            // MAC.
            if (mac_text.size() != 43) return fail("mac length");
            auto mac = base64_decode(mac_text);
            if (!mac || mac->size() != 32) return fail("mac encoding");
            std::copy(mac->begin(), mac->end(), h.mac.begin());
            // Covers the text up to and including "---" but not the space after it, matching the
            // 45 trailing bytes `header_text` leaves out.
            h.mac_input_size = line_start + 3;
            h.size = data.size() - rest.size();
            break;
        }
        if (!line.starts_with("-> ")) return fail("stanza expected");
        Stanza s;
        std::string_view args = line.substr(3);
        for (;;) {
            auto sp = args.find(' ');
            std::string_view arg = args.substr(0, sp);
            // Arguments are separated by single spaces: a double or trailing space yields an empty
            // argument and is refused.
            if (arg.empty() || !is_vchar_text(arg)) return fail("stanza argument");
            s.args.push_back(arg);
            if (sp == std::string_view::npos) break;
            args.remove_prefix(sp + 1);
        }
        std::string body_text;
        // Full 64-column lines continue the body and the first shorter one ends it. A body whose
        // encoding fills whole lines therefore needs an empty final line.
        for (;;) {
            if (!next_line(rest, line)) return fail("stanza body does not end");
            if (line.size() > stanza_line_columns) return fail("stanza body line too long");
            body_text += line;
            if (line.size() < stanza_line_columns) break;
        }
        auto body = base64_decode(body_text);
        if (!body) return fail("stanza body encoding");
        s.body = std::move(*body);
        stanzas.push_back(std::move(s));
    }

    // A passphrase file has its scrypt stanza and nothing else: a second
    // stanza would mean someone else can open the file too.
    if (stanzas.size() != 1) return fail("not exactly one stanza");
    const Stanza& s = stanzas.front();
    if (s.args.size() != 3 || s.args[0] != "scrypt") return fail("not a scrypt stanza");
    auto salt = base64_decode(s.args[1]);
    if (!salt || salt->size() != 16) return fail("scrypt salt");
    std::copy(salt->begin(), salt->end(), h.salt.begin());
    std::string_view log_n = s.args[2];
    // Digits only, with no leading zero, so each work factor has one spelling and "018" is
    // refused.
    if (log_n.empty() || log_n[0] < '1' || log_n[0] > '9' ||
        !std::all_of(log_n.begin(), log_n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fail("scrypt work factor");
    }
    // The digits are quoted in the answer: a header may hold thousands.
    auto too_large = [&] {
        return fail(std::string(work_factor_too_large) +
                    (log_n.size() > 4 ? std::string(log_n.substr(0, 4)) + "…" : std::string(log_n)));
    };
    // Three digits already exceed `max_log_n`, and this keeps `std::stoi` to at most two digits,
    // so it can never throw for range. Example: "123456" answers with "1234…".
    if (log_n.size() > 2) return too_large();
    h.log_n = std::stoi(std::string(log_n));
    if (h.log_n > max_log_n) return too_large();
    if (s.body.size() != 32) return fail("scrypt body length");
    std::copy(s.body.begin(), s.body.end(), h.wrapped_key.begin());
    return h;
}

namespace {

// Whether the edit distance of `a` and `b` (insertions, deletions and
// substitutions of single bytes) is at most 2: only a band of the table is
// needed, and lengths further apart than that never are.
bool within_two_edits(std::string_view a, std::string_view b) {
    // Values are capped at `far`: any distance above 2 counts the same. The length gap is a lower
    // bound on the distance, hence the early refusal.
    constexpr std::size_t most = 2;
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > most) return false;
    constexpr std::size_t far = most + 1;
    std::vector<std::size_t> row(b.size() + 1), next(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = std::min(j, far);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        next[0] = std::min(i, far);
        std::size_t best = next[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The usual three moves: substitution or match from the diagonal, deletion from above
            // and insertion from the left.
            const std::size_t substitute = row[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            next[j] = std::min({substitute, row[j] + 1, next[j - 1] + 1, far});
            best = std::min(best, next[j]);
        }
        // No cell of a later row is smaller than the smallest cell of this one, so once all exceed
        // 2 the distance cannot come back within it.
        if (best > most) return false;
        row.swap(next);
    }
    return row[b.size()] <= most;
}

// A line of `head` (at its start or after a line feed) begins with `start`.
bool has_line_starting(std::string_view head, std::string_view start) {
    // A line either starts at offset 0 or follows a line feed.
    return head.starts_with(start) || head.find("\n" + std::string(start)) != std::string_view::npos;
}

}  // namespace

bool looks_encrypted(std::string_view head) {
    // Any text naming either format at its very start is taken as this format, whatever version
    // follows.
    if (head.starts_with(age_magic) || head.starts_with(own_magic)) return true;
    // Without a line feed the whole head is the first line, so a file shorter than one line is
    // compared as a cut-short version line.
    const std::string_view first_line = head.substr(0, head.find('\n'));
    for (std::string_view version : {age_version_line, aes256_version_line, aes128_version_line}) {
        // An empty first line is a prefix of everything and tells nothing.
        if (!first_line.empty() && version.starts_with(first_line)) return true;
        // Example: a version line ending in "v2" instead of "v1" is one substitution away and
        // still counts.
        if (within_two_edits(first_line, version)) return true;
    }
    constexpr std::size_t shape_window = 4 * 1024;
    const std::string_view window = head.substr(0, shape_window);
    // Both line kinds within the first 4 KiB, in any order, mark a file whose first line is too
    // damaged to match.
    return has_line_starting(window, "-> ") && has_line_starting(window, "--- ");
}

namespace {

bool is_armor_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The armour's lines, like age's: 64 columns of base64 but the last.
constexpr std::size_t armor_columns = 64;
// A line longer than this cannot be part of the armour; it is not gathered
// further, whatever follows.
constexpr std::size_t armor_max_line = 1024;

}  // namespace

bool is_armored(std::string_view head) {
    // Skips spaces, tabs and line endings, which age allows before the begin line.
    std::size_t i = 0;
    while (i < head.size() && is_armor_space(head[i])) ++i;
    return head.substr(i).starts_with(armor_begin);
}

// One line without its line ending ("\n" or "\r\n"); false at the end of the
// input, where `line` holds what came after the last line feed.
std::expected<bool, Failure> ArmoredSource::next_line(std::string& line) {
    // Gathers one line across refills of up to 64 KiB each. Bytes after the line feed stay in
    // `raw_buf_` for the next call.
    line.clear();
    for (;;) {
        if (raw_pos_ == raw_buf_.size()) {
            if (raw_eof_) return false;
            raw_buf_.resize(64 * 1024);
            auto got = raw_.read(raw_buf_.data(), raw_buf_.size());
            if (!got) return std::unexpected(got.error());
            raw_buf_.resize(*got);
            raw_pos_ = 0;
            if (*got == 0) {
                raw_eof_ = true;
                return false;
            }
        }
        const auto* start = raw_buf_.data() + raw_pos_;
        const auto* stop = raw_buf_.data() + raw_buf_.size();
        const auto* lf = std::find(start, stop, static_cast<std::uint8_t>('\n'));
        line.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(lf - start));
        raw_pos_ = static_cast<std::size_t>(lf - raw_buf_.data());
        // Checked after each append, so a line with no line feed in reach stops growing, at most
        // one buffer beyond the limit.
        if (line.size() > armor_max_line) return std::unexpected(content_failure("armour line too long"));
        if (lf != stop) {
            ++raw_pos_;
            // Strips one carriage return, so lines ending in "\r\n" compare equal to the begin and
            // end lines.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
    }
}

std::expected<void, Failure> ArmoredSource::decode_more() {
    std::string& line = line_;
    // Runs until a line yields bytes or the armour is finished. Lines of white space before and
    // after produce nothing, so several lines may be consumed in one call.
    while (decoded_pos_ == decoded_.size() && state_ != State::done) {
        auto got = next_line(line);
        if (!got) return std::unexpected(got.error());
        const bool complete = *got;
        switch (state_) {
            case State::begin:
                // The input ended with only white space, or nothing at all, before any begin line.
                if (!complete && line.empty()) return std::unexpected(content_failure("no armour"));
                if (std::all_of(line.begin(), line.end(), is_armor_space)) break;
                if (line != armor_begin) return std::unexpected(content_failure("armour begin line"));
                state_ = State::body;
                break;
            case State::body: {
                // The end line may be the last bytes of the input, without a line feed; then
                // nothing can follow and the stream is done.
                if (line == armor_end) {
                    state_ = State::end;
                    if (!complete) state_ = State::done;
                    break;
                }
                // Input ended in the body: the end line never came.
                if (!complete) return std::unexpected(content_failure("armour not ended"));
                // Only the last line may be short, and it may not be empty.
                if (short_line_seen_ || line.empty() || line.size() > armor_columns)
                    return std::unexpected(content_failure("armour line length"));
                if (line.size() < armor_columns) short_line_seen_ = true;
                // Padded base64 comes in groups of 4; this also refuses a short final line such as
                // 43 characters.
                if (line.size() % 4 != 0) return std::unexpected(content_failure("armour padding"));
                std::string_view text = line;
                std::size_t pad = 0;
                // At most two '=' are stripped; any further '=' reaches `base64_decode` and fails
                // as a foreign character.
                while (pad < 2 && !text.empty() && text.back() == '=') {
                    text.remove_suffix(1);
                    ++pad;
                }
                // Padding ends the data: a padded line must be the last one.
                if (pad > 0) short_line_seen_ = true;
                auto bytes = base64_decode(text);
                if (!bytes) return std::unexpected(content_failure("armour base64"));
                // One line at a time, at most 48 bytes, replaces the previous line's bytes, which
                // `read` has fully consumed.
                decoded_ = std::move(*bytes);
                decoded_pos_ = 0;
                break;
            }
            case State::end:
                if (!std::all_of(line.begin(), line.end(), is_armor_space))
                    return std::unexpected(content_failure("data after the armour"));
                // Only the input's end, with no line feed after it, finishes the stream; a
                // complete white-space line keeps reading.
                if (!complete) state_ = State::done;
                break;
            case State::done: break;
        }
    }
    return {};
}

std::expected<std::size_t, Failure> ArmoredSource::read(std::uint8_t* out, std::size_t size) {
    // Fills `out` from decoded lines until `size` bytes are copied or the armour ends. It returns
    // 0 only at the end, matching the `Source` contract.
    std::size_t done = 0;
    while (done < size) {
        if (auto r = decode_more(); !r) return std::unexpected(r.error());
        const std::size_t n = std::min(size - done, decoded_.size() - decoded_pos_);
        // `decode_more` returned with nothing left, which happens only once the state is done.
        if (n == 0) break;  // the end of the armour
        std::memcpy(out + done, decoded_.data() + decoded_pos_, n);
        decoded_pos_ += n;
        done += n;
    }
    return done;
}

}  // namespace quillfen::crypt_format
