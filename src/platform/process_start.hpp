#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.hpp"

// How this layer starts its children; used by the process runner and the
// confinement beside it, by nothing above.
namespace quillfen::platform {

enum class ChildStart {
    run,           // the program runs
    // The kernel loads the program and stops it before its first
    // instruction (it is traced by the starting thread); a child that cannot
    // be traced answers the empty error text and is never started.
    stop_at_exec,
};

// Forks a child that reads /dev/null, writes its standard output to our
// standard error when `keep_children_off_protocol_streams` is on, is killed
// when the starting thread ends, and execs `path` (no search). The answer is
// its pid, or the I/O error text of the start that failed.
Result<pid_t> start_child(const std::string& path, std::vector<std::string> argv,
                          std::vector<std::string> environment, ChildStart how);

// Waits for the child without a time-out: its exit code, or 128 + the signal
// that ended it.
Result<int> wait_for_child(pid_t pid);

}  // namespace quillfen::platform
