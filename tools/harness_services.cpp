// The harness's path for the framework's service commands
// ("plugin:{group}|{command}") and the dialog answers tests queue for them.
#include "tools/harness_injections.hpp"

namespace quillfen::harness {

bool route_service_command(platform::HeadlessApp& app, Invocation& inv) {
    (void)app;
    (void)inv;
    return false;
}

Result<void> inject_dialog(platform::HeadlessApp& app, const Json& line) {
    (void)app;
    (void)line;
    return fail("dialog injections are not available in this build");
}

}  // namespace quillfen::harness
