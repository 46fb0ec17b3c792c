// What start-up asks of the web-view framework: a builder that takes the
// managed state, the setup step, the native services and the command
// handler, and then runs the application with the built context.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bridge/invocation.hpp"
#include "context/app_context.hpp"
#include "platform/app.hpp"

namespace quillfen {

class AppBuilder {
public:
    using SetupStep = std::function<void(const std::shared_ptr<platform::AppHandle>&)>;
    // Takes one application command; false when nobody handles its name.
    using CommandHandler = std::function<bool(Invocation&&)>;

    virtual ~AppBuilder() = default;
    virtual platform::StateRegistry& state() = 0;
    // Runs once on the main thread in the event loop's first turn, right after
    // the declared window exists.
    virtual void setup(SetupStep step) = 0;
    // "dialog", "shell", "opener", "global-shortcut": each adds its page
    // scripts and its commands to the bridge.
    virtual void add_service(const std::string& name) = 0;
    virtual void invoke_handler(CommandHandler handler) = 0;
    // Runs the event loop on the calling (main) thread until the application
    // is asked to exit; the exit code, or the framework's error.
    virtual Result<int> run(context::AppContext context) = 0;
};

}  // namespace quillfen
