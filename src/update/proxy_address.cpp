// The user's proxy text read into an address and credentials, and the masks
// that keep those credentials out of every message.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "update/http_client.hpp"
#include "update/http_parts.hpp"

namespace quillfen {
namespace {

using namespace http_detail;

const std::string kNoBase = "relative URL without a base";
const std::string kNoHost = "the address has no host";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One reading of a proxy address, kept to what a proxy needs: a scheme, an
// optional user and password, a host and an optional port. Offsets are into
// the text read.
struct ParsedAddress {
    std::string scheme;
    std::string host, port;
    bool has_userinfo = false;
    std::size_t userinfo_begin = 0, userinfo_end = 0;
    std::size_t colon = std::string_view::npos;  // of the userinfo, when it has one
};

std::expected<ParsedAddress, std::string> parse_address(std::string_view text) {
    std::size_t i = 0;
    if (text.empty() || !is_alpha(text[0])) return std::unexpected(kNoBase);
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                               text[i] == '.')) {
        ++i;
    }
    if (i >= text.size() || text[i] != ':') return std::unexpected(kNoBase);
    ParsedAddress out;
    out.scheme = lower(text.substr(0, i));
    std::string_view rest = text.substr(i + 1);
    if (rest.substr(0, 2) != "//") return std::unexpected(kNoHost);
    const std::size_t authority_begin = i + 3;
    std::string_view authority = text.substr(authority_begin);
    // A proxy address has no path, query or fragment, so an "@" anywhere ends
    // the credentials: "user:12/x@host" is a password holding "/", not the
    // host "user" with a path. The last "@" wins, so that the password may
    // hold "@" itself.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.has_userinfo = true;
        out.userinfo_begin = authority_begin;
        out.userinfo_end = authority_begin + at;
        if (auto colon = authority.substr(0, at).find(':'); colon != std::string_view::npos) {
            out.colon = authority_begin + colon;
        }
        authority = authority.substr(at + 1);
    }
    std::string_view hostport = authority.substr(0, authority.find_first_of("/?#"));
    std::string_view host = hostport, port;
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
        host = hostport.substr(0, close + 1);
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("invalid IPv6 address");
            port = after.substr(1);
        }
        for (char c : host.substr(1, host.size() - 2)) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
                return std::unexpected("invalid IPv6 address");
            }
        }
    } else {
        if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
            host = hostport.substr(0, colon);
            port = hostport.substr(colon + 1);
        }
        if (host.empty()) return std::unexpected("empty host");
        for (char c : host) {
            auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u == 0x7f || std::string_view("\"#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
                return std::unexpected("invalid domain character");
            }
        }
    }
    if (!port.empty()) {
        unsigned long value = 0;
        for (char c : port) {
            if (!is_digit(c)) return std::unexpected("invalid port number");
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535) return std::unexpected("invalid port number");
        }
    }
    out.host = std::string(host);
    out.port = std::string(port);
    return out;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%40" becomes "@"; a "%" without two hex digits after it stays as it is,
// so that a password such as "50%off" works as typed.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void longest_first(Masks& masks) {
    std::stable_sort(masks.begin(), masks.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

namespace http_detail {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string apply_masks(std::string text, const Masks& masks) {
    for (const auto& [what, with] : masks) replace_all(text, what, with);
    return text;
}

Masks system_proxy_masks() {
    Masks masks;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (!value) continue;
        const std::string_view text(value);
        const std::size_t scheme = text.find("://");
        const std::size_t begin = scheme == std::string_view::npos ? 0 : scheme + 3;
        const std::size_t at = text.rfind('@');
        if (at == std::string_view::npos || at < begin) continue;
        masks.emplace_back(std::string(text), std::string(text.substr(0, begin)) + "***" + std::string(text.substr(at)));
        masks.emplace_back(std::string(text.substr(begin, at - begin)), "***");
        // Then the masks of the user's proxy text for the same address, so
        // that the bare password (which may also be the host) and its decoded
        // form are hidden as they would be there.
        if (auto read = read_proxy_address(text)) masks.insert(masks.end(), read->masks.begin(), read->masks.end());
    }
    longest_first(masks);
    return masks;
}

}  // namespace http_detail

std::expected<ProxyAddress, HttpFailure> read_proxy_address(std::string_view text) {
    std::string read(text);
    std::size_t shift = 0;
    auto first = parse_address(text);
    auto parsed = first;
    // Only a text without a usable scheme, or one that reads as an address
    // without a host ("host:port"), is worth a second reading.
    const bool retry = !first && (first.error() == kNoBase || first.error() == kNoHost);
    if (retry) {
        read = "http://" + std::string(text);
        shift = 7;
        parsed = parse_address(read);
        if (!parsed) return std::unexpected(HttpFailure::builder(first.error()));
    } else if (!first) {
        return std::unexpected(HttpFailure::builder(first.error()));
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return std::unexpected(HttpFailure::builder("unsupported proxy scheme " + parsed->scheme));
    }
    ProxyAddress out;
    out.url = parsed->scheme + "://" + parsed->host + (parsed->port.empty() ? "" : ":" + parsed->port);
    out.display = std::string(text);
    if (!parsed->has_userinfo) return out;

    const std::string_view userinfo(read.data() + parsed->userinfo_begin, parsed->userinfo_end - parsed->userinfo_begin);
    const bool has_colon = parsed->colon != std::string_view::npos;
    const std::string_view raw_user = has_colon ? userinfo.substr(0, parsed->colon - parsed->userinfo_begin) : userinfo;
    const std::string_view raw_password =
        has_colon ? userinfo.substr(parsed->colon - parsed->userinfo_begin + 1) : std::string_view();
    out.user = percent_decode(raw_user);
    if (has_colon) out.password = percent_decode(raw_password);
    // The library takes C strings: a NUL would cut the password short, and a
    // proxy we announced must not be used with credentials other than those
    // configured.
    if (out.user->find('\0') != std::string::npos || (out.password && out.password->find('\0') != std::string::npos)) {
        return std::unexpected(HttpFailure::builder("the proxy user name or password holds a NUL character"));
    }

    // Credentials without a colon are all secret ("http://token@host"), as is
    // everything after the colon.
    std::size_t secret_begin = parsed->userinfo_begin, secret_end = parsed->userinfo_end;
    if (has_colon) secret_begin = parsed->colon + 1;
    if (secret_end > secret_begin) {
        out.display.replace(secret_begin - shift, secret_end - secret_begin, "***");
        Masks masks = {
            {std::string(userinfo), has_colon ? std::string(raw_user) + ":***" : "***"},
            {std::string(has_colon ? raw_password : raw_user), "***"},
            {has_colon ? *out.password : *out.user, "***"},
        };
        longest_first(masks);
        // The secret may show elsewhere in the text too (as the host, say):
        // the announced text is masked by the same rule as every other.
        out.display = apply_masks(std::move(out.display), masks);
        masks.emplace_back(std::string(text), out.display);
        longest_first(masks);
        out.masks = std::move(masks);
    }
    return out;
}

std::string ProxyAddress::mask(std::string text) const { return apply_masks(std::move(text), masks); }

}  // namespace quillfen
