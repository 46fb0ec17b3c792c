// Command bridge: how a page call reaches the program and is answered. It
// knows calls, services, permissions and answers, and no command body: the
// shell hands it the application's commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app.hpp"

namespace quillfen {

// The one answer of a command call: a JSON value or one error text.
using CommandResult = Result<Json>;

inline CommandResult command_error_from_text(std::string text) { return fail(std::move(text)); }

// The answer of a body that returns nothing: null, or its failure text.
inline CommandResult null_or_error(Result<void> r) {
    if (!r) return fail(std::move(r.error()));
    return Json(nullptr);
}

// What the page sent: a JSON value, or raw bytes.
struct Payload {
    bool is_bytes = false;
    Json json = Json::object();
    std::string bytes;

    static Payload from_json(Json value) {
        Payload p;
        p.json = std::move(value);
        return p;
    }
    static Payload from_bytes(std::string raw) {
        Payload p;
        p.is_bytes = true;
        p.json = nullptr;
        p.bytes = std::move(raw);
        return p;
    }
};

// Answers one call exactly once; later sends are dropped.
class AnswerChannel {
public:
    using Sink = std::function<void(CommandResult)>;
    AnswerChannel() = default;
    explicit AnswerChannel(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

    void send(CommandResult result) const {
        if (!state_) return;
        if (state_->sent.exchange(true)) return;
        state_->sink(std::move(result));
    }

private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        Sink sink;
        std::atomic<bool> sent{false};
    };
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;
    Payload payload;
    std::shared_ptr<platform::Window> window;  // the calling window
    std::shared_ptr<platform::AppHandle> app;
    AnswerChannel answer;
    std::uint64_t call_number = 0;  // the order of arrival, set by the dispatcher
};

}  // namespace quillfen
