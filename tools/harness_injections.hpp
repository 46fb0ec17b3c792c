#pragma once

#include "bridge/invocation.hpp"
#include "core/json.hpp"
#include "headless/headless_app.hpp"

namespace quillfen::harness {

// Platform injections of the harness protocol: {"inject": KIND, ...}.
Result<void> inject(headless::HeadlessApp& app, const Json& line);

// The next file dialog's answer; lives in harness_services.cpp.
Result<void> inject_dialog(headless::HeadlessApp& app, const Json& line);

// Called by the input reader after queueing each line; lets a "sleep"
// injection hold back the lines after it.
void pace_input(headless::HeadlessApp& app);

}  // namespace quillfen::harness
