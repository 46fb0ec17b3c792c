#pragma once

#include <functional>

namespace quillfen::runtime {

// The worker pool on which command tasks run. Started once by the framework
// before the first call; tasks are detached: nothing waits for them.
void start(unsigned threads = 0);
void spawn(std::function<void()> task);

}  // namespace quillfen::runtime
