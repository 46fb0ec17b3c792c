// The HTTP client against a loopback socket that answers as each case needs,
// with short time-outs, so every failure kind is reached in well under a
// second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "test_support.hpp"
#include "update/http_client.hpp"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1 and hands each, after its request head,
// to `serve`; the socket stays open until `serve` returns.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int fd, const std::string& head)> serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0 || stop_) {
                    if (c >= 0) ::close(c);
                    return;
                }
                std::string head;
                char ch;
                while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head.push_back(ch);
                serve_(c, head);
                ::close(c);
            }
        });
    }
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path = "/x") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::function<void(int, const std::string&)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// MSG_NOSIGNAL: the client may have hung up already, which must not end the test.
void put(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

HttpClient client(std::chrono::milliseconds timeout = 400ms) {
    return HttpClient::build(HttpClientConfig{timeout, std::nullopt}).value();
}

TEST(HttpClient, SilentServerIsASendTimeOut) {
    LoopbackServer server([](int, const std::string&) { std::this_thread::sleep_for(900ms); });
    auto r = client().send(HttpRequest{HttpRequest::Method::get, server.url(), {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "error sending request for url (" + server.url() + "): operation timed out");
    EXPECT_TRUE(r.error().timeout);
    EXPECT_FALSE(r.error().connect);
}

TEST(HttpClient, TricklingBodyIsABodyTimeOut) {
    LoopbackServer server([](int fd, const std::string&) {
        put(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[");
        for (int i = 0; i < 9; ++i) {
            std::this_thread::sleep_for(100ms);
            put(fd, " ");
        }
    });
    auto r = client().send(HttpRequest{HttpRequest::Method::get, server.url(), {}, std::nullopt});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body_failure);
    EXPECT_EQ(r->body_failure->describe(), "request or response body error: operation timed out");
}

TEST(HttpClient, BodyNobodyReadsIsNotWaitedFor) {
    // Each server sends its head (and maybe a first byte) and then holds the
    // connection past the time-out: the status alone must be the answer.
    struct Case { const char* head; bool read_body; long status; };
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\n{", true, 404},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\n", true, 404},
        {"HTTP/1.1 201 Created\r\nContent-Length: 50\r\n\r\n", false, 201},
        {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n", false, 201},
    };
    for (const auto& c : cases) {
        LoopbackServer server([&](int fd, const std::string&) {
            put(fd, c.head);
            std::this_thread::sleep_for(900ms);
        });
        HttpRequest request{HttpRequest::Method::get, server.url(), {}, std::nullopt};
        request.read_body = c.read_body;
        auto r = client().send(request);
        ASSERT_TRUE(r) << c.head << r.error().describe();
        EXPECT_EQ(r->status, c.status) << c.head;
        EXPECT_FALSE(r->body_failure) << c.head << r->body_failure->describe();
    }
}

TEST(HttpClient, RedirectsAreFollowedWithinALimit) {
    LoopbackServer server([](int fd, const std::string& head) {
        if (head.starts_with("GET /loop")) {
            put(fd, "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (head.starts_with("GET /moved")) {
            put(fd, "HTTP/1.1 301 Moved Permanently\r\nLocation: /final\r\nContent-Length: 3\r\nConnection: close\r\n\r\nold");
        } else {
            put(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
        }
    });
    auto moved = client().send(HttpRequest{HttpRequest::Method::get, server.url("/moved"), {}, std::nullopt});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(moved->body, "[]");
    auto loop = client().send(HttpRequest{HttpRequest::Method::get, server.url("/loop"), {}, std::nullopt});
    ASSERT_FALSE(loop);
    EXPECT_TRUE(loop.error().describe().starts_with("error following redirect for url (" + server.url("/loop") + ")"))
        << loop.error().describe();
}

TEST(HttpClient, SystemProxyPasswordIsMasked) {
    // Without a proxy of the user's the library reads the proxy variables by
    // itself, and quotes a text it cannot read in its message.
    test::ScopedEnv no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
    test::ScopedEnv proxy("http_proxy", "http://alice:hunter2@secret@127.0.0.1:1");
    auto r = client().send(HttpRequest{HttpRequest::Method::get, "http://127.0.0.1:1/x", {}, std::nullopt});
    ASSERT_FALSE(r);
    const std::string text = r.error().describe();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("http://***@127.0.0.1:1"), std::string::npos) << text;
}

TEST(HttpClient, HeaderThatWouldEndEarlyIsNotSent) {
    std::atomic<int> requests{0};
    LoopbackServer server([&](int fd, const std::string&) {
        ++requests;
        put(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
    });
    using namespace std::string_literals;
    for (const std::string& value : {"a\r\nX-Injected: yes"s, "a\nb"s, "a\0b"s}) {
        auto r = client().send(HttpRequest{HttpRequest::Method::get, server.url(), {{"X-Token", value}}, std::nullopt});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().describe(), "builder error for url (" + server.url() +
                                            "): the X-Token header holds a line break or a NUL character; "
                                            "nothing was sent");
    }
    // Served one at a time: had a refused one gone out, it would be counted before this one's answer.
    ASSERT_TRUE(client().send(HttpRequest{HttpRequest::Method::get, server.url(), {{"X-Token", "ab"}}, std::nullopt}));
    EXPECT_EQ(requests.load(), 1);
}

TEST(HttpClient, RefusedConnectionIsAConnectFailure) {
    int port;
    {
        LoopbackServer closed([](int, const std::string&) {});
        port = std::stoi(closed.url().substr(17));
    }
    auto r = client().send(
        HttpRequest{HttpRequest::Method::get, "http://127.0.0.1:" + std::to_string(port) + "/x", {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().connect);
    EXPECT_TRUE(r.error().describe().starts_with("error sending request for url (http://127.0.0.1:")) << r.error().describe();
}

}  // namespace
}  // namespace quillfen
