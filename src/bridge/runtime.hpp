#pragma once

#include <functional>

namespace quillfen::runtime {

// The worker pool on which command tasks run. The framework calls start()
// before the first call, which fixes how many threads the pool may have (0:
// its default); each thread starts only when a task finds no idle one, so
// start-up pays for none. Tasks are detached: nothing waits for them. What a
// task throws is dropped there (after one diagnostic line), never let out of
// the worker.
void start(unsigned threads = 0);
void spawn(std::function<void()> task);

// For tasks that spend their time waiting on the network: each runs on a
// thread of its own (idle ones are reused, and end after a while), so any
// number of stalled requests never holds back the worker pool.
void spawn_waiting(std::function<void()> task);

}  // namespace quillfen::runtime
