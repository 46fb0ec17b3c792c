#include "bridge/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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
        task();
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

}  // namespace quillfen::runtime
