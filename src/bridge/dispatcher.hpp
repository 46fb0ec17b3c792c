#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bridge/invocation.hpp"

namespace quillfen {

enum class CommandId {
    open_file, split_file, hide_window, merge_files, close_window, rename_files, analyze_file, convert_files,
    encrypt_files, decrypt_files, compress_files, set_auto_start, minimize_window, extract_archive,
    get_system_info, submit_feedback, get_app_settings, check_auto_start, check_for_updates, save_app_settings,
    register_global_shortcut, none
};

// Exact, case-sensitive recognition of the 21 names; reads the name in place
// and allocates nothing.
CommandId match_command(std::string_view name);

// Takes one page call of an application command. True: answered already
// (`get_system_info`) or its task will answer. False: not one of ours; the
// caller rejects the call with "Command {name} not found".
bool dispatch_command(Invocation&& invocation);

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
