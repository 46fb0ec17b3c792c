#include "gtk/page_channel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/guarded.hpp"

namespace quillfen::platform {
namespace {

namespace wire = page_channel;

Result<std::string> random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("no random bytes for the page channel");
        got += std::size_t(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct Wake {
    int fd = -1;
    ~Wake() {
        if (fd >= 0) ::close(fd);
    }
    void signal() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
};

using Clock = std::chrono::steady_clock;

struct Connection {
    Connection(int f, Clock::time_point d) : fd(f), deadline(d) {}
    int fd;
    bool trusted = false;
    // When a peer that has not presented the token by then is closed.
    Clock::time_point deadline;
    wire::FrameReader reader{wire::k_max_hello};
    // Guards fd's writing side, `out` and `closed`: answers come from any thread.
    std::mutex lock;
    std::string out;
    bool closed = false;
};

}  // namespace

struct PageChannel::Impl {
    Handler handler;
    std::string address;
    std::string token;
    int listener = -1;
    std::shared_ptr<Wake> wake = std::make_shared<Wake>();
    std::atomic<bool> stop{false};
    std::vector<std::shared_ptr<Connection>> connections;
    std::thread thread;
    std::chrono::steady_clock::time_point last_call;
    static constexpr auto k_keen = std::chrono::microseconds(100);
    // Our extension sends the token the moment it connects; anyone else
    // holding a connection open without it only takes up descriptors.
    static constexpr auto k_hello_time = std::chrono::seconds(2);
    static constexpr std::size_t k_max_untrusted = 16;
    // Out of descriptors, the listener stays readable while no connection can
    // be taken: it is left out of the poll for this long instead of waking
    // the thread again at once.
    static constexpr auto k_listener_rest = std::chrono::milliseconds(100);
    Clock::time_point listener_rests_until{};

    ~Impl() { shut(); }

    // Nobody reads the sockets any more: the extension then sends its calls
    // the slower way instead of filling a socket nobody empties.
    void shut() {
        if (listener >= 0) ::close(std::exchange(listener, -1));
        for (auto& c : connections) close(*c);
        connections.clear();
    }

    static void close(Connection& c) {
        std::lock_guard guard(c.lock);
        if (c.closed) return;
        c.closed = true;
        ::close(c.fd);
    }

    Reply reply_for(const std::shared_ptr<Connection>& connection, std::uint64_t id) {
        return [weak = std::weak_ptr<Connection>(connection), wake = wake, id](std::string_view text) {
            const auto c = weak.lock();
            if (!c) return;
            const std::string bytes = wire::encode_answer(id, text);
            std::lock_guard guard(c->lock);
            if (c->closed) return;
            std::size_t sent = 0;
            if (c->out.empty()) {
                // Most answers fit the socket's buffer at once: no trip
                // through the channel's thread.
                const ssize_t n = ::send(c->fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) sent = std::size_t(n);
                if (sent == bytes.size()) return;
            }
            c->out.append(bytes, sent, std::string::npos);
            wake->signal();
        };
    }

    void drop(const std::shared_ptr<Connection>& c) {
        close(*c);
        std::erase(connections, c);
    }

    // A new peer is untrusted until its token arrives; past the limit the
    // oldest untrusted one makes room.
    void admit(int fd) {
        const auto untrusted = std::count_if(connections.begin(), connections.end(),
                                             [](const auto& c) { return !c->trusted; });
        if (std::size_t(untrusted) >= k_max_untrusted) {
            const auto oldest = std::find_if(connections.begin(), connections.end(),
                                             [](const auto& c) { return !c->trusted; });
            drop(std::shared_ptr<Connection>(*oldest));
        }
        connections.push_back(std::make_shared<Connection>(fd, Clock::now() + k_hello_time));
    }

    // Closes the untrusted peers whose time is up; gives the next time the
    // thread must wake for one, or for the listener's rest to end.
    std::optional<Clock::time_point> drop_late(Clock::time_point now) {
        std::vector<std::shared_ptr<Connection>> late;
        std::optional<Clock::time_point> next;
        for (const auto& c : connections) {
            if (c->trusted) continue;
            if (c->deadline <= now) late.push_back(c);
            else if (!next || c->deadline < *next) next = c->deadline;
        }
        for (const auto& c : late) drop(c);
        if (now < listener_rests_until && (!next || listener_rests_until < *next)) next = listener_rests_until;
        return next;
    }

    void accept_all() {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    listener_rests_until = Clock::now() + k_listener_rest;
                }
                return;
            }
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
                ::close(fd);
                continue;
            }
            admit(fd);
        }
    }

    // False when the connection is to be dropped.
    bool read_from(const std::shared_ptr<Connection>& c) {
        char buffer[65536];
        bool open = true;
        for (;;) {
            const ssize_t n = ::recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                c->reader.feed(buffer, std::size_t(n));
                if (std::size_t(n) < sizeof buffer) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            open = false;  // closed by the peer, or broken
            break;
        }
        // What arrived before the end is still answered.
        while (auto body = c->reader.next()) {
            if (!c->trusted) {
                if (!same_secret(*body, token)) return false;
                c->trusted = true;
                c->reader.set_limit(wire::k_max_frame);
                continue;
            }
            auto call = wire::decode_call(*body);
            if (!call) return false;
            const std::uint64_t id = call->id;
            guarded("page call", [&] { handler(std::move(*call), reply_for(c, id)); });
            last_call = std::chrono::steady_clock::now();
        }
        return open && !c->reader.spoiled();
    }

    static bool write_to(Connection& c) {
        std::lock_guard guard(c.lock);
        while (!c.out.empty()) {
            const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            c.out.erase(0, std::size_t(n));
        }
        return true;
    }

    void run() {
        std::vector<pollfd> polled;
        while (!stop) {
            const auto now = Clock::now();
            const auto next_wake = drop_late(now);
            // A negative descriptor is left out by poll.
            const bool resting = now < listener_rests_until;
            polled.assign({{wake->fd, POLLIN, 0}, {resting ? -1 : listener, POLLIN, 0}});
            for (const auto& c : connections) {
                short events = POLLIN;
                {
                    std::lock_guard guard(c->lock);
                    if (!c->out.empty()) events |= POLLOUT;
                }
                polled.push_back({c->fd, events, 0});
            }
            // A page that calls in a loop sends its next call some ten
            // microseconds after an answer: looking for it for a little while
            // saves falling asleep and being woken, which on a busy machine
            // costs more than the call itself (a quarter of the round trip).
            const bool keen = now - last_call < k_keen;
            int timeout = -1;
            if (keen) {
                timeout = 0;
            } else if (next_wake) {
                // Rounded up, so the thread does not wake just before it.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next_wake - now).count();
                timeout = int(std::clamp<long long>(wait, 0, INT_MAX));
            }
            const int ready = ::poll(polled.data(), polled.size(), timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (ready == 0) continue;
            if (polled[0].revents) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake->fd, &count, sizeof count);
            }
            // The connections polled, before any accepted now joins them.
            const std::vector<std::shared_ptr<Connection>> current = connections;
            if (polled[1].revents) accept_all();
            std::vector<std::shared_ptr<Connection>> dropped;
            for (std::size_t i = 0; i < current.size(); ++i) {
                // Made room for a newer peer just now: its number may
                // already belong to another connection.
                if (current[i]->closed) continue;
                const short revents = polled[i + 2].revents;
                bool keep = true;
                if (revents & POLLOUT) keep = write_to(*current[i]);
                if (keep && (revents & (POLLIN | POLLHUP | POLLERR))) keep = read_from(current[i]);
                if (!keep) dropped.push_back(current[i]);
            }
            for (const auto& c : dropped) drop(c);
        }
    }
};

Result<std::unique_ptr<PageChannel>> PageChannel::open(Handler handler) {
    auto impl = std::make_shared<Impl>();
    impl->handler = std::move(handler);
    auto name = random_hex(16);
    auto token = random_hex(32);
    if (!name || !token) return fail("no random bytes for the page channel");
    impl->address = "quillfen-page-" + *name;
    impl->token = std::move(*token);

    impl->wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->wake->fd < 0 || impl->listener < 0) return fail("cannot make the page channel's socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, impl->address.data(), impl->address.size());
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + impl->address.size());
    if (::bind(impl->listener, reinterpret_cast<const sockaddr*>(&addr), size) != 0 ||
        ::listen(impl->listener, 16) != 0) {
        return fail("cannot listen on the page channel's socket");
    }
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        guarded("page channel", [raw] { raw->run(); });
        raw->shut();
    });
    return std::unique_ptr<PageChannel>(new PageChannel(std::move(impl)));
}

PageChannel::PageChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageChannel::~PageChannel() {
    impl_->stop = true;
    impl_->wake->signal();
    if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& PageChannel::address() const { return impl_->address; }
const std::string& PageChannel::token() const { return impl_->token; }

}  // namespace quillfen::platform
