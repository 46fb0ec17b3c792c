#include "bridge/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/guarded.hpp"

namespace quillfen::runtime {
namespace {

// A queue of tasks and the threads that take them. A thread is started only
// when a task arrives and no idle thread is there to take it, up to
// `max_threads`; past that, tasks wait in the queue. So a process that never
// runs a command never pays for its threads. With an idle limit, a thread
// that finds no work for that long ends.
struct Pool {
    Pool(const char* label, unsigned max, std::optional<std::chrono::seconds> idle)
        : what(label), max_threads(max), idle_limit(idle) {}

    const char* const what;  // names the task in the diagnostic line of what it throws
    unsigned max_threads;
    const std::optional<std::chrono::seconds> idle_limit;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    unsigned threads = 0;
    unsigned idle = 0;
};

// File commands block their worker while they copy or wait for a child, so
// the pool is sized for blocking work, not for the core count alone.
unsigned default_workers() { return std::max(8u, std::thread::hardware_concurrency() * 2); }

// The threads of the waiting tasks: a bound far above what the page ever has
// in flight.
constexpr unsigned kMaxWaitingThreads = 512;
constexpr std::chrono::seconds kWaitingThreadIdle{30};

// Never destroyed: detached tasks may still be running when the process
// ends, and must not find their queue gone.
Pool& worker_pool() {
    static Pool* p = new Pool("worker task", default_workers(), std::nullopt);
    return *p;
}

Pool& waiting_pool() {
    static Pool* p = new Pool("waiting task", kMaxWaitingThreads, kWaitingThreadIdle);
    return *p;
}

void run_tasks(Pool& p) {
    std::unique_lock guard(p.lock);
    for (;;) {
        ++p.idle;
        auto has_task = [&] { return !p.queue.empty(); };
        bool got = true;
        if (p.idle_limit) got = p.wake.wait_for(guard, *p.idle_limit, has_task);
        else p.wake.wait(guard, has_task);
        --p.idle;
        if (!got) {
            --p.threads;
            return;
        }
        std::function<void()> task = std::move(p.queue.front());
        p.queue.pop_front();
        guard.unlock();
        platform::guarded(p.what, task);
        task = nullptr;  // its captures go before the lock is taken again
        guard.lock();
    }
}

// Queues the task, starting a thread for it when no idle one is there. When
// no thread can be had and none of the pool's is running, nobody would ever
// take it: it is handed back and false answered.
bool offer(Pool& p, std::function<void()>& task) {
    std::unique_lock guard(p.lock);
    p.queue.push_back(std::move(task));
    if (p.queue.size() > p.idle && p.threads < p.max_threads) {
        try {
            std::thread([&p] { run_tasks(p); }).detach();
            ++p.threads;
        } catch (const std::system_error&) {
            if (p.threads == 0) {
                task = std::move(p.queue.back());
                p.queue.pop_back();
                return false;
            }
        }
    }
    p.wake.notify_one();
    return true;
}

}  // namespace

void start(unsigned threads) {
    Pool& p = worker_pool();
    std::lock_guard guard(p.lock);
    if (threads > 0 && p.threads == 0) p.max_threads = threads;
}

void spawn(std::function<void()> task) {
    // Not a thread to be had at all: the task runs here rather than never.
    if (!offer(worker_pool(), task)) platform::guarded(worker_pool().what, task);
}

void spawn_waiting(std::function<void()> task) {
    // With none of its own threads running, the task goes to the worker
    // pool rather than wait for nobody.
    if (!offer(waiting_pool(), task)) spawn(std::move(task));
}

}  // namespace quillfen::runtime
