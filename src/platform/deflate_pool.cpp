/*
 * Runs deflate jobs on worker threads that share one mutex-guarded queue. submit queues a job and
 * wakes one worker, which pops it, marks it running, deflates it outside the lock with its own
 * Deflaters, then marks it done and wakes every waiter. wait runs a job that is still queued on
 * the calling thread with the pool's own Deflaters, or else blocks until a worker finishes it.
 * drop takes a queued job out without running it. A job's state is changed only while the mutex is
 * held.
 */
#include "platform/deflate_pool.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quillfen::platform {

namespace {
constexpr int kLevel = 6;
}

// Each thread's own compressors, kept for all the jobs it does: making
// them costs more than deflating a small file.
struct DeflatePool::Deflaters {
    // Made on the first whole-file job this thread runs and reused after that.
    libdeflate_compressor* whole = nullptr;
    z_stream chunk{};
    // Set once deflateInit2 has succeeded, so later chunks reset the stream instead of
    // initialising it again, and the destructor ends only a stream that was initialised.
    bool chunk_ready = false;

    ~Deflaters() {
        if (whole) libdeflate_free_compressor(whole);
        if (chunk_ready) deflateEnd(&chunk);
    }

    bool deflate_whole(DeflateJob& job, const unsigned char* data, std::size_t size) {
        if (!whole) whole = libdeflate_alloc_compressor(kLevel);
        if (!whole) return false;
        // Sized to the compressor's worst case so one call always fits.
        job.output.resize(libdeflate_deflate_compress_bound(whole, size));
        const std::size_t got = libdeflate_deflate_compress(whole, data, size, job.output.data(), job.output.size());
        if (got == 0) return false;  // cannot happen within the bound
        job.output.resize(got);
        return true;
    }

    bool deflate_chunk(DeflateJob& job, const unsigned char* data, std::size_t size) {
        if (!chunk_ready) {
            // Raw deflate (negative window bits): the archive has its own framing.
            if (deflateInit2(&chunk, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
            chunk_ready = true;
        } else if (deflateReset(&chunk) != Z_OK) {
            return false;
        }
        // The dictionary is the `history` bytes at the front of `input`. A first chunk has history
        // 0 and gets none.
        if (job.history && deflateSetDictionary(&chunk, job.input.data(), static_cast<uInt>(job.history)) != Z_OK)
            return false;
        // A sync flush ends on a byte boundary with the stream still open;
        // the last chunk finishes it.
        const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
        // The loop below doubles the buffer whenever deflate fills it, so this first size only has
        // to be a good guess.
        job.output.resize(deflateBound(&chunk, size) + 64);
        chunk.next_in = const_cast<unsigned char*>(data);
        chunk.avail_in = static_cast<uInt>(size);
        std::size_t produced = 0;
        for (;;) {
            // Set again on each pass because the resize on the last line may have moved the
            // buffer.
            chunk.next_out = job.output.data() + produced;
            chunk.avail_out = static_cast<uInt>(job.output.size() - produced);
            const int rc = deflate(&chunk, flush);
            produced = job.output.size() - chunk.avail_out;
            if (rc == Z_STREAM_END) break;
            if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
            // A sync flush has finished once all input is taken and deflate stopped with output
            // room left.
            if (flush == Z_SYNC_FLUSH && chunk.avail_in == 0 && chunk.avail_out > 0) break;
            if (chunk.avail_out == 0) job.output.resize(job.output.size() * 2);
        }
        job.output.resize(produced);
        return true;
    }

    void run(DeflateJob& job) noexcept {
        try {
            // The CRC and size cover only the job's own bytes. For example, 40000 input bytes with
            // a history of 32768 give size 7232.
            const unsigned char* data = job.input.data() + job.history;
            const std::size_t size = job.input.size() - job.history;
            job.size = size;
            job.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, data, size));
            const bool ok = job.whole ? deflate_whole(job, data, size) : deflate_chunk(job, data, size);
            job.failed = !ok;
        } catch (const std::bad_alloc&) {
            job.failed = true;
        }
    }
};

DeflatePool::DeflatePool(unsigned threads) {
    try {
        // If starting a thread throws, the threads already started keep working.
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
        // Fewer threads (or none): waiting does the rest.
    }
}

DeflatePool::~DeflatePool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that a worker cannot check its predicate and then miss the
        // wake-up. Workers stop even while jobs are queued, because wait runs those jobs itself.
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& t : threads_) t.join();
    delete own_;
}

void DeflatePool::submit(DeflateJob* job) {
    {
        std::lock_guard lock(mutex_);
        job->state_ = DeflateJob::State::queued;
        queue_.push_back(job);
    }
    work_ready_.notify_one();
}

void DeflatePool::run_here(DeflateJob* job, std::unique_lock<std::mutex>& lock) {
    // The caller holds the lock and the job is queued. Removing it and marking it running before
    // unlocking keeps every worker from taking it too.
    queue_.erase(std::find(queue_.begin(), queue_.end(), job));
    job->state_ = DeflateJob::State::running;
    lock.unlock();
    bool made = true;
    if (!own_) {
        own_ = new (std::nothrow) Deflaters;
        made = own_ != nullptr;
    }
    if (made) own_->run(*job);
    else job->failed = true;
    lock.lock();
    // No notify is needed: the caller's wait predicate sees done as soon as it checks.
    job->state_ = DeflateJob::State::done;
}

void DeflatePool::wait(DeflateJob* job) {
    std::unique_lock lock(mutex_);
    if (job->state_ == DeflateJob::State::queued) run_here(job, lock);
    job_done_.wait(lock, [&] { return job->state_ == DeflateJob::State::done; });
}

void DeflatePool::drop(DeflateJob* job) {
    std::unique_lock lock(mutex_);
    if (job->state_ == DeflateJob::State::queued) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), job));
        // The job is marked done without running, so its output, crc and size keep whatever they
        // held before.
        job->state_ = DeflateJob::State::done;
        return;
    }
    job_done_.wait(lock, [&] { return job->state_ == DeflateJob::State::done; });
}

void DeflatePool::work() {
    Deflaters mine;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate guards against spurious wake-ups.
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        DeflateJob* job = queue_.front();
        queue_.pop_front();
        job->state_ = DeflateJob::State::running;
        lock.unlock();
        mine.run(*job);
        lock.lock();
        job->state_ = DeflateJob::State::done;
        // notify_all, because every waiter, each waiting for its own job, shares this condition
        // variable.
        job_done_.notify_all();
    }
}

// For example, the CRC of a whole file can be built up one chunk at a time from each chunk's own
// CRC and byte count.
std::uint32_t crc32_joined(std::uint32_t first, std::uint32_t second, std::uint64_t second_size) {
    return static_cast<std::uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(second_size)));
}

}  // namespace quillfen::platform
