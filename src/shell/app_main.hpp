// Application shell: start-up, the setup step, the application's command
// table wired to its bodies, and the window, settings, shortcut and
// auto-start commands.
#pragma once

#include <memory>

#include "bridge/app_builder.hpp"

namespace quillfen {

// The program's start-up: reads the settings, assembles the application on
// `builder`, builds the application context on a thread of its own and runs
// the event loop. Returns the exit code; fatal failures end the process with
// status 101 after their line on standard error.
// `assets` and `icon_rgba` are the program's embedded page and icon.
int app_main(std::unique_ptr<AppBuilder> builder, const context::AssetTable* assets,
             const unsigned char* icon_rgba);

}  // namespace quillfen
