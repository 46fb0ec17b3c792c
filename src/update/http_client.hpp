// Update check and feedback: the HTTP client (libcurl) with the user's
// optional proxy, the installation settings that address the code-hosting
// service, version comparison, the release-list check and issue submission.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfen {

// One failure of the client. Its one-line description is built by
// `describe()` and nowhere else, so every error text and diagnostic line of
// this subsystem words a failure the same way.
struct HttpFailure {
    enum class Kind { builder, request, redirect, body, decode };
    Kind kind = Kind::request;
    std::optional<std::string> url;  // set when the failure belongs to a request
    std::string cause;               // empty when there is nothing underneath
    bool connect = false;            // it happened while connecting (TLS included)
    bool timeout = false;            // the whole-request time-out expired
    bool status = false;             // it reports an HTTP error status
    // A POST answered with a redirect that would turn it into a GET without
    // its body (301, 302, 303): that status, which was not followed.
    long refused_redirect = 0;

    std::string describe() const;

    static HttpFailure builder(std::string cause);
    static HttpFailure decode(std::string cause);
};

// The cause text of an expired time-out.
std::string_view timed_out_cause();

// A proxy address read from the user's text. The client is handed the
// address without credentials and the user name and password apart, so that
// neither a password holding "@", ":" or "/" confuses the library's own
// reading of the address, nor can the library quote them in its messages.
struct ProxyAddress {
    std::string url;      // scheme://host[:port], scheme completed and lowercased
    std::string display;  // the text as configured, any password replaced by "***"
    std::optional<std::string> user;      // percent-decoded
    std::optional<std::string> password;  // percent-decoded
    // Replaces in a message every form of the address and its credentials
    // that could carry a secret.
    std::string mask(std::string text) const;

    std::vector<std::pair<std::string, std::string>> masks;  // what to replace, longest first
};
// Reads the user's proxy text: an http or https address with a host and an
// optional port; a text without a usable scheme is read once more with
// "http://" in front. A proxy has no path, so its credentials run up to the
// last "@" of the text. Refusals are builder failures.
std::expected<ProxyAddress, HttpFailure> read_proxy_address(std::string_view text);

struct HttpClientConfig {
    std::chrono::milliseconds timeout{30000};  // the whole request, body included
    std::optional<ProxyAddress> proxy;          // replaces the system's proxy configuration
};

struct HttpRequest {
    enum class Method { get, post };
    Method method = Method::get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::optional<std::string> json_body;                       // POST only
    bool read_body = true;  // false: the transfer ends once the status is known
};

struct HttpResponse {
    long status = 0;
    // The body is read only for a success status and when the request asks
    // for it; otherwise the transfer stops once the final headers are in.
    std::string body;
    std::optional<HttpFailure> body_failure;
};

// Serves the requests of one command call; not shared between threads. Every
// failure text it gives has passed the proxy's mask.
class HttpClient {
public:
    static std::expected<HttpClient, HttpFailure> build(HttpClientConfig config);

    // Either a response (whose body may have failed) or a failure before the
    // response headers arrived.
    std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Larger release lists than this are refused rather than held in memory.
    static constexpr std::size_t kMaxBodyBytes = 32u << 20;

private:
    struct Handle;
    explicit HttpClient(HttpClientConfig config, std::unique_ptr<Handle> handle);
    HttpClientConfig config_;
    std::unique_ptr<Handle> handle_;
};

// "404 Not Found", or "599 <unknown status code>".
std::string status_with_reason(long status);

}  // namespace quillfen
