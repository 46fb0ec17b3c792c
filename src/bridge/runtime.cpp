#include "bridge/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/guarded.hpp"

namespace quillfen::runtime {
namespace {
struct Pool {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
};

Pool& pool() {
    // Never destroyed: detached tasks may still be running when the process
    // ends, and must not find their queue gone.
    static Pool* p = new Pool;
    return *p;
}

void worker_loop() {
    Pool& p = pool();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(p.lock);
            p.wake.wait(guard, [&] { return !p.queue.empty(); });
            task = std::move(p.queue.front());
            p.queue.pop_front();
        }
        platform::guarded("worker task", task);
    }
}

// The threads of the waiting tasks. A thread is started whenever a task
// arrives and no idle thread is there to take it, up to a bound far above
// what the page ever has in flight; past it tasks wait in the queue.
constexpr unsigned kMaxWaitingThreads = 512;
constexpr std::chrono::seconds kWaitingThreadIdle{30};

struct WaitingPool {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    unsigned threads = 0;
    unsigned idle = 0;
};

WaitingPool& waiting_pool() {
    static WaitingPool* p = new WaitingPool;  // never destroyed, as above
    return *p;
}

void waiting_loop() {
    WaitingPool& p = waiting_pool();
    std::unique_lock guard(p.lock);
    for (;;) {
        ++p.idle;
        const bool got = p.wake.wait_for(guard, kWaitingThreadIdle, [&] { return !p.queue.empty(); });
        --p.idle;
        if (!got) {
            --p.threads;
            return;
        }
        std::function<void()> task = std::move(p.queue.front());
        p.queue.pop_front();
        guard.unlock();
        platform::guarded("waiting task", task);
        task = nullptr;  // its captures go before the lock is taken again
        guard.lock();
    }
}
}  // namespace

void start(unsigned threads) {
    Pool& p = pool();
    std::lock_guard guard(p.lock);
    if (!p.threads.empty()) return;
    // File commands block their worker while they copy or wait for a child,
    // so the pool is sized for blocking work, not for the core count alone.
    unsigned n = threads ? threads : std::max(8u, std::thread::hardware_concurrency() * 2);
    for (unsigned i = 0; i < n; ++i) {
        p.threads.emplace_back(worker_loop);
        p.threads.back().detach();
    }
}

void spawn(std::function<void()> task) {
    start();
    Pool& p = pool();
    {
        std::lock_guard guard(p.lock);
        p.queue.push_back(std::move(task));
    }
    p.wake.notify_one();
}

void spawn_waiting(std::function<void()> task) {
    WaitingPool& p = waiting_pool();
    std::unique_lock guard(p.lock);
    p.queue.push_back(std::move(task));
    if (p.queue.size() > p.idle && p.threads < kMaxWaitingThreads) {
        try {
            std::thread(waiting_loop).detach();
            ++p.threads;
        } catch (const std::system_error&) {
            // No thread to be had: with none of our own running, the task
            // goes to the worker pool rather than wait for nobody.
            if (p.threads == 0) {
                std::function<void()> own = std::move(p.queue.back());
                p.queue.pop_back();
                guard.unlock();
                spawn(std::move(own));
                return;
            }
        }
    }
    p.wake.notify_one();
}

}  // namespace quillfen::runtime
