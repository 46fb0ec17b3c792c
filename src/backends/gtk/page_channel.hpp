// The program's end of the page channel: a listening socket that our
// web-process extension connects to, and a thread of its own that reads the
// page's calls from it and writes their answers back.
//
// Only our own web process may talk to it: the address is an abstract socket
// name nobody can guess, a peer must run as our user (SO_PEERCRED), and its
// first frame must be the connection's token, which the program hands the
// extension through WebKit's initialization data and never prints. A peer
// that fails any of these is dropped before it can make a call, and so is one
// that has not presented the token within 2 s; no more than 16 such peers are
// held at a time (a newer one closes the oldest).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "gtk/page_channel_wire.hpp"

namespace quillfen::platform {

class PageChannel {
public:
    // Answers one call with its answer's JSON text; from any thread, at any
    // time (a connection gone by then drops it).
    using Reply = std::function<void(std::string_view answer_text)>;
    // Runs on the channel's thread for every call, in the order of arrival;
    // it must not wait for the call's answer.
    using Handler = std::function<void(page_channel::Call call, Reply reply)>;

    static Result<std::unique_ptr<PageChannel>> open(Handler handler);
    ~PageChannel();
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    // The abstract socket's name (without its leading zero byte).
    const std::string& address() const;
    const std::string& token() const;

    struct Impl;

private:
    explicit PageChannel(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillfen::platform
