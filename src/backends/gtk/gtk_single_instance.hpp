// One program per user session. The first start owns the application's
// identifier as a name on the session bus and serves the desktop's
// org.freedesktop.Application interface under it; a later start finds the
// name owned, asks its owner to Activate (show and focus its window) and
// ends before it builds anything.
#pragma once

#include <functional>
#include <string>

namespace quillfen::gtk {

enum class InstanceRole {
    first,      // this start owns the name: it runs, and is activated by later starts
    activated,  // another start owns it and has been asked to show its window: end with 0
    alone,      // no session bus (or none that answers in time): run as the only start we know of
};

// `on_activate` runs on the main thread, in the default main context's turn,
// for every later start, with the startup-notification id that start was
// given (empty without one).
using ActivateHandler = std::function<void(const std::string& startup_id)>;

// Called on the main thread before anything is built. Waits on the bus, but
// for less than a second in all: until that answer this start is the
// program's start-up itself, with no window to hold back.
InstanceRole claim_single_instance(const std::string& app_id, ActivateHandler on_activate);

}  // namespace quillfen::gtk
