// The payload pipeline of the chunk streams (see crypt_pipeline.hpp): a ring
// of batches that this thread fills, workers seal or open, and a writer
// thread writes back in order.
#include "file_tools/crypt_pipeline.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/sys_io.hpp"
#include "file_tools/crypt_parts.hpp"

namespace quillfen::crypt_format::detail {
namespace {

Failure write_failure(std::string text) { return Failure{FailureKind::write, std::move(text)}; }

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

}  // namespace

class ChunkPipeline::Ring {
public:
    Ring(const ChunkShape& shape, PayloadCipher cipher, const std::uint8_t key[32], int out_fd)
        : shape_(shape), out_fd_(out_fd) {
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned workers = std::clamp(cores / 2, 1u, max_workers);
        // Every worker gets its own context, made now, so the key need not be kept.
        for (unsigned i = 0; i <= workers; ++i) {
            aeads_.push_back(std::make_unique<Aead>(cipher, key, shape.seal));
            if (!aeads_.back()->ok()) ok_ = false;
        }
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() { stop_threads(); }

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

ChunkPipeline::ChunkPipeline(const ChunkShape& shape, PayloadCipher cipher, const std::uint8_t key[32], int out_fd)
    : ring_(std::make_unique<Ring>(shape, cipher, key, out_fd)) {}
ChunkPipeline::~ChunkPipeline() = default;
bool ChunkPipeline::ok() const { return ring_->ok(); }
std::expected<void, Failure> ChunkPipeline::run(Reader& reader) { return ring_->run(reader); }

}  // namespace quillfen::crypt_format::detail
