// Application shell: start-up, the setup step, the window, settings,
// shortcut and auto-start commands.
#pragma once

#include "bridge/invocation.hpp"
#include "core/app_state.hpp"

namespace quillfen {

// The held record, or the default record, in the compact form.
CommandResult get_app_settings(AppState& state);
// Stores the record, then writes the settings file (atomically).
Result<void> save_app_settings(AppSettings settings, AppState& state);

}  // namespace quillfen
