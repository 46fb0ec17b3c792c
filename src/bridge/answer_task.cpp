/*
 * Supplies the bridge's fixed failure texts and turns a task body into exactly one answer on the
 * call's channel. The body runs in a task moved to the runtime's worker pool or waiting lane. A
 * throw from the body becomes the internal-error answer. A throw while building or spawning the
 * task is answered through the channel copy saved beforehand.
 */
#include "bridge/answer_task.hpp"

#include "bridge/runtime.hpp"

namespace quillfen {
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
