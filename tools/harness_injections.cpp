#include "tools/harness_injections.hpp"

namespace quillfen::harness {

Result<void> inject(platform::HeadlessApp& app, const Json& line) {
    if (!line["inject"].is_string()) return fail("\"inject\" must be a string");
    const std::string& kind = line["inject"].get_ref<const std::string&>();
    if (kind == "dialog") return inject_dialog(app, line);
    return fail("unknown injection kind " + to_compact_text(line["inject"]));
}

void pace_input(platform::HeadlessApp& app) { (void)app; }

}  // namespace quillfen::harness
