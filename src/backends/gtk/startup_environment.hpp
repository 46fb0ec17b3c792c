#pragma once

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace quillfen::gtk {

// A switch of GTK's, WebKit's or JavaScriptCore's own, read from the
// environment: by this process as GTK and WebKit start, and by every web and
// network process WebKit starts, which inherits the environment as it stands
// then (a web process started after a crash of the first included).
struct StartupSwitch {
    const char* name;
    std::string value;
    // Set whatever the user set: a switch whose other values this program
    // cannot run with. Otherwise a value the user set (empty included) stands.
    bool replace = false;
};

// The switches the program starts with, in the normal mode or under
// automation (where WebKit's defaults stay).
std::vector<StartupSwitch> startup_switches(bool automation);

// Sets the switches in this process's environment and records each change
// for `keep_from_children` (platform/process.hpp), so that the programs this
// one starts itself (converters, the opener's handlers) get the environment
// as it was, the user's own values included. The rule: called once, from
// main() before the program starts any thread (the one thread that runs
// already, the scavenger of JavaScriptCore's allocator, which WebKit's
// library starts as it is loaded, reads no environment), and the environment
// is never changed again, so no thread ever reads it while it changes.
void set_startup_switches(const std::vector<StartupSwitch>& switches);

// Whether this process runs in a Wayland session: WAYLAND_DISPLAY names a
// compositor's socket, or the login manager says the session is Wayland.
bool wayland_session();

// The DRM render node a program takes when it has no GPU library to ask: the
// lowest-numbered renderD<N> in `folder`. With none there, the name the first
// node would have, which names no device.
std::string first_render_node(const std::string& folder = "/dev/dri");

}  // namespace quillfen::gtk
