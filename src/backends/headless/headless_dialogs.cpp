// The headless file dialog: answers queued by a test, each call announced.
#include "headless/headless_app.hpp"

namespace quillfen::headless {
using platform::DialogOptions;


void HeadlessApp::queue_dialog_answer(Json answer) {
    std::lock_guard guard(lock_);
    dialog_answers_.push_back(std::move(answer));
}

Result<Json> HeadlessApp::file_dialog(const DialogOptions& options) {
    // A test answers dialogs in advance; with nothing queued the user cancels.
    Json answer = nullptr;
    {
        std::lock_guard guard(lock_);
        if (!dialog_answers_.empty()) {
            answer = std::move(dialog_answers_.front());
            dialog_answers_.pop_front();
        }
    }
    Json event = Json::object();
    event["event"] = "dialog";
    event["kind"] = options.save ? "save" : "open";
    event["multiple"] = options.multiple;
    event["directory"] = options.directory;
    event["title"] = options.title;
    Json filters = Json::array();
    for (const auto& f : options.filters) filters.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
    event["filters"] = filters;
    emit(event);
    return answer;
}

}  // namespace quillfen::headless
