#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quillfen::platform {

// Where a program named without folder would be found: the first executable
// regular file of that name in the folders of PATH (the default search path
// of exec when PATH is unset). This is what `where NAME` answers on Windows.
std::optional<std::string> find_program(const std::string& name);

// True when `find_program` finds it.
bool is_command_available(const std::string& name);

// Runs `program` (found on the search path) with each argument passed on its
// own, no shell involved. The child inherits our standard streams, environment
// and current folder; we wait for it without a time-out. The answer is the
// exit code (a child ended by a signal answers 128 + the signal number), or
// the I/O error text when it could not be started.
Result<int> run_program(const std::string& program, const std::vector<std::string>& args);

// A host whose standard input and output carry a protocol (the bridge
// harness) turns this on: children then read from /dev/null and write their
// standard output to our standard error, so a child that asks for keys
// (ffmpeg does) cannot swallow requests, nor a chatty one corrupt answers.
void keep_children_off_protocol_streams(bool on);

}  // namespace quillfen::platform
