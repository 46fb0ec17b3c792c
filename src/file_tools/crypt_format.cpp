// The chunk streams: the header written and checked, the payload read,
// sealed or opened, and written in bounded blocks (by the pipeline of
// crypt_pipeline.cpp), and the older XOR format.
#include "file_tools/crypt_format.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/handle.hpp"
#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "file_tools/crypt_parts.hpp"
#include "file_tools/crypt_pipeline.hpp"

namespace quillfen::crypt_format {
using namespace detail;
namespace {

// Failures of kind write are turned by crypt.cpp into its encrypted-write or decrypted-write text,
// depending on the direction.
Failure write_failure(std::string text) { return Failure{FailureKind::write, std::move(text)}; }

// The source side of the older format: a buffer that starts with the
// prefetched bytes and is refilled with large reads. Callers ask for "at
// least n bytes, unless the file ends first".
class Input {
public:
    // The prefetched bytes become the start of the buffer, so nothing read during prefetch is read
    // twice. eof_ takes over prefetch's end flag, so a source that has already returned zero is
    // not asked again.
    Input(Prefetched first, Source& in) : buf_(std::move(first.bytes)), end_(buf_.size()), eof_(first.at_end), in_(in) {
        // The buffer is grown to one block plus one sealed chunk plus a byte, and never shrunk.
        // The only caller asks fill for io_block bytes, so after compaction there is always room
        // left for the read.
        if (buf_.size() < io_block + sealed_chunk_size + 1) buf_.resize(io_block + sealed_chunk_size + 1);
    }

    // This returns with fewer than n bytes only at end of file. Unread bytes are slid to the front
    // first, so the read can use the whole rest of the buffer: with pos_ 900 and end_ 1000, the
    // 100 bytes move to the start and end_ becomes 100. The loop goes on because one read may
    // return less than it was asked for.
    std::expected<void, Failure> fill(std::size_t n) {
        if (available() >= n || eof_) return {};
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, available());
            end_ -= pos_;
            pos_ = 0;
        }
        while (end_ < n && !eof_) {
            auto got = in_.read(buf_.data() + end_, buf_.size() - end_);
            if (!got) return std::unexpected(got.error());
            // A zero-length read marks the end and leaves end_ unchanged.
            if (*got == 0) eof_ = true;
            end_ += *got;
        }
        return {};
    }

    std::size_t available() const { return end_ - pos_; }
    const std::uint8_t* data() const { return buf_.data() + pos_; }
    void consume(std::size_t n) { pos_ += n; }

private:
    Bytes buf_;
    std::size_t pos_ = 0;
    std::size_t end_;
    bool eof_;
    Source& in_;
};

// The destination side of the older format: its bytes gather in one of two
// buffers while a writer thread hands the other to the system. Writing a
// large file often blocks on the page cache's writeback; meanwhile reading
// and the cipher go on with the other buffer.
class Output {
public:
    // Both buffers are sized once. reserve therefore never reallocates, and a pointer handed to
    // the writer thread stays valid.
    explicit Output(int fd) : fd_(fd) {
        for (auto& b : bufs_) b.resize(io_block + sealed_chunk_size);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { stop(); }

    // Room for n more bytes, handing the full buffer to the writer first.
    std::expected<std::uint8_t*, Failure> reserve(std::size_t n) {
        // When n does not fit in the rest of the current buffer, that buffer is handed off and an
        // empty one is used. n must not exceed a buffer's size; xor_stream keeps to this by
        // reserving at most io_block.
        if (used_ + n > bufs_[cur_].size()) {
            if (auto r = hand_off(); !r) return std::unexpected(r.error());
        }
        return bufs_[cur_].data() + used_;
    }
    // Call this after filling reserved room. Room that was reserved but not committed is simply
    // reused by the next reserve.
    void commit(std::size_t n) { used_ += n; }

    std::expected<void, Failure> append(std::string_view bytes) {
        auto room = reserve(bytes.size());
        if (!room) return std::unexpected(room.error());
        std::memcpy(*room, bytes.data(), bytes.size());
        commit(bytes.size());
        return {};
    }

    // Everything committed is written when this returns.
    std::expected<void, Failure> flush() {
        // hand_off queues the last, partial buffer. wait_idle then waits for that write and
        // reports any error the writer recorded.
        if (auto r = hand_off(); !r) return r;
        return wait_idle();
    }

private:
    std::expected<void, Failure> hand_off() {
        if (used_ == 0) return {};
        // Waiting first means the writer has finished the buffer handed off before. That is the
        // buffer this call switches to, so new bytes never overwrite data still being written.
        if (auto r = wait_idle(); !r) return r;
        // If no thread can be had, the buffer is written on this thread and stays the current one.
        if (!start_writer()) {
            auto r = sys::write_all(fd_, std::string_view(reinterpret_cast<const char*>(bufs_[cur_].data()), used_));
            used_ = 0;
            if (!r) return std::unexpected(write_failure(r.error()));
            return {};
        }
        {
            std::lock_guard lock(mutex_);
            job_ = bufs_[cur_].data();
            job_size_ = used_;
        }
        cv_.notify_all();
        // cur_ alternates between 0 and 1, so the next bytes go to the buffer the writer is not
        // holding.
        cur_ ^= 1;
        used_ = 0;
        return {};
    }

    // This does nothing before a writer thread exists. error_ is never cleared, so every wait
    // after a failure reports that first failure.
    std::expected<void, Failure> wait_idle() {
        if (!writer_.joinable()) return {};
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return job_ == nullptr; });
        if (error_) return std::unexpected(write_failure(*error_));
        return {};
    }

    bool start_writer() {
        if (writer_.joinable()) return true;
        // Once thread creation has failed, it is not tried again for this output.
        if (no_thread_) return false;
        try {
            writer_ = std::thread([this] { run_writer(); });
            return true;
        } catch (const std::system_error&) {
            no_thread_ = true;  // write in turn instead
            return false;
        }
    }

    void run_writer() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The lock is held only while job_ is examined. The write itself runs unlocked, so the
            // main thread can fill the other buffer in the meantime.
            cv_.wait(lock, [&] { return job_ != nullptr || stopping_; });
            // The thread leaves only when no job is queued, so a job handed off before stop is
            // still written.
            if (job_ == nullptr) return;
            const std::uint8_t* data = job_;
            const std::size_t size = job_size_;
            // After a failure, later jobs are skipped but still cleared, so wait_idle does not
            // hang.
            const bool failed_before = error_.has_value();
            lock.unlock();
            Result<void> r;
            if (!failed_before) r = sys::write_all(fd_, std::string_view(reinterpret_cast<const char*>(data), size));
            lock.lock();
            if (!r) error_ = r.error();
            job_ = nullptr;
            cv_.notify_all();
        }
    }

    // The destructor calls this, including on error paths that never reach flush. join keeps the
    // buffers alive until the writer thread has finished.
    void stop() {
        if (!writer_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        writer_.join();
    }

    std::array<Bytes, 2> bufs_;
    std::size_t cur_ = 0;
    std::size_t used_ = 0;
    int fd_;
    std::thread writer_;
    bool no_thread_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    // job_ is non-null while a buffer is queued or being written. It is the handshake between
    // hand_off, wait_idle and run_writer, and mutex_ guards it.
    const std::uint8_t* job_ = nullptr;
    std::size_t job_size_ = 0;
    bool stopping_ = false;
    std::optional<std::string> error_;
};


}  // namespace

// A negative result becomes a read failure carrying the system's error text. Zero is passed on as
// end of file.
std::expected<std::size_t, Failure> FileSource::read(std::uint8_t* out, std::size_t size) {
    ssize_t got = sys::read(fd_, out, size);
    if (got < 0) return std::unexpected(Failure{FailureKind::read, last_os_error_text()});
    return static_cast<std::size_t>(got);
}

// Reads go on until want bytes are in or a read returns zero; at_end is set only in the second
// case. With want 100 and reads of 60 and 40, the result is 100 bytes with at_end false. A 70-byte
// file gives 70 then 0, so at_end is true and bytes is resized to 70.
std::expected<Prefetched, Failure> prefetch(Source& in, std::size_t want) {
    Prefetched p{Bytes(want), false};
    std::size_t have = 0;
    while (have < want) {
        auto got = in.read(p.bytes.data() + have, want - have);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
            p.at_end = true;
            break;
        }
        have += *got;
    }
    p.bytes.resize(have);
    return p;
}

std::expected<void, Failure> encrypt_stream(Prefetched first, const Streams& io, std::string_view password,
                                            PayloadCipher cipher) {
    // The file key, scrypt salt and payload nonce are fresh for each file. If no random bytes can
    // be had, the result is a content failure, which crypt.cpp reports as a wrong password or
    // damaged file.
    std::array<std::uint8_t, 16> file_key;
    std::array<std::uint8_t, 16> salt;
    std::array<std::uint8_t, payload_nonce_size> payload_nonce;
    if (RAND_bytes(file_key.data(), file_key.size()) != 1 || RAND_bytes(salt.data(), salt.size()) != 1 ||
        RAND_bytes(payload_nonce.data(), payload_nonce.size()) != 1) {
        return std::unexpected(content_failure("no random bytes"));
    }
    const int log_n = work_factor();

    // scrypt takes about a second and only the header depends on it, while
    // the payload needs just the file key. So the key is wrapped on a thread
    // of its own while the payload streams in behind a gap of the header's
    // (fixed) length, and the header fills the gap at the end.
    std::array<std::uint8_t, 32> wrapped{};
    bool wrapped_ok = false;
    bool scrypt_ok = false;
    auto wrap_file_key = [&] {
        std::uint8_t wrap_key[32];
        if (!scrypt_wrap_key(password, salt, log_n, wrap_key)) return;
        scrypt_ok = true;
        Aead wrap(PayloadCipher::chacha20_poly1305, wrap_key, true);
        OPENSSL_cleanse(wrap_key, sizeof wrap_key);
        const std::uint8_t zero_nonce[12] = {};
        wrapped_ok = wrap.ok() && wrap.seal(zero_nonce, file_key.data(), file_key.size(), wrapped.data());
    };
    std::thread wrapper;
    try {
        wrapper = std::thread(wrap_file_key);
    } catch (const std::system_error&) {
        wrap_file_key();  // no thread to be had: the same work, in turn
    }
    // Join joins the wrapping thread on every return, early failures included. Destroying a
    // joinable std::thread ends the program, and the lambda holds locals by reference. Because
    // Join is declared after those locals, it is destroyed before them.
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join_wrapper{wrapper};

    // Only the length matters here; `wrapped` belongs to the thread until joined.
    const std::array<std::uint8_t, 32> no_mac{};
    // The length is taken from a header with zero bytes in place of the wrapped key and MAC. This
    // relies on header_text's length not depending on those values.
    const std::size_t header_size = header_text(cipher, salt, log_n, no_mac, no_mac).size();

    std::uint8_t payload_key[32];
    // The payload key comes from the file key and the payload nonce under the label "payload".
    // decrypt_stream derives it the same way from the stored nonce.
    if (!hkdf_sha256(file_key, payload_nonce, "payload", payload_key)) {
        return std::unexpected(content_failure("payload key"));
    }
    ChunkPipeline pipeline(sealing, cipher, payload_key, io.out_fd);
    OPENSSL_cleanse(payload_key, sizeof payload_key);
    if (!pipeline.ok()) return std::unexpected(content_failure("cipher"));

    // The payload starts after a gap of header_size bytes, which is filled last. The nonce goes
    // right after the gap, where decrypt_stream reads it.
    if (sys::lseek(io.out_fd, static_cast<off_t>(header_size), SEEK_SET) < 0) {
        return std::unexpected(Failure{FailureKind::write, last_os_error_text()});
    }
    if (auto r = sys::write_all(io.out_fd, as_text(payload_nonce)); !r) return std::unexpected(write_failure(r.error()));
    // The offset is 0 because every byte of the source is payload.
    Reader in(std::move(first), 0, io.in);
    if (auto r = pipeline.run(in); !r) return r;

    if (wrapper.joinable()) wrapper.join();
    // A scrypt failure is kept apart from a wrap failure, so crypt.cpp can report it as a
    // key-derivation error with the system's reason.
    if (!scrypt_ok) return std::unexpected(scrypt_failure());
    if (!wrapped_ok) return std::unexpected(content_failure("key wrap"));
    std::string header = header_text(cipher, salt, log_n, wrapped, no_mac);
    std::array<std::uint8_t, 32> mac;
    // The MAC covers only a leading part of the real header text, and the file key must still be
    // live here. Only after this is the key wiped.
    bool mac_ok = header_hmac(file_key, std::string_view(header).substr(0, header.size() - 45), mac.data());
    OPENSSL_cleanse(file_key.data(), file_key.size());
    if (!mac_ok) return std::unexpected(content_failure("mac"));
    header = header_text(cipher, salt, log_n, wrapped, mac);
    // The header is written over the gap at offset 0. It must be exactly header_size bytes long so
    // that it meets the nonce.
    if (sys::lseek(io.out_fd, 0, SEEK_SET) < 0) return std::unexpected(Failure{FailureKind::write, last_os_error_text()});
    if (auto r = sys::write_all(io.out_fd, header); !r) return std::unexpected(Failure{FailureKind::write, r.error()});
    return {};
}

std::expected<OpenedFile, Failure> open_encrypted(const Prefetched& first, std::string_view password) {
    // The whole header must lie within the prefetched bytes, since only those are parsed.
    auto header = parse_header(as_text(first.bytes));
    // A parse error with this prefix means a work factor above the supported maximum. The rest of
    // the text is passed on as the work factor, and crypt.cpp quotes it in its message.
    if (!header && header.error().starts_with(work_factor_too_large)) {
        return std::unexpected(Failure{FailureKind::work_factor, header.error().substr(work_factor_too_large.size())});
    }
    if (!header) return std::unexpected(content_failure(header.error()));
    OpenedFile opened{*header, {}};

    std::uint8_t wrap_key[32];
    if (!scrypt_wrap_key(password, header->salt, header->log_n, wrap_key))
        return std::unexpected(scrypt_failure(header->log_n));
    Aead unwrap(PayloadCipher::chacha20_poly1305, wrap_key, false);
    OPENSSL_cleanse(wrap_key, sizeof wrap_key);
    const std::uint8_t zero_nonce[12] = {};
    // The key is unwrapped before the MAC is checked because the HMAC key is the file key, known
    // only after unwrapping. A wrong password fails the authentication here, which crypt.cpp
    // reports as a wrong password or damaged file.
    if (!unwrap.ok() || !unwrap.open(zero_nonce, header->wrapped_key.data(), opened.file_key.size(),
                                     opened.file_key.data())) {
        return std::unexpected(content_failure("wrong password"));
    }
    std::uint8_t mac[32];
    // CRYPTO_memcmp compares all 32 bytes in time that does not depend on where they differ.
    if (!header_hmac(opened.file_key, as_text(first.bytes).substr(0, header->mac_input_size), mac) ||
        CRYPTO_memcmp(mac, header->mac.data(), sizeof mac) != 0) {
        return std::unexpected(content_failure("header mac"));
    }
    return opened;
}

std::expected<void, Failure> decrypt_stream(Prefetched first, const OpenedFile& opened, const Streams& io) {
    // The Reader starts header.size bytes in, skipping the header that open_encrypted has already
    // checked.
    Reader in(std::move(first), opened.header.size, io.in);
    std::uint8_t payload_nonce[payload_nonce_size];
    auto got = in.read(payload_nonce, sizeof payload_nonce);
    if (!got) return std::unexpected(got.error());
    // A file that ends inside the nonce is a content failure, not a short read.
    if (*got < sizeof payload_nonce) return std::unexpected(content_failure("no payload nonce"));
    std::uint8_t payload_key[32];
    if (!hkdf_sha256(opened.file_key, payload_nonce, "payload", payload_key)) {
        return std::unexpected(content_failure("payload key"));
    }
    ChunkPipeline pipeline(opening, opened.header.cipher, payload_key, io.out_fd);
    OPENSSL_cleanse(payload_key, sizeof payload_key);
    if (!pipeline.ok()) return std::unexpected(content_failure("cipher"));
    return pipeline.run(in);
}

std::expected<void, Failure> xor_stream(Prefetched first, const Streams& io, std::string_view password) {
    const auto* key = reinterpret_cast<const std::uint8_t*>(password.data());
    const std::size_t k = password.size();
    // k must be non-zero because the key index below wraps at k.
    if (k == 0) return std::unexpected(content_failure("empty key"));
    Input in(std::move(first), io.in);
    Output out(io.out_fd);
    // key_index carries over between blocks. With the password "abc", five bytes are combined with
    // a, b, c, a, b, wherever the block boundaries fall. Applying the operation again with the
    // same password gives back the input.
    std::size_t key_index = 0;
    for (;;) {
        if (auto r = in.fill(io_block); !r) return r;
        const std::size_t n = std::min(in.available(), io_block);
        // n is zero only when fill has reached the end with nothing left unread.
        if (n == 0) break;
        auto room = out.reserve(n);
        if (!room) return std::unexpected(room.error());
        const std::uint8_t* src = in.data();
        std::uint8_t* dst = *room;
        for (std::size_t i = 0; i < n; ++i) {
            dst[i] = src[i] ^ key[key_index];
            if (++key_index == k) key_index = 0;
        }
        out.commit(n);
        in.consume(n);
    }
    // flush hands off the last partial buffer and reports any writer failure. Without it, the
    // bytes still in the current buffer would never be written.
    return out.flush();
}

}  // namespace quillfen::crypt_format
