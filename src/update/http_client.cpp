#include "update/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/handle.hpp"

namespace quillfen {
namespace {

constexpr std::string_view kTimedOut = "operation timed out";
const std::string kNoBase = "relative URL without a base";
const std::string kNoHost = "the address has no host";

std::string_view phrase(HttpFailure::Kind kind) {
    switch (kind) {
        case HttpFailure::Kind::builder: return "builder error";
        case HttpFailure::Kind::request: return "error sending request";
        case HttpFailure::Kind::redirect: return "error following redirect";
        case HttpFailure::Kind::body: return "request or response body error";
        case HttpFailure::Kind::decode: return "error decoding response body";
    }
    return "error";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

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

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

using Masks = std::vector<std::pair<std::string, std::string>>;

std::string apply_masks(std::string text, const Masks& masks) {
    for (const auto& [what, with] : masks) replace_all(text, what, with);
    return text;
}

// The system's proxy variables, which the library reads by itself when the
// user configured no proxy, and quotes in its messages as they stand.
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
    }
    std::stable_sort(masks.begin(), masks.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return masks;
}

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_connect_code(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_PROXY:
            return true;
        default:
            return false;
    }
}

// What the callbacks learn during one transfer.
struct Transfer {
    CURL* curl = nullptr;
    std::string body;
    long status = 0;
    bool saw_location = false;
    bool final_headers = false;  // the headers of the response that is not followed further
    bool stopped_for_status = false;
    bool too_large = false;
    bool read_body = true;
};

bool success(long status) { return status >= 200 && status <= 299; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        t->saw_location = false;
        t->final_headers = false;
    } else if (line.size() >= 9 && lower(line.substr(0, 9)) == "location:") {
        t->saw_location = true;
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        const bool interim = code >= 100 && code < 200;
        const bool followed = t->saw_location && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
        if (!interim && !followed) {
            t->final_headers = true;
            t->status = code;
            // A body nobody reads is not waited for: the status is the whole
            // answer, and a server that holds the connection open after the
            // headers must not turn it into a time-out.
            if (!t->read_body || !success(code)) {
                t->stopped_for_status = true;
                return 0;
            }
        }
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body.size() + n > HttpClient::kMaxBodyBytes) {
        t->too_large = true;
        return 0;
    }
    if (t->body.empty()) {
        // Growing by doubling would hold the old and the new buffer at once.
        curl_off_t length = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length > 0) t->body.reserve(std::min<std::size_t>(static_cast<std::size_t>(length), HttpClient::kMaxBodyBytes));
    }
    t->body.append(data, n);
    return n;
}

}  // namespace

std::string HttpFailure::describe() const {
    std::string out(phrase(kind));
    if (url) out += " for url (" + *url + ")";
    if (!cause.empty()) out += ": " + cause;
    return out;
}

HttpFailure HttpFailure::builder(std::string cause) {
    HttpFailure f;
    f.kind = Kind::builder;
    f.cause = std::move(cause);
    return f;
}

HttpFailure HttpFailure::decode(std::string cause) {
    HttpFailure f;
    f.kind = Kind::decode;
    f.cause = std::move(cause);
    return f;
}

std::string_view timed_out_cause() { return kTimedOut; }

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
        std::vector<std::pair<std::string, std::string>> masks = {
            {std::string(text), out.display},
            {std::string(userinfo), has_colon ? std::string(raw_user) + ":***" : "***"},
            {std::string(has_colon ? raw_password : raw_user), "***"},
            {has_colon ? *out.password : *out.user, "***"},
        };
        std::stable_sort(masks.begin(), masks.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        out.masks = std::move(masks);
    }
    return out;
}

std::string ProxyAddress::mask(std::string text) const { return apply_masks(std::move(text), masks); }

struct HttpClient::Handle {
    handle<CURL, curl_easy_cleanup> curl;
    Masks system_proxy_masks;  // only without a proxy of the user's
};

HttpClient::HttpClient(HttpClientConfig config, std::unique_ptr<Handle> handle)
    : config_(std::move(config)), handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, HttpFailure> HttpClient::build(HttpClientConfig config) {
    global_init_once();
    auto handle = std::make_unique<Handle>();
    handle->curl.reset(curl_easy_init());
    if (!handle->curl) return std::unexpected(HttpFailure::builder("the HTTP library could not start a session"));
    if (!config.proxy) handle->system_proxy_masks = system_proxy_masks();
    return HttpClient(std::move(config), std::move(handle));
}

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
    CURL* curl = handle_->curl.get();
    curl_easy_reset(curl);
    Transfer t;
    t.curl = curl;
    t.read_body = request.read_body;
    char error_buffer[CURL_ERROR_SIZE] = {0};

    handle<curl_slist, curl_slist_free_all> headers;
    // A failed append leaves the list as it was.
    auto add_header = [&](const std::string& line) {
        if (curl_slist* longer = curl_slist_append(headers.get(), line.c_str())) {
            (void)headers.release();
            headers.reset(longer);
        }
    };
    for (const auto& [name, value] : request.headers) {
        if (name == "User-Agent") {
            curl_easy_setopt(curl, CURLOPT_USERAGENT, value.c_str());
            continue;
        }
        add_header(name + ": " + value);
    }
    if (request.method == HttpRequest::Method::post) {
        add_header("Content-Type: application/json");
        // No "Expect: 100-continue" round trip before larger bodies.
        add_header("Expect:");
        const std::string& body = request.json_body ? *request.json_body : std::string();
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (const auto& proxy = config_.proxy) {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy->url.c_str());
        if (proxy->user) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user->c_str());
        if (proxy->password) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password->c_str());
        // The user's proxy replaces the system's configuration, NO_PROXY included.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    }
    // Without a proxy of the user's libcurl follows the proxy environment
    // variables by itself.

    CURLcode code = curl_easy_perform(curl);
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    // The handle must not point at this frame's buffers once it returns.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    headers.reset();

    // The library's own texts may quote the proxy address.
    auto cause_text = [&] {
        if (code == CURLE_OPERATION_TIMEDOUT) return std::string(kTimedOut);
        std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return config_.proxy ? config_.proxy->mask(std::move(text)) : apply_masks(std::move(text), handle_->system_proxy_masks);
    };

    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stopped_for_status)) {
        HttpResponse response;
        response.status = t.status;
        if (code == CURLE_OK) response.body = std::move(t.body);
        return response;
    }
    if (t.final_headers) {
        HttpResponse response;
        response.status = t.status;
        HttpFailure f;
        f.kind = HttpFailure::Kind::body;
        f.timeout = code == CURLE_OPERATION_TIMEDOUT;
        f.cause = t.too_large ? "the response body is larger than " + std::to_string(kMaxBodyBytes >> 20) + " MiB"
                              : cause_text();
        response.body_failure = std::move(f);
        return response;
    }
    HttpFailure f;
    f.url = request.url;
    f.cause = cause_text();
    f.timeout = code == CURLE_OPERATION_TIMEDOUT;
    f.connect = is_connect_code(code);
    f.status = code == CURLE_HTTP_RETURNED_ERROR;
    if (code == CURLE_TOO_MANY_REDIRECTS || (redirects > 0 && code == CURLE_UNSUPPORTED_PROTOCOL)) {
        f.kind = HttpFailure::Kind::redirect;
    } else {
        f.kind = HttpFailure::Kind::request;
    }
    return std::unexpected(std::move(f));
}

std::string status_with_reason(long status) {
    static const std::pair<long, const char*> kReasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons) {
        if (code == status) return std::to_string(status) + " " + reason;
    }
    return std::to_string(status) + " <unknown status code>";
}

}  // namespace quillfen
