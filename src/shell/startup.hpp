#pragma once

#include <memory>
#include <optional>

#include "core/settings.hpp"
#include "platform/app.hpp"

namespace quillfen {

// Step 1 of start-up: the settings file read into a record, or no record.
// Failures print one line on standard error; a missing file prints nothing.
std::optional<AppSettings> read_settings_at_start();

// The setup step, run once on the main thread when the event loop starts,
// right after the main window exists. `start_settings` is the copy of what
// start-up read.
Result<void> setup_app(const std::shared_ptr<platform::AppHandle>& app, std::optional<AppSettings> start_settings);

}  // namespace quillfen
