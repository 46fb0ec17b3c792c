#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillfen::archive {

// Bytes that are written before they are read: unlike a vector's, they are
// not zeroed first, and they keep their room when made smaller, so a job
// can be used again without touching new memory.
class Bytes {
public:
    unsigned char* data() { return data_.get(); }
    const unsigned char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    // Keeps the bytes below the new size.
    void resize(std::size_t size) {
        if (size > room_) {
            // Filled a little at a time (a batch of small files): room
            // doubles, so the bytes are not copied over and over.
            const std::size_t room = std::max(size, room_ * 2);
            std::unique_ptr<unsigned char[]> bigger(new unsigned char[room]);
            if (size_) std::copy(data_.get(), data_.get() + size_, bigger.get());
            data_ = std::move(bigger);
            room_ = room;
        }
        size_ = size;
    }

private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0, room_ = 0;
};

struct DeflateJob;

// What a worker does for a job before deflating it: reading its small
// files, so that opening and reading them goes on on every worker at once
// (the pieces are known by their tags, their bytes not yet: it fills
// `input` and each piece's place in it, and may keep fewer pieces than it
// was given); or, for a job with nothing to deflate, any other work.
class JobFiller {
public:
    virtual void fill(DeflateJob& job) = 0;

protected:
    ~JobFiller() = default;
};

// One piece of deflate work: either several small files, each deflated as
// one complete stream of its own (handing each over alone would cost more
// than deflating it), or one chunk of a larger file; or, stored and with
// no pieces, nothing to deflate but its filler's work. A chunk continues the
// stream the chunks before it began: it is primed with the (up to 32 KiB)
// bytes before it and ends on a byte boundary without closing the stream,
// so the chunks' outputs laid end to end are one ordinary deflate stream.
struct DeflateJob {
    struct Piece {
        std::size_t tag = 0;             // the caller's: whose bytes these are
        std::size_t begin = 0, size = 0;  // in `input`
        // Filled in by the pool:
        std::size_t out_begin = 0, out_size = 0;  // in `output`
        std::uint32_t crc = 0;                    // CRC-32 of the piece's bytes
    };
    Bytes input;
    std::vector<Piece> pieces;
    bool whole = false;  // small files; otherwise one chunk, whose piece
                         // begins after the bytes that come before it
    bool last = false;   // the chunk ends the stream
    bool stored = false; // the entry is stored as it is: only the CRCs
    JobFiller* filler = nullptr;  // when set, reads the bytes first

    // Filled in by the pool; read only once `DeflatePool::wait` returned.
    Bytes output;
    bool failed = false;  // out of memory

    // Made ready to be handed in again, keeping its buffers.
    void reuse() {
        input.resize(0);
        output.resize(0);
        pieces.clear();
        whole = last = stored = failed = false;
        filler = nullptr;
        state_ = State::idle;
    }

private:
    friend class DeflatePool;
    enum class State { idle, queued, running, done } state_ = State::idle;
};

// Worker threads that deflate jobs at level 6 (libdeflate for whole files,
// zlib for chunks of a stream). Each thread that hands in jobs waits for
// its own, in any order; a job nobody has started yet when it is waited for
// is done on the waiting thread, so the pool works with no thread at all
// when none could be started.
class DeflatePool {
public:
    explicit DeflatePool(unsigned threads);
    ~DeflatePool();
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    // The program's pool, one thread per core (up to eight), started on
    // first use and kept: starting the threads anew for each archive cost
    // about as much as zipping a thousand tiny files. A thread idle for a
    // while gives its compressors' memory back.
    static DeflatePool& shared();

    // The job must stay where it is until waited for or dropped. Waiting
    // for a job never handed in does it on the spot.
    void submit(DeflateJob* job);
    void wait(DeflateJob* job);
    // Takes back a job whose answer is no longer wanted: it is removed if
    // not started, waited for if running.
    void drop(DeflateJob* job);

    // How many worker threads there are.
    std::size_t threads() const { return threads_.size(); }

    struct Deflaters;

private:
    void work();
    void run_here(DeflateJob* job, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable work_ready_, job_done_;
    std::deque<DeflateJob*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    // The waiting threads' compressors, for jobs they do themselves: taken
    // for a job and put back, made when none is free.
    std::vector<std::unique_ptr<Deflaters>> spare_;
};

// The CRC-32 of two pieces laid end to end, from each piece's CRC.
std::uint32_t crc32_joined(std::uint32_t first, std::uint32_t second, std::uint64_t second_size);

}  // namespace quillfen::archive
