// The application's commands: one table whose rows hold each command's
// name, argument decoder, body and the lane its task runs on.
#pragma once

#include <string_view>

#include "bridge/args.hpp"
#include "bridge/invocation.hpp"
#include "shell/command_args.hpp"

namespace quillfen {

// Every command's name, in the order of their ids.
#define QUILLFEN_COMMANDS(X)                                                                                    \
    X(open_file) X(split_file) X(hide_window) X(merge_files) X(close_window) X(rename_files) X(analyze_file)   \
    X(convert_files) X(encrypt_files) X(decrypt_files) X(compress_files) X(set_auto_start) X(minimize_window) \
    X(extract_archive) X(get_system_info) X(submit_feedback) X(get_app_settings) X(check_auto_start)          \
    X(check_for_updates) X(save_app_settings) X(register_global_shortcut)

enum class CommandId {
#define QUILLFEN_COMMAND_ID(name) name,
    QUILLFEN_COMMANDS(QUILLFEN_COMMAND_ID)
#undef QUILLFEN_COMMAND_ID
    none
};

// Exact, case-sensitive recognition of the 21 names; reads the name in place
// and allocates nothing.
CommandId match_command(std::string_view name);

// The keyed arguments of command `id`, decoded in the command's fixed order;
// every failure is the full invalid-args text.
Result<CommandArgs> decode_command_args(CommandId id, const Args& args);

// Takes one page call of an application command. True: answered already
// (`get_system_info`) or its task will answer. False: not one of ours; the
// caller rejects the call with "Command {name} not found".
bool dispatch_command(Invocation&& invocation);

}  // namespace quillfen
