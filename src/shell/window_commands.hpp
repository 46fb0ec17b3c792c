// The page's own window controls: minimise, hide, and the close button,
// which quits or hides to the tray as the settings file says.
#pragma once

#include "core/result.hpp"
#include "platform/app.hpp"

namespace quillfen {

Result<void> close_window(platform::Window& window, platform::AppHandle& app);
Result<void> minimize_window(platform::Window& window);
Result<void> hide_window(platform::Window& window, platform::AppHandle& app);

}  // namespace quillfen
