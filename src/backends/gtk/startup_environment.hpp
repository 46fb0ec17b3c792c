#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillfen::platform {

// Environment variables that steer this process's own libraries while it
// starts, taken back out before it starts any program, so that no program
// started from here inherits them. A variable already set (by the user) is
// left as it is and never taken out. Not for use while other threads may
// read the environment.
class StartupEnvironment {
public:
    StartupEnvironment() = default;
    ~StartupEnvironment() { restore(); }
    StartupEnvironment(const StartupEnvironment&) = delete;
    StartupEnvironment& operator=(const StartupEnvironment&) = delete;

    void set(const char* name, const std::string& value);
    // Sets `name` to `value` whatever the user set, for the start only: for a
    // switch whose other values this program cannot run with.
    void replace(const char* name, const std::string& value);
    // Puts `folder` first in the search path `name` (a colon-separated list,
    // such as LD_LIBRARY_PATH), ahead of what the user has there.
    void prepend(const char* name, const std::string& folder);
    // Takes back every variable `set` or `prepend` changed, to what it was
    // before; later calls do nothing.
    void restore();

private:
    // Each changed variable with the value it had (none: it was unset).
    std::vector<std::pair<std::string, std::optional<std::string>>> changed_;
};

// Whether this process runs in a Wayland session: WAYLAND_DISPLAY names a
// compositor's socket, or the login manager says the session is Wayland.
bool wayland_session();

// The DRM render node a program takes when it has no GPU library to ask: the
// lowest-numbered renderD<N> in `folder`. With none there, the name the first
// node would have, which names no device.
std::string first_render_node(const std::string& folder = "/dev/dri");

// The folder the running program is in, with its trailing '/' ("" when it
// cannot be read).
std::string program_folder();

// libglvnd's vendor file of the display-only EGL in `folder` (`egl` beside
// the program) when the file and the library it names are both there; else "".
std::string display_only_egl_vendor(const std::string& folder);

}  // namespace quillfen::platform
