// The headless back-end as the application builder start-up runs on: the
// same `app_main` as the desktop program, with a transport (the harness)
// that feeds the calls instead of a web view.
#pragma once

#include <functional>
#include <memory>

#include "bridge/app_builder.hpp"
#include "headless/headless_app.hpp"

namespace quillfen::headless {

struct HeadlessTransport {
    // False: the setup step is never run (a harness started before setup).
    bool run_setup = true;
    // Called on the loop's thread once the main window exists and the setup
    // step is queued: the transport starts feeding calls to `handler` here.
    std::function<void(const std::shared_ptr<HeadlessApp>& app, AppBuilder::CommandHandler handler)> start;
    // The event loop ends when this holds.
    std::function<bool()> done;
};

std::unique_ptr<AppBuilder> make_headless_app_builder(std::shared_ptr<HeadlessApp> app, HeadlessTransport transport);

}  // namespace quillfen::headless
