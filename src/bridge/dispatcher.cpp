/*
 * Handles one page call of an application command. It recognises the name, numbers the call, and
 * then chooses one of three paths. `get_system_info` is answered at once on the calling thread.
 * The two argument-less commands travel with only their name and answer channel. Every other
 * command carries its whole invocation into a task. `answer_from_task` wraps each body so that a
 * throw, or a task that could not be spawned, still answers the call with the internal-error text.
 */
#include "bridge/dispatcher.hpp"

#include "bridge/commands.hpp"
#include "bridge/runtime.hpp"
#include "core/app_state.hpp"
#include "core/system_info.hpp"

namespace quillfen {
namespace {

// Only these two commands go to the waiting lane; every other command runs on the worker pool.
TaskLane lane_of(CommandId id) {
    return id == CommandId::check_for_updates || id == CommandId::submit_feedback ? TaskLane::waiting
                                                                                  : TaskLane::workers;
}

}  // namespace

bool dispatch_command(Invocation&& invocation) {
    CommandId id = match_command(invocation.command);
    if (id == CommandId::none) return false;
    // An unrecognised name has already returned, so it never uses up a call number.
    invocation.call_number = next_call_number();
    // Answered here on the caller's thread, with no task at all.
    if (id == CommandId::get_system_info) {
        invocation.answer.send(system_info_to_json(quillfen::get_system_info()));
        return true;
    }
    if (id == CommandId::check_auto_start || id == CommandId::check_for_updates) {
        // These take no arguments: only the answer channel (and the name, for
        // the internal-error text) travels with the task.
        Invocation bare;
        bare.command = std::move(invocation.command);
        bare.answer = std::move(invocation.answer);
        // Resetting the rest drops the payload, window and app handles now, instead of keeping
        // them alive inside the task.
        invocation = Invocation{};
        answer_from_task(std::move(bare), [id](Invocation&) { return run_command_without_args(id); }, lane_of(id));
        return true;
    }
    answer_from_task(std::move(invocation), [id](Invocation& inv) { return run_command(id, inv); }, lane_of(id));
    return true;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string internal_error_text(std::string_view command) {
    return "internal error in command `" + std::string(command) + "`";
}

void answer_from_task(Invocation&& invocation, TaskBody body, TaskLane lane) {
    // Kept apart so the call is answered even when the task never starts.
    const AnswerChannel answer = invocation.answer;
    const std::string command = invocation.command;
    try {
        auto task = [inv = std::move(invocation), body = std::move(body)]() mutable {
            CommandResult result = [&]() -> CommandResult {
                try {
                    return body(inv);
                } catch (...) {
                    return command_error_from_text(internal_error_text(inv.command));
                }
            }();
            inv.answer.send(std::move(result));
        };
        if (lane == TaskLane::waiting) {
            runtime::spawn_waiting(std::move(task));
        } else {
            runtime::spawn(std::move(task));
        }
    } catch (...) {
        answer.send(command_error_from_text(internal_error_text(command)));
    }
}

}  // namespace quillfen
