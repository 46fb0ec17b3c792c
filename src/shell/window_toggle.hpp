#pragma once

namespace quillfen {

// Act on the window "main" found through APP_HANDLE; callable from any
// thread. Both describe each step on standard output and report nothing.
void show_main_window();
void toggle_main_window();

}  // namespace quillfen
