#pragma once

#include "bridge/dispatcher.hpp"
#include "bridge/invocation.hpp"

namespace quillfen {

// The wrappers: decode the arguments in the command's fixed order, run the
// body, encode its outcome. They print nothing.
CommandResult run_command(CommandId id, Invocation& invocation);
CommandResult run_command_without_args(CommandId id);

}  // namespace quillfen
