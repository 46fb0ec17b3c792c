#include "tools/harness_injections.hpp"

namespace quillfen::harness {

Result<void> inject(platform::HeadlessApp& app, const Json& line) {
    (void)app;
    if (!line["inject"].is_string()) return fail("\"inject\" must be a string");
    return fail("unknown injection kind " + to_compact_text(line["inject"]));
}

bool route_service_command(platform::HeadlessApp& app, Invocation& inv) {
    (void)app;
    (void)inv;
    return false;
}

void pace_input(platform::HeadlessApp& app) { (void)app; }

}  // namespace quillfen::harness
