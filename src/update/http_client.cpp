// The transport: one libcurl session per client, a request at a time.
#include "update/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/handle.hpp"
#include "update/http_parts.hpp"

namespace quillfen {
namespace {

using namespace http_detail;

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
    bool post = false;
    long refused_redirect = 0;
};

bool success(long status) { return status >= 200 && status <= 299; }

// A proxy that answered CONNECT with anything but success refused the
// tunnel: that is part of connecting, whatever code the library gives it (a
// receive error, for a refusal with a status).
bool tunnel_refused(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &status);
    return status != 0 && !success(status);
}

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
        // libcurl, like browsers, follows these with a GET and no body: a
        // POST that arrives nowhere, while the answer to that GET (a captive
        // portal's page, say) would look like its success. Only 307 and 308
        // keep the method and the body.
        if (followed && t->post && code != 307 && code != 308) {
            t->refused_redirect = code;
            return 0;
        }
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

namespace {

using CurlHeaders = handle<curl_slist, curl_slist_free_all>;

// The request's method, body and headers set on `curl`; the list it holds
// must outlive the transfer.
CurlHeaders set_method_and_headers(CURL* curl, const HttpRequest& request) {
    CurlHeaders headers;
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
    return headers;
}

// Where the request goes, how long it may take, and where its answer lands.
void set_transfer_options(CURL* curl, const HttpClientConfig& config, const HttpRequest& request, curl_slist* headers,
                          Transfer& t, char* error_buffer) {
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout.count()));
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
    if (const auto& proxy = config.proxy) {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy->url.c_str());
        if (proxy->user) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user->c_str());
        if (proxy->password) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password->c_str());
        // The user's proxy replaces the system's configuration, NO_PROXY included.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    }
    // Without a proxy of the user's libcurl follows the proxy environment
    // variables by itself.
}

}  // namespace

namespace {

// A line break in a header's value would end the header there and start
// another of the sender's choosing; a NUL would cut the value short. Such a
// header is not sent at all, and its value (a token, say) is not quoted.
std::optional<HttpFailure> unsendable_header(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) continue;
        HttpFailure f = HttpFailure::builder("the " + name +
                                             " header holds a line break or a NUL character; nothing was sent");
        f.url = request.url;
        return f;
    }
    return std::nullopt;
}

}  // namespace

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
    if (auto refused = unsendable_header(request)) return std::unexpected(std::move(*refused));
    CURL* curl = handle_->curl.get();
    curl_easy_reset(curl);
    Transfer t;
    t.curl = curl;
    t.read_body = request.read_body;
    t.post = request.method == HttpRequest::Method::post;
    char error_buffer[CURL_ERROR_SIZE] = {0};

    CurlHeaders headers = set_method_and_headers(curl, request);
    set_transfer_options(curl, config_, request, headers.get(), t, error_buffer);

    CURLcode code = curl_easy_perform(curl);
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    // The handle must not point at this frame's buffers once it returns.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    headers.reset();

    // The library's own texts may quote the proxy address.
    auto cause_text = [&] {
        if (code == CURLE_OPERATION_TIMEDOUT) return std::string(timed_out_cause());
        std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return config_.proxy ? config_.proxy->mask(std::move(text)) : apply_masks(std::move(text), handle_->system_proxy_masks);
    };

    if (t.refused_redirect) {
        HttpFailure f;
        f.kind = HttpFailure::Kind::redirect;
        f.url = request.url;
        f.cause = "the server answered " + status_with_reason(t.refused_redirect) +
                  ", which would send the request on as a GET without its body";
        f.refused_redirect = t.refused_redirect;
        return std::unexpected(std::move(f));
    }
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
    f.connect = is_connect_code(code) || tunnel_refused(curl);
    f.status = code == CURLE_HTTP_RETURNED_ERROR;
    if (code == CURLE_TOO_MANY_REDIRECTS || (redirects > 0 && code == CURLE_UNSUPPORTED_PROTOCOL)) {
        f.kind = HttpFailure::Kind::redirect;
    } else {
        f.kind = HttpFailure::Kind::request;
    }
    return std::unexpected(std::move(f));
}

}  // namespace quillfen
