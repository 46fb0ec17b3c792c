#pragma once

#include <string>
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
    // Removes every variable `set` added; later calls do nothing.
    void restore();

private:
    std::vector<std::string> added_;
};

// The DRM render node a program takes when it has no GPU library to ask: the
// lowest-numbered renderD<N> in `folder`. With none there, the name the first
// node would have, which names no device.
std::string first_render_node(const std::string& folder = "/dev/dri");

}  // namespace quillfen::platform
