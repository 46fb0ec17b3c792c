// The byte form of the page channel: page calls from our web-process extension
// to the program over a local stream socket, and their answers back. Shared by
// both ends, so it uses the standard library only.
//
// Every message is a frame: a 4-byte little-endian length, then that many
// bytes. The extension's first frame is the connection's token; after it,
//   call:   8-byte id, 1 byte "main frame", 4-byte length of the frame's
//           address, the address, then the call as JSON text;
//   answer: 8-byte id, then the answer as JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::page_channel {

// The largest frame either end accepts. A page call that does not fit goes
// the slower way (the script message), so nothing the page may send is lost.
inline constexpr std::size_t k_max_frame = std::size_t(256) << 20;
// Before the token has been seen a peer may send no more than this.
inline constexpr std::size_t k_max_hello = 256;

inline void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
inline void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
inline std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

inline std::string frame(std::string_view body) {
    std::string out;
    out.reserve(4 + body.size());
    put_u32(out, std::uint32_t(body.size()));
    out.append(body);
    return out;
}

struct Call {
    std::uint64_t id = 0;
    bool main_frame = false;
    std::string frame_uri;
    std::string message;
};

inline std::string encode_call(std::uint64_t id, bool main_frame, std::string_view frame_uri, std::string_view message) {
    std::string body;
    body.reserve(13 + frame_uri.size() + message.size());
    put_u64(body, id);
    body.push_back(main_frame ? '\1' : '\0');
    put_u32(body, std::uint32_t(frame_uri.size()));
    body.append(frame_uri);
    body.append(message);
    return frame(body);
}

inline std::optional<Call> decode_call(std::string_view body) {
    if (body.size() < 13) return std::nullopt;
    Call call;
    call.id = get_le(body, 0, 8);
    call.main_frame = body[8] != '\0';
    const std::uint64_t uri_size = get_le(body, 9, 4);
    if (uri_size > body.size() - 13) return std::nullopt;
    call.frame_uri.assign(body.substr(13, uri_size));
    call.message.assign(body.substr(13 + uri_size));
    return call;
}

struct Answer {
    std::uint64_t id = 0;
    std::string_view text;
};

inline std::string encode_answer(std::uint64_t id, std::string_view text) {
    std::string out;
    out.reserve(12 + text.size());
    put_u32(out, std::uint32_t(8 + text.size()));
    put_u64(out, id);
    out.append(text);
    return out;
}

inline std::optional<Answer> decode_answer(std::string_view body) {
    if (body.size() < 8) return std::nullopt;
    return Answer{get_le(body, 0, 8), body.substr(8)};
}

// Collects bytes as they arrive and hands out whole frames. A frame longer
// than the limit spoils the stream for good: the connection is to be closed.
class FrameReader {
public:
    explicit FrameReader(std::size_t limit) : limit_(limit) {}
    void set_limit(std::size_t limit) { limit_ = limit; }

    void feed(const char* data, std::size_t size) { buffer_.append(data, size); }

    // The next whole frame's body, if one has arrived.
    std::optional<std::string> next() {
        if (spoiled_ || buffer_.size() - start_ < 4) return compact(), std::nullopt;
        const std::uint64_t size = get_le(buffer_, start_, 4);
        if (size > limit_) {
            spoiled_ = true;
            buffer_.clear();
            start_ = 0;
            return std::nullopt;
        }
        if (buffer_.size() - start_ - 4 < size) return compact(), std::nullopt;
        std::string body = buffer_.substr(start_ + 4, size);
        start_ += 4 + size;
        return body;
    }
    bool spoiled() const { return spoiled_; }

private:
    void compact() {
        if (start_ == 0) return;
        buffer_.erase(0, start_);
        start_ = 0;
    }
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t limit_;
    bool spoiled_ = false;
};

}  // namespace quillfen::page_channel
