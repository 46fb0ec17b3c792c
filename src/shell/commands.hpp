#pragma once

#include <string_view>

#include "bridge/dispatcher.hpp"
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


// The wrappers: decode the arguments in the command's fixed order, run the
// body, encode its outcome. They print nothing.
CommandResult run_command(CommandId id, Invocation& invocation);
CommandResult run_command_without_args(CommandId id);

}  // namespace quillfen
