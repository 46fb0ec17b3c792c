// The chunk streams: the payload read, sealed or opened, and written in
// bounded blocks. Sealing and opening are the cost of a large file, so its
// batches of chunks go to a few worker threads while this thread reads ahead
// and a writer thread writes them back in order.
#include "file_tools/crypt_format.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/handle.hpp"
#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "file_tools/crypt_parts.hpp"

namespace quillfen::crypt_format {
using namespace detail;
namespace {

Failure write_failure(std::string text) { return Failure{FailureKind::write, std::move(text)}; }

// The source side of the older format: a buffer that starts with the
// prefetched bytes and is refilled with large reads. Callers ask for "at
// least n bytes, unless the file ends first".
class Input {
public:
    Input(Prefetched first, Source& in) : buf_(std::move(first.bytes)), end_(buf_.size()), eof_(first.at_end), in_(in) {
        if (buf_.size() < io_block + sealed_chunk_size + 1) buf_.resize(io_block + sealed_chunk_size + 1);
    }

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
    explicit Output(int fd) : fd_(fd) {
        for (auto& b : bufs_) b.resize(io_block + sealed_chunk_size);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { stop(); }

    // Room for n more bytes, handing the full buffer to the writer first.
    std::expected<std::uint8_t*, Failure> reserve(std::size_t n) {
        if (used_ + n > bufs_[cur_].size()) {
            if (auto r = hand_off(); !r) return std::unexpected(r.error());
        }
        return bufs_[cur_].data() + used_;
    }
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
        if (auto r = hand_off(); !r) return r;
        return wait_idle();
    }

private:
    std::expected<void, Failure> hand_off() {
        if (used_ == 0) return {};
        if (auto r = wait_idle(); !r) return r;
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
        cur_ ^= 1;
        used_ = 0;
        return {};
    }

    std::expected<void, Failure> wait_idle() {
        if (!writer_.joinable()) return {};
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return job_ == nullptr; });
        if (error_) return std::unexpected(write_failure(*error_));
        return {};
    }

    bool start_writer() {
        if (writer_.joinable()) return true;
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
            cv_.wait(lock, [&] { return job_ != nullptr || stopping_; });
            if (job_ == nullptr) return;
            const std::uint8_t* data = job_;
            const std::size_t size = job_size_;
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
    const std::uint8_t* job_ = nullptr;
    std::size_t job_size_ = 0;
    bool stopping_ = false;
    std::optional<std::string> error_;
};


// The payload side of the chunk streams: the prefetched bytes first (past
// what the caller has already parsed), then the source itself.
class Reader {
public:
    Reader(Prefetched first, std::size_t skip, Source& in)
        : first_(std::move(first.bytes)), pos_(std::min(skip, first_.size())), eof_(first.at_end), in_(in) {}

    // Fills `out` with n bytes unless the source ends first; answers the count.
    std::expected<std::size_t, Failure> read(std::uint8_t* out, std::size_t n) {
        std::size_t have = std::min(n, first_.size() - pos_);
        if (have > 0) std::memcpy(out, first_.data() + pos_, have);
        pos_ += have;
        while (have < n && !eof_) {
            auto got = in_.read(out + have, n - have);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) eof_ = true;
            have += *got;
        }
        return have;
    }

private:
    Bytes first_;
    std::size_t pos_;
    bool eof_;
    Source& in_;
};

// What one chunk is on each side: sealing turns plain chunks into sealed
// ones, opening the other way round.
struct ChunkShape {
    bool seal;
    std::size_t in;
    std::size_t out;
};
constexpr ChunkShape sealing{true, plain_chunk_size, sealed_chunk_size};
constexpr ChunkShape opening{false, sealed_chunk_size, plain_chunk_size};

// The payload moves in batches of this many chunks: each batch is read,
// sealed or opened by one worker, and written as one block.
constexpr std::size_t batch_chunks = 8;
// Workers at most: past this the disk, not the cipher, sets the pace.
constexpr unsigned max_workers = 4;

struct Batch {
    Bytes in;  // a full batch and one byte more, which tells that the source goes on
    Bytes out;
    std::size_t in_size = 0;
    std::size_t out_size = 0;
    bool ends = false;  // the source's last byte is in this batch
    std::uint64_t first_counter = 0;
    bool done = false;  // sealed or opened, for the writer
};

// Seals or opens every chunk of a batch into its `out`.
std::expected<void, Failure> work_batch(Aead& aead, const ChunkShape& shape, Batch& b) {
    std::uint8_t nonce[12];
    std::uint64_t counter = b.first_counter;
    std::size_t pos = 0;
    b.out_size = 0;
    do {
        // Only the end of the source makes a chunk the last: whatever remains
        // there is it. So data after a real last chunk fails its tag, as does
        // a file cut off at a chunk boundary (its final chunk was sealed as
        // not last).
        const std::size_t remaining = b.in_size - pos;
        const bool last = b.ends && remaining <= shape.in;
        const std::size_t n = last ? remaining : shape.in;
        chunk_nonce(counter, last, nonce);
        if (shape.seal) {
            if (!aead.seal(nonce, b.in.data() + pos, n, b.out.data() + b.out_size))
                return std::unexpected(content_failure("seal"));
            b.out_size += n + tag_size;
        } else {
            if (n < tag_size) return std::unexpected(content_failure("truncated chunk"));
            // Only an empty file is stored as one empty chunk.
            if (last && n == tag_size && counter != 0) return std::unexpected(content_failure("empty last chunk"));
            if (!aead.open(nonce, b.in.data() + pos, n - tag_size, b.out.data() + b.out_size))
                return std::unexpected(content_failure("chunk tag"));
            b.out_size += n - tag_size;
        }
        pos += n;
        ++counter;
    } while (pos < b.in_size);
    return {};
}

// Seals or opens a whole payload into `out_fd`, in order. A source that fits
// in one batch is done on this thread alone. A larger one runs through a ring
// of batches: this thread reads into free slots, workers seal or open them,
// and a writer thread writes them in turn, so memory stays at the ring's few
// MiB whatever the size. The first failure in the payload's order is the
// answer, and everything stops at it.
class ChunkPipeline {
public:
    ChunkPipeline(const ChunkShape& shape, PayloadCipher cipher, const std::uint8_t key[32], int out_fd)
        : shape_(shape), out_fd_(out_fd) {
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned workers = std::clamp(cores / 2, 1u, max_workers);
        // Every worker gets its own context, made now, so the key need not be kept.
        for (unsigned i = 0; i <= workers; ++i) {
            aeads_.push_back(std::make_unique<Aead>(cipher, key, shape.seal));
            if (!aeads_.back()->ok()) ok_ = false;
        }
    }
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;
    ~ChunkPipeline() { stop_threads(); }

    bool ok() const { return ok_; }

    std::expected<void, Failure> run(Reader& reader) {
        slots_.resize(1);
        allocate(slots_[0]);
        if (auto r = fill(reader, slots_[0], 0); !r) return r;
        if (slots_[0].ends || !start_threads()) return run_in_turn(reader);

        for (std::uint64_t seq = 1;; ++seq) {
            Batch* b;
            {
                std::unique_lock lock(mutex_);
                reader_cv_.wait(lock, [&] { return stopping_ || seq - written_ < slots_.size(); });
                if (stopping_) break;
                b = &slot(seq);
            }
            // The slot is free: its last batch is written and no one else
            // looks at it until it is published below.
            auto r = fill(reader, *b, seq);
            {
                std::lock_guard lock(mutex_);
                if (!r) {
                    fail_at(seq, r.error());
                } else {
                    b->done = false;
                    filled_ = seq + 1;
                    reading_done_ = b->ends;
                    // At the end every idle worker must hear that no more comes.
                    if (b->ends) work_cv_.notify_all();
                    else work_cv_.notify_one();
                }
            }
            if (!r || b->ends) break;
        }
        {
            std::unique_lock lock(mutex_);
            reader_cv_.wait(lock, [&] { return stopping_ || finished_; });
        }
        stop_threads();
        if (failure_) return std::unexpected(failure_->second);
        return {};
    }

private:
    Batch& slot(std::uint64_t seq) { return slots_[seq % slots_.size()]; }

    void allocate(Batch& b) const {
        b.in.resize(batch_chunks * shape_.in + 1);
        b.out.resize(batch_chunks * shape_.out);
    }

    // Reads the batch `seq`: the byte carried over from the one before, then
    // up to one byte beyond a full batch, which is carried to the next.
    std::expected<void, Failure> fill(Reader& reader, Batch& b, std::uint64_t seq) {
        const std::size_t full = batch_chunks * shape_.in;
        std::size_t have = 0;
        if (carry_) {
            b.in[0] = *carry_;
            have = 1;
            carry_.reset();
        }
        auto got = reader.read(b.in.data() + have, full + 1 - have);
        if (!got) return std::unexpected(got.error());
        have += *got;
        b.ends = have <= full;
        if (!b.ends) carry_ = b.in[full];
        b.in_size = std::min(have, full);
        b.first_counter = seq * batch_chunks;
        return {};
    }

    // One batch after the other on this thread: a small source, or no
    // thread to be had.
    std::expected<void, Failure> run_in_turn(Reader& reader) {
        Batch& b = slots_[0];
        for (std::uint64_t seq = 1;; ++seq) {
            if (auto r = work_batch(*aeads_[0], shape_, b); !r) return r;
            if (auto w = write(b); !w) return w;
            if (b.ends) return {};
            if (auto r = fill(reader, b, seq); !r) return r;
        }
    }

    std::expected<void, Failure> write(const Batch& b) const {
        auto w = sys::write_all(out_fd_, std::string_view(reinterpret_cast<const char*>(b.out.data()), b.out_size));
        if (!w) return std::unexpected(write_failure(w.error()));
        return {};
    }

    bool start_threads() {
        try {
            slots_.resize(2 * (aeads_.size() - 1) + 2);
            for (std::size_t i = 1; i < slots_.size(); ++i) allocate(slots_[i]);
        } catch (const std::bad_alloc&) {
            slots_.resize(1);
            return false;
        }
        filled_ = 1;
        reading_done_ = false;
        try {
            writer_ = std::thread([this] { run_writer(); });
            for (std::size_t i = 1; i < aeads_.size(); ++i) workers_.emplace_back([this, i] { run_worker(*aeads_[i]); });
        } catch (const std::system_error&) {
            // Some threads may be running; with a writer and one worker the
            // ring still moves, else everything goes in turn.
            if (!writer_.joinable() || workers_.empty()) {
                stop_threads();
                slots_.resize(1);
                stopping_ = false;
                return false;
            }
        }
        return true;
    }

    void run_worker(Aead& aead) {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_cv_.wait(lock, [&] { return stopping_ || taken_ < filled_ || reading_done_; });
            if (stopping_ || taken_ == filled_) return;
            const std::uint64_t seq = taken_++;
            Batch& b = slot(seq);
            lock.unlock();
            auto r = work_batch(aead, shape_, b);
            lock.lock();
            if (!r) {
                fail_at(seq, r.error());
            } else {
                b.done = true;
                if (seq == written_) writer_cv_.notify_one();
            }
        }
    }

    void run_writer() {
        std::unique_lock lock(mutex_);
        for (;;) {
            writer_cv_.wait(lock, [&] { return stopping_ || (written_ < filled_ && slot(written_).done); });
            if (stopping_) return;
            const std::uint64_t seq = written_;
            Batch& b = slot(seq);
            const bool ends = b.ends;
            lock.unlock();
            auto w = write(b);
            lock.lock();
            if (!w) {
                fail_at(seq, w.error());
            } else {
                ++written_;
                finished_ = ends;
                reader_cv_.notify_one();  // a free slot, or the end
            }
            if (!w || ends) return;
        }
    }

    // Under the lock: keeps the failure earliest in the payload and stops everyone.
    void fail_at(std::uint64_t seq, Failure f) {
        if (!failure_ || seq < failure_->first) failure_.emplace(seq, std::move(f));
        stopping_ = true;
        wake_all();
    }

    void wake_all() {
        reader_cv_.notify_all();
        work_cv_.notify_all();
        writer_cv_.notify_all();
    }

    void stop_threads() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_all();
        for (auto& t : workers_) t.join();
        workers_.clear();
        if (writer_.joinable()) writer_.join();
    }

    const ChunkShape shape_;
    const int out_fd_;
    std::vector<std::unique_ptr<Aead>> aeads_;  // [0] for this thread, one for each worker
    bool ok_ = true;
    std::vector<Batch> slots_;
    std::optional<std::uint8_t> carry_;

    std::thread writer_;
    std::vector<std::thread> workers_;
    // Each side waits on its own condition, so a batch moving on wakes only
    // the one thread that can act on it.
    std::mutex mutex_;
    std::condition_variable reader_cv_;  // this thread: a free slot, or the end
    std::condition_variable work_cv_;    // the workers: a batch to seal or open
    std::condition_variable writer_cv_;  // the writer: the next batch in order is done
    // Batches by their place in the payload: [written_, filled_) are in the
    // ring, [taken_, filled_) wait for a worker.
    std::uint64_t filled_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t written_ = 0;
    bool reading_done_ = false;
    bool finished_ = false;
    bool stopping_ = false;
    std::optional<std::pair<std::uint64_t, Failure>> failure_;
};
}  // namespace

std::expected<std::size_t, Failure> FileSource::read(std::uint8_t* out, std::size_t size) {
    ssize_t got = sys::read(fd_, out, size);
    if (got < 0) return std::unexpected(Failure{FailureKind::read, last_os_error_text()});
    return static_cast<std::size_t>(got);
}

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
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join_wrapper{wrapper};

    // Only the length matters here; `wrapped` belongs to the thread until joined.
    const std::array<std::uint8_t, 32> no_mac{};
    const std::size_t header_size = header_text(cipher, salt, log_n, no_mac, no_mac).size();

    std::uint8_t payload_key[32];
    if (!hkdf_sha256(file_key, payload_nonce, "payload", payload_key)) {
        return std::unexpected(content_failure("payload key"));
    }
    ChunkPipeline pipeline(sealing, cipher, payload_key, io.out_fd);
    OPENSSL_cleanse(payload_key, sizeof payload_key);
    if (!pipeline.ok()) return std::unexpected(content_failure("cipher"));

    if (sys::lseek(io.out_fd, static_cast<off_t>(header_size), SEEK_SET) < 0) {
        return std::unexpected(Failure{FailureKind::write, last_os_error_text()});
    }
    if (auto r = sys::write_all(io.out_fd, as_text(payload_nonce)); !r) return std::unexpected(write_failure(r.error()));
    Reader in(std::move(first), 0, io.in);
    if (auto r = pipeline.run(in); !r) return r;

    if (wrapper.joinable()) wrapper.join();
    if (!scrypt_ok) return std::unexpected(scrypt_failure());
    if (!wrapped_ok) return std::unexpected(content_failure("key wrap"));
    std::string header = header_text(cipher, salt, log_n, wrapped, no_mac);
    std::array<std::uint8_t, 32> mac;
    bool mac_ok = header_hmac(file_key, std::string_view(header).substr(0, header.size() - 45), mac.data());
    OPENSSL_cleanse(file_key.data(), file_key.size());
    if (!mac_ok) return std::unexpected(content_failure("mac"));
    header = header_text(cipher, salt, log_n, wrapped, mac);
    if (sys::lseek(io.out_fd, 0, SEEK_SET) < 0) return std::unexpected(Failure{FailureKind::write, last_os_error_text()});
    if (auto r = sys::write_all(io.out_fd, header); !r) return std::unexpected(Failure{FailureKind::write, r.error()});
    return {};
}

std::expected<OpenedFile, Failure> open_encrypted(const Prefetched& first, std::string_view password) {
    auto header = parse_header(as_text(first.bytes));
    if (!header) return std::unexpected(content_failure(header.error()));
    OpenedFile opened{*header, {}};

    std::uint8_t wrap_key[32];
    if (!scrypt_wrap_key(password, header->salt, header->log_n, wrap_key)) return std::unexpected(scrypt_failure());
    Aead unwrap(PayloadCipher::chacha20_poly1305, wrap_key, false);
    OPENSSL_cleanse(wrap_key, sizeof wrap_key);
    const std::uint8_t zero_nonce[12] = {};
    if (!unwrap.ok() || !unwrap.open(zero_nonce, header->wrapped_key.data(), opened.file_key.size(),
                                     opened.file_key.data())) {
        return std::unexpected(content_failure("wrong password"));
    }
    std::uint8_t mac[32];
    if (!header_hmac(opened.file_key, as_text(first.bytes).substr(0, header->mac_input_size), mac) ||
        CRYPTO_memcmp(mac, header->mac.data(), sizeof mac) != 0) {
        return std::unexpected(content_failure("header mac"));
    }
    return opened;
}

std::expected<void, Failure> decrypt_stream(Prefetched first, const OpenedFile& opened, const Streams& io) {
    Reader in(std::move(first), opened.header.size, io.in);
    std::uint8_t payload_nonce[payload_nonce_size];
    auto got = in.read(payload_nonce, sizeof payload_nonce);
    if (!got) return std::unexpected(got.error());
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
    if (k == 0) return std::unexpected(content_failure("empty key"));
    Input in(std::move(first), io.in);
    Output out(io.out_fd);
    std::size_t key_index = 0;
    for (;;) {
        if (auto r = in.fill(io_block); !r) return r;
        const std::size_t n = std::min(in.available(), io_block);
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
    return out.flush();
}

}  // namespace quillfen::crypt_format
