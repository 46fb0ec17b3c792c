#pragma once

#include <string>

#include "core/result.hpp"

namespace quillfen {

// Starting with the desktop session: the one place that decides it is the
// autostart entry <config>/autostart/QuillfenToolbox.desktop (the Linux
// counterpart of the user's Run key value QuillfenToolbox).
inline constexpr const char* AUTOSTART_VALUE_NAME = "QuillfenToolbox";
// The entry's icon: the application's identifier, the name its icons have in
// the hicolor theme.
inline constexpr const char* AUTOSTART_ICON_NAME = "com.quillfen.toolbox";

// Writes the entry naming the running executable, or removes it. Removing an
// entry that is not there succeeds: the switch must be able to go off. When
// the running executable's file has been replaced (an upgrade while it runs),
// the entry names the program now at its path; with none there, or with a
// path that is not UTF-8, nothing is written and the reason is answered.
Result<void> set_auto_start(bool enabled);
// Whether the entry is there and names a program (has an Exec= line).
Result<bool> check_auto_start();

// The entry's text for an executable path: a Desktop Entry whose Exec= holds
// the path in double quotes, escaped as the Desktop Entry rules ask.
std::string autostart_entry_text(const std::string& executable_path);

}  // namespace quillfen
