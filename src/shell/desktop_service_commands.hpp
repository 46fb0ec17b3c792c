#pragma once

namespace quillfen {

// Adds the tray group's service commands and the global-shortcut service's
// "register" to the service table; once per process, later calls do nothing.
void register_desktop_service_commands();

}  // namespace quillfen
