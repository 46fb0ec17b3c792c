// The bridge's answer to one call: a task on the worker pool that answers
// exactly once, and the framework's own failure texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bridge/invocation.hpp"

namespace quillfen {

// The framework's text for a name nobody handles.
std::string command_not_found_text(std::string_view name);

// Where a task runs: on the worker pool, or, for a call that waits on the
// network, on a thread of its own (so stalled requests hold back nothing).
enum class TaskLane { workers, waiting };

// Runs `body` as a detached task and answers the call with what it returns.
// Whatever the body throws, after any part of its work, is answered with
// `internal_error_text`; the call is answered exactly once.
using TaskBody = std::function<CommandResult(Invocation&)>;
void answer_from_task(Invocation&& invocation, TaskBody body, TaskLane lane = TaskLane::workers);

// "internal error in command `{name}`"
std::string internal_error_text(std::string_view command);

}  // namespace quillfen
