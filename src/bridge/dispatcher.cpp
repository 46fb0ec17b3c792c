#include "bridge/dispatcher.hpp"

#include "bridge/commands.hpp"
#include "bridge/runtime.hpp"
#include "core/system_info.hpp"

namespace quillfen {
bool dispatch_command(Invocation&& invocation) {
    CommandId id = match_command(invocation.command);
    if (id == CommandId::none) return false;
    if (id == CommandId::get_system_info) {
        invocation.answer.send(system_info_to_json(quillfen::get_system_info()));
        return true;
    }
    if (id == CommandId::check_auto_start || id == CommandId::check_for_updates) {
        // These take no arguments: only the answer channel travels with the task.
        AnswerChannel answer = std::move(invocation.answer);
        invocation = Invocation{};
        runtime::spawn([id, answer = std::move(answer)] { answer.send(run_command_without_args(id)); });
        return true;
    }
    runtime::spawn([id, inv = std::move(invocation)]() mutable {
        CommandResult result = run_command(id, inv);
        inv.answer.send(std::move(result));
    });
    return true;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace quillfen
