#include "file_tools/deflate_pool.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "file_tools/archive.hpp"

namespace quillfen::archive {

namespace {
constexpr int kLevel = 6;
constexpr unsigned kMaxThreads = 8;
// How long a worker keeps its compressors with nothing to do.
constexpr auto kIdle = std::chrono::seconds(2);
}

// Each thread's own compressors, kept for all the jobs it does: making
// them costs more than deflating a small file.
struct DeflatePool::Deflaters {
    libdeflate_compressor* whole = nullptr;
    z_stream chunk{};
    bool chunk_ready = false;

    ~Deflaters() { release(); }

    void release() {
        if (whole) libdeflate_free_compressor(whole);
        whole = nullptr;
        if (chunk_ready) deflateEnd(&chunk);
        chunk_ready = false;
    }

    bool deflate_whole(DeflateJob& job) {
        if (!whole) whole = libdeflate_alloc_compressor(kLevel);
        if (!whole) return false;
        std::size_t bound = 0;
        for (const auto& p : job.pieces) bound += libdeflate_deflate_compress_bound(whole, p.size);
        job.output.resize(bound);
        std::size_t used = 0;
        for (auto& p : job.pieces) {
            const unsigned char* data = job.input.data() + p.begin;
            p.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, data, p.size));
            const std::size_t got =
                libdeflate_deflate_compress(whole, data, p.size, job.output.data() + used, bound - used);
            if (got == 0) return false;  // cannot happen within the bound
            p.out_begin = used;
            p.out_size = got;
            used += got;
        }
        return true;
    }

    bool deflate_chunk(DeflateJob& job) {
        if (job.pieces.size() != 1) return false;
        auto& p = job.pieces[0];
        const unsigned char* data = job.input.data() + p.begin;
        p.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, data, p.size));
        if (!chunk_ready) {
            // Raw deflate (negative window bits): the archive has its own framing.
            if (deflateInit2(&chunk, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
            chunk_ready = true;
        } else if (deflateReset(&chunk) != Z_OK) {
            return false;
        }
        if (p.begin && deflateSetDictionary(&chunk, job.input.data(), static_cast<uInt>(p.begin)) != Z_OK)
            return false;
        // A sync flush ends on a byte boundary with the stream still open;
        // the last chunk finishes it.
        const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
        job.output.resize(deflateBound(&chunk, p.size) + 64);
        chunk.next_in = const_cast<unsigned char*>(data);
        chunk.avail_in = static_cast<uInt>(p.size);
        std::size_t produced = 0;
        for (;;) {
            chunk.next_out = job.output.data() + produced;
            chunk.avail_out = static_cast<uInt>(job.output.size() - produced);
            const int rc = deflate(&chunk, flush);
            produced = job.output.size() - chunk.avail_out;
            if (rc == Z_STREAM_END) break;
            if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
            if (flush == Z_SYNC_FLUSH && chunk.avail_in == 0 && chunk.avail_out > 0) break;
            if (chunk.avail_out == 0) job.output.resize(job.output.size() * 2);
        }
        p.out_begin = 0;
        p.out_size = produced;
        return true;
    }

    void run(DeflateJob& job) noexcept {
        try {
            if (job.filler) job.filler->fill(job);
            if (job.stored) {
                for (auto& p : job.pieces)
                    p.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, job.input.data() + p.begin, p.size));
                return;
            }
            job.failed = !(job.whole ? deflate_whole(job) : deflate_chunk(job));
        } catch (const std::bad_alloc&) {
            job.failed = true;
        }
    }
};

DeflatePool::DeflatePool(unsigned threads) {
    try {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
        // Fewer threads (or none): waiting does the rest.
    }
}

DeflatePool::~DeflatePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& t : threads_) t.join();
}

DeflatePool& DeflatePool::shared() {
    // Never destroyed: a thread still zipping while the program exits must
    // not find the pool gone.
    static DeflatePool* const pool = new DeflatePool(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads));
    return *pool;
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
    if (job->state_ == DeflateJob::State::queued) queue_.erase(std::find(queue_.begin(), queue_.end(), job));
    job->state_ = DeflateJob::State::running;
    std::unique_ptr<Deflaters> mine;
    if (!spare_.empty()) {
        mine = std::move(spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    if (!mine) mine.reset(new (std::nothrow) Deflaters);
    if (mine) mine->run(*job);
    else job->failed = true;
    lock.lock();
    job->state_ = DeflateJob::State::done;
    if (mine) {
        try {
            spare_.push_back(std::move(mine));
        } catch (const std::bad_alloc&) {
            // Made again next time.
        }
    }
}

void DeflatePool::wait(DeflateJob* job) {
    std::unique_lock lock(mutex_);
    if (job->state_ == DeflateJob::State::queued || job->state_ == DeflateJob::State::idle) run_here(job, lock);
    job_done_.wait(lock, [&] { return job->state_ == DeflateJob::State::done; });
}

void DeflatePool::drop(DeflateJob* job) {
    std::unique_lock lock(mutex_);
    if (job->state_ == DeflateJob::State::idle) return;
    if (job->state_ == DeflateJob::State::queued) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), job));
        job->state_ = DeflateJob::State::done;
        return;
    }
    job_done_.wait(lock, [&] { return job->state_ == DeflateJob::State::done; });
}

// A job with nothing to deflate, whose filling is the task.
struct WorkerTask::Job final : JobFiller {
    std::function<void()> task;
    DeflateJob job;
    bool waited = false;
    void fill(DeflateJob&) override { task(); }
};

WorkerTask::WorkerTask(std::function<void()> task) : job_(std::make_unique<Job>()) {
    job_->task = std::move(task);
    job_->job.filler = job_.get();
    job_->job.stored = true;
    DeflatePool::shared().submit(&job_->job);
}

WorkerTask::~WorkerTask() {
    if (!job_->waited) DeflatePool::shared().drop(&job_->job);
}

void WorkerTask::wait() {
    DeflatePool::shared().wait(&job_->job);
    job_->waited = true;
}

void run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& task) {
    // Parts of a few dozen calls each: handing a part to a worker costs
    // about what a few system calls do. The first part is this thread's,
    // which then does any part no worker has started yet.
    constexpr std::size_t kPerPart = 32;
    const std::size_t parts = std::clamp<std::size_t>((count + kPerPart - 1) / kPerPart, 1,
                                                      DeflatePool::shared().threads() + 1);
    auto part = [&](std::size_t k) {
        for (std::size_t i = count * k / parts; i < count * (k + 1) / parts; ++i) task(i);
    };
    std::vector<std::unique_ptr<WorkerTask>> others;
    for (std::size_t k = 1; k < parts; ++k) others.push_back(std::make_unique<WorkerTask>([&part, k] { part(k); }));
    part(0);
    for (auto& t : others) t->wait();
}

void DeflatePool::work() {
    Deflaters mine;
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return stopping_ || !queue_.empty(); };
    for (;;) {
        if (!work_ready_.wait_for(lock, kIdle, ready)) {
            // Nothing to do for a while: the compressors' memory (and the
            // waiting threads' spare ones) goes back until the next job.
            std::vector<std::unique_ptr<Deflaters>> spare = std::move(spare_);
            spare_.clear();
            lock.unlock();
            mine.release();
            spare.clear();
            lock.lock();
            work_ready_.wait(lock, ready);
        }
        if (stopping_) return;
        DeflateJob* job = queue_.front();
        queue_.pop_front();
        job->state_ = DeflateJob::State::running;
        lock.unlock();
        mine.run(*job);
        lock.lock();
        job->state_ = DeflateJob::State::done;
        job_done_.notify_all();
    }
}

std::uint32_t crc32_joined(std::uint32_t first, std::uint32_t second, std::uint64_t second_size) {
    return static_cast<std::uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(second_size)));
}

}  // namespace quillfen::archive
