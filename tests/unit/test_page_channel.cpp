// The program's end of the page channel, driven by a client socket that plays
// the web-process extension (or someone who is not it).
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/engine.hpp"
#include "gtk/page_channel.hpp"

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
    explicit Client(const std::string& address) : Client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), address) {}
    // Connects a socket made beforehand.
    Client(int fd, const std::string& address) : fd_(fd) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, address.data(), address.size());
        const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + address.size());
        EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), size), 0);
    }
    ~Client() { ::close(fd_); }

    // True when the program has closed its end by now, without waiting.
    bool already_closed() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
    }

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

int open_descriptors() {
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++count;
        ::closedir(d);
    }
    return count;
}

TEST(PageChannel, IdlePeersAreBoundedAndTimedOutWhileOurPeerIsServed) {
    Received received;
    auto channel = open_channel(received);
    const std::string call = wire::encode_call(1, true, "quillfen://localhost/", "{}");
    const int before = open_descriptors();
    constexpr int idle_count = 40;
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < idle_count; ++i) idle.push_back(std::make_unique<Client>(channel->address()));
    // One that sent part of a token counts as idle too.
    idle.back()->send(wire::frame(channel->token()).substr(0, 10));

    // Our own peer comes after them all and is heard.
    Client good(channel->address());
    good.send(wire::frame(channel->token()) + call);
    ASSERT_TRUE(received.wait_for(1));
    received.replies[0]("\"first\"");
    EXPECT_EQ(good.answer(), std::make_pair(std::uint64_t(1), std::string("\"first\"")));

    // By then no more than 16 peers without the token are held, the oldest
    // gone first: our 41 sockets and at most 17 of the channel's.
    std::vector<int> still_open;
    for (int i = 0; i < idle_count; ++i) {
        if (!idle[i]->already_closed()) still_open.push_back(i);
    }
    EXPECT_LE(still_open.size(), 16u);
    EXPECT_TRUE(still_open.empty() || still_open.front() >= idle_count - 16)
        << "an older peer is held while a newer one was closed: " << still_open.front();
    EXPECT_LE(open_descriptors() - before, idle_count + 1 + 17);

    // The rest are closed once their time to present the token is up; our
    // peer, past that time too, is still served.
    for (int i = 0; i < idle_count; ++i) {
        if (!idle[i]->already_closed() && !idle[i]->closed_by_peer()) {
            ADD_FAILURE() << "a peer without the token is still held: " << i;
            break;
        }
    }
    good.send(wire::encode_call(2, true, "quillfen://localhost/", "{}"));
    ASSERT_TRUE(received.wait_for(2));
    received.replies[1]("\"second\"");
    EXPECT_EQ(good.answer(), std::make_pair(std::uint64_t(2), std::string("\"second\"")));
}

// The channel thread's processor time over a second of wall time while no
// descriptor is left to accept a waiting peer with, measured in a child
// process whose descriptor limit is lowered; then the peer is served once
// descriptors are free again. A channel that keeps polling the listener burns
// the whole second; one that pauses uses next to nothing. The bound is a
// quarter of the time, far from either.
TEST(PageChannel, OutOfDescriptorsTheListenerRestsAndRecovers) {
#if defined(__SANITIZE_THREAD__)
    // The child runs a channel thread, and ThreadSanitizer cannot start
    // threads in a child forked from a process that has them; the main and
    // AddressSanitizer trees run this.
    GTEST_SKIP() << "needs threads after fork";
#endif
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        const auto cpu = [] {
            rusage u{};
            ::getrusage(RUSAGE_SELF, &u);
            return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
        };
        Received received;
        auto opened = PageChannel::open([&received](wire::Call c, PageChannel::Reply reply) {
            reply("\"served\"");
            received.add(std::move(c), std::move(reply));
        });
        if (!opened) ::_exit(2);
        auto channel = std::move(*opened);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = rlim_t(open_descriptors() + 8);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // The peer's socket is made first and connected once the channel
        // has no descriptor left to accept it with.
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::vector<int> fillers;
        for (int fd; (fd = ::dup(report[1])) >= 0;) fillers.push_back(fd);
        Client client(socket, channel->address());
        client.send(wire::frame(channel->token()) + wire::encode_call(5, true, "", "{}"));
        const auto start = cpu();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long long used_ms = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - start).count();
        for (int fd : fillers) ::close(fd);
        const auto answer = client.answer();
        const bool served = received.wait_for(1) && answer && answer->first == 5;
        const std::string line = std::to_string(used_ms) + " " + (served ? "served" : "not-served");
        [[maybe_unused]] const ssize_t n = ::write(report[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string line;
    char buffer[64];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) line.append(buffer, std::size_t(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    EXPECT_LT(std::stoll(line.substr(0, space)), 250) << "ms of processor time in one second: " << line;
    EXPECT_EQ(line.substr(space + 1), "served");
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
