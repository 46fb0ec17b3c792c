// The dialog answers tests queue for the dialog service.
#include "tools/harness_injections.hpp"

namespace quillfen::harness {

// {"inject": "dialog", "answer": VALUE}: the next file dialog answers VALUE
// (null for a cancel, a path, or a list of paths).
Result<void> inject_dialog(headless::HeadlessApp& app, const Json& line) {
    if (!line.contains("answer")) return fail("a dialog injection needs \"answer\"");
    const Json& answer = line["answer"];
    bool ok = answer.is_null() || answer.is_string();
    if (answer.is_array()) {
        ok = true;
        for (const Json& p : answer) ok = ok && p.is_string();
    }
    if (!ok) return fail("\"answer\" must be null, a path or a list of paths");
    app.queue_dialog_answer(answer);
    return {};
}

}  // namespace quillfen::harness
