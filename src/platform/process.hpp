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

// Whether `path` is a regular file this process may execute.
bool is_executable_file(const std::string& path);

// A variable this program changed in its own environment as it started, with
// the value it had before (none: it was unset).
struct EnvironmentChange {
    std::string name;
    std::optional<std::string> before;
};

// Records the changes that the programs this one starts must not inherit:
// they get each of those variables as it was before. Called at most once,
// before the program starts any thread; every thread reads the record after,
// and nothing writes it again.
void keep_from_children(std::vector<EnvironmentChange> changes);

// The changes `keep_from_children` recorded (none unless it was called).
const std::vector<EnvironmentChange>& kept_from_children();

// The environment a program started from here gets, as "NAME=VALUE" entries:
// this process's own, with the recorded changes taken back.
std::vector<std::string> child_environment();

// Runs `program` (found on the search path) with each argument passed on its
// own, no shell involved. The child reads /dev/null as its standard input:
// none of our children is meant to be talked to, and one that reads the
// terminal of a program started in a shell's background (ffmpeg asks for
// keys) would stop the whole process group. It inherits our standard output
// and error and current folder, gets `child_environment()`, and we wait for
// it without a time-out. It is killed when the thread that started it ends,
// and that thread waits for it: so it never outlives this program, however
// the program ends. The answer is the exit code (a child ended by a signal
// answers 128 + the signal number), or the I/O error text when it could not
// be started.
Result<int> run_program(const std::string& program, const std::vector<std::string>& args);

// A host whose standard output carries a protocol (the bridge harness) turns
// this on: children then write their standard output to our standard error,
// so a chatty one cannot corrupt answers.
void keep_children_off_protocol_streams(bool on);

// Where a confined program may go. Besides the system's own programs,
// libraries and their shared data, it sees only these paths, each at its own
// place (a link in them that leads elsewhere leads to nothing), writes only
// the writable ones, and reaches no network, not even this machine's own
// addresses.
struct Confinement {
    std::vector<std::string> readable;  // folders or files
    std::vector<std::string> writable;  // folders or files (a file that exists)
    std::string working_folder;         // one of the paths above
};

// True when programs can be confined here (bubblewrap is installed).
bool can_confine();

// `run_program` inside `confinement`, with the same answers. All paths are
// absolute and free of links: the confined program's view has no others.
// It gets none of our environment but a search path of the system's
// folders, a UTF-8 locale and a private temporary folder as its home; it
// sees no /proc, no other process and no home folder. A program that could
// not be started answers the I/O error text as `run_program` does; a
// confinement that cannot be set up (a kernel without user namespaces)
// answers a failure exit code, as the program's own failure would.
Result<int> run_confined(const std::string& program, const std::vector<std::string>& args,
                         const Confinement& confinement);

}  // namespace quillfen::platform
