#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quillfen::platform {

// One piece of deflate work: either a whole small file, deflated as one
// complete stream, or one chunk of a larger file. A chunk continues the
// stream the chunks before it began: it is primed with the (up to 32 KiB)
// bytes before it and ends on a byte boundary without closing the stream, so
// the chunks' outputs laid end to end are one ordinary deflate stream.
struct DeflateJob {
    // For a chunk: the bytes before it (`history` of them), then its own.
    std::vector<unsigned char> input;
    std::size_t history = 0;
    bool whole = false;  // a small file: one complete stream of its own
    bool last = false;   // this chunk ends the stream

    // Filled in by the pool; read only once `DeflatePool::wait` returned.
    std::vector<unsigned char> output;
    std::uint32_t crc = 0;   // CRC-32 of the job's own bytes
    std::uint64_t size = 0;  // how many bytes those are
    bool failed = false;     // out of memory

private:
    friend class DeflatePool;
    enum class State { queued, running, done } state_ = State::queued;
};

// Worker threads that deflate jobs at level 6 (libdeflate for whole files,
// zlib for chunks of a stream). Jobs are handed in by one thread, which
// waits for them in any order; a job nobody has started yet when it is
// waited for is done on the waiting thread, so the pool works with no
// thread at all when none could be started.
class DeflatePool {
public:
    explicit DeflatePool(unsigned threads);
    ~DeflatePool();
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    // The job must stay where it is until waited for or dropped.
    void submit(DeflateJob* job);
    void wait(DeflateJob* job);
    // Takes back a job whose answer is no longer wanted: it is removed if
    // not started, waited for if running.
    void drop(DeflateJob* job);

    struct Deflaters;

private:
    void work();
    void run_here(DeflateJob* job, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable work_ready_, job_done_;
    std::deque<DeflateJob*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    Deflaters* own_ = nullptr;  // the waiting thread's, made on first use
};

// The CRC-32 of two pieces laid end to end, from each piece's CRC.
std::uint32_t crc32_joined(std::uint32_t first, std::uint32_t second, std::uint64_t second_size);

}  // namespace quillfen::platform
