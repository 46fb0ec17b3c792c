#pragma once

#include "bridge/invocation.hpp"
#include "core/app_state.hpp"

namespace quillfen {

// The held record, or the default record, in the compact form.
CommandResult get_app_settings(AppState& state);
// Stores the record and writes the settings file (atomically), as one change
// of the state. `call_number` orders saves by their arrival: a save overtaken
// by a later one changes nothing.
Result<void> save_app_settings(AppSettings settings, AppState& state, std::uint64_t call_number = next_call_number());

}  // namespace quillfen
