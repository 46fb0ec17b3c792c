// The program's end of the page channel, driven by a client socket that plays
// the web-process extension (or someone who is not it).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/engine.hpp"
#include "platform/page_channel.hpp"

namespace {

using quillfen::platform::PageChannel;
namespace wire = quillfen::page_channel;

struct Received {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<wire::Call> calls;
    std::vector<PageChannel::Reply> replies;

    void add(wire::Call call, PageChannel::Reply reply) {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
        replies.push_back(std::move(reply));
        changed.notify_all();
    }
    bool wait_for(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return calls.size() >= count; });
    }
};

class Client {
public:
    explicit Client(const std::string& address) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, address.data(), address.size());
        const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + address.size());
        EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), size), 0);
    }
    ~Client() { ::close(fd_); }

    // Sends the bytes one at a time when `trickle`, so frames arrive in pieces.
    void send(const std::string& bytes, bool trickle = false) {
        if (!trickle) {
            ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
            return;
        }
        for (char c : bytes) ASSERT_EQ(::send(fd_, &c, 1, MSG_NOSIGNAL), 1);
    }

    // The next answer, or nothing when the program closed the connection
    // (or said nothing for a second).
    std::optional<std::pair<std::uint64_t, std::string>> answer() {
        for (;;) {
            if (auto body = reader_.next()) {
                auto a = wire::decode_answer(*body);
                if (!a) return std::nullopt;
                return std::make_pair(a->id, std::string(a->text));
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            reader_.feed(buffer, std::size_t(n));
        }
    }

    // True when the program has closed its end.
    bool closed_by_peer() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    wire::FrameReader reader_{wire::k_max_frame};
};

std::unique_ptr<PageChannel> open_channel(Received& received) {
    auto channel = PageChannel::open([&received](wire::Call call, PageChannel::Reply reply) {
        received.add(std::move(call), std::move(reply));
    });
    EXPECT_TRUE(channel) << channel.error();
    return std::move(*channel);
}

TEST(PageChannel, CallsArriveWithTheirFrameAndAreAnsweredByIdInAnyOrder) {
    Received received;
    auto channel = open_channel(received);
    Client client(channel->address());
    // The token and the first call arrive a byte at a time.
    client.send(wire::frame(channel->token()) + wire::encode_call(7, true, "quillfen://localhost/", "{\"cmd\":\"a\"}"),
                true);
    client.send(wire::encode_call(8, false, "quillfen://localhost/frame", "{\"cmd\":\"b\"}") +
                wire::encode_call(9, true, "", std::string(100000, 'x')));
    ASSERT_TRUE(received.wait_for(3));
    EXPECT_EQ(received.calls[0].id, 7u);
    EXPECT_TRUE(received.calls[0].main_frame);
    EXPECT_EQ(received.calls[0].frame_uri, "quillfen://localhost/");
    EXPECT_EQ(received.calls[0].message, "{\"cmd\":\"a\"}");
    EXPECT_EQ(received.calls[1].id, 8u);
    EXPECT_FALSE(received.calls[1].main_frame);
    EXPECT_EQ(received.calls[1].frame_uri, "quillfen://localhost/frame");
    EXPECT_EQ(received.calls[2].message.size(), 100000u);

    // The last call is answered first, from another thread; a large answer
    // goes out through the channel's thread as the client reads it.
    std::thread([&] { received.replies[2](std::string(3 << 20, 'z')); }).join();
    received.replies[0]("\"first\"");
    received.replies[1]("\"second\"");
    auto big = client.answer();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->first, 9u);
    EXPECT_EQ(big->second.size(), std::size_t(3 << 20));
    EXPECT_EQ(client.answer(), std::make_pair(std::uint64_t(7), std::string("\"first\"")));
    EXPECT_EQ(client.answer(), std::make_pair(std::uint64_t(8), std::string("\"second\"")));
}

TEST(PageChannel, APeerWithoutTheTokenIsDroppedBeforeAnyCall) {
    Received received;
    auto channel = open_channel(received);
    const std::string call = wire::encode_call(1, true, "quillfen://localhost/", "{\"cmd\":\"get_system_info\"}");
    std::string wrong = channel->token();
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a wrong token", wire::frame(wrong) + call},
        {"a token cut short", wire::frame(channel->token().substr(1)) + call},
        {"a call first", call + wire::frame(channel->token()) + call},
        {"a long first frame", wire::frame(std::string(wire::k_max_hello + 1, 'a')) + call},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(channel->address());
        client.send(c.bytes);
        EXPECT_TRUE(client.closed_by_peer());
    }
    // A good client after them is heard, and only its call arrived.
    Client good(channel->address());
    good.send(wire::frame(channel->token()) + call);
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.calls.size(), 1u);
}

TEST(PageChannel, AnAnswerAfterThePeerLeftIsDropped) {
    Received received;
    auto channel = open_channel(received);
    {
        Client client(channel->address());
        client.send(wire::frame(channel->token()) + wire::encode_call(1, true, "", "{}"));
        ASSERT_TRUE(received.wait_for(1));
    }
    // The channel drops the first connection (its socket number is free
    // again for the next one), then the answer comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client other(channel->address());
    other.send(wire::frame(channel->token()) + wire::encode_call(2, true, "", "{}"));
    ASSERT_TRUE(received.wait_for(2));
    received.replies[0]("null");
    received.replies[1]("\"to the other\"");
    EXPECT_EQ(other.answer(), std::make_pair(std::uint64_t(2), std::string("\"to the other\"")));
}

}  // namespace

namespace {

// Which frames count as our page, for every transport of page calls.
TEST(PageCallOrigin, OnlyTheMainFrameOfOurOwnOriginIsOurPage) {
    using quillfen::context::CallOrigin;
    const std::string ours = "quillfen://localhost/";
    const struct {
        const char* uri;
        bool main_frame;
        std::string origin;
        CallOrigin want;
    } cases[] = {
        {"quillfen://localhost/", true, ours, CallOrigin::local},
        {"quillfen://localhost/file-tools/file-splitter?x=1", true, ours, CallOrigin::local},
        {"quillfen://localhost/", false, ours, CallOrigin::remote},
        {"quillfen://localhost.example/", true, ours, CallOrigin::remote},
        {"quillfen://localhost", true, ours, CallOrigin::remote},
        {"http://127.0.0.1/", true, ours, CallOrigin::remote},
        {"about:blank", true, ours, CallOrigin::remote},
        {"", true, ours, CallOrigin::remote},
        {"quillfen://localhost/", true, "", CallOrigin::remote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + (c.main_frame ? " main" : " child"));
        EXPECT_EQ(quillfen::page_call_origin(c.uri, c.main_frame, c.origin), c.want);
    }
}

}  // namespace
