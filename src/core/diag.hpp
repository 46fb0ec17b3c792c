#pragma once

#include <string_view>

namespace quillfen {

// The backend's diagnostics: plain lines, no log file, no level. The program
// prints "out" lines on standard output; the bridge harness keeps its standard
// output for the protocol and sends them to standard error instead.
void diag_out(std::string_view line);
void diag_err(std::string_view line);
void route_diag_out_to_stderr();

}  // namespace quillfen
