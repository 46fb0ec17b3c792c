/*
 * Turns page text into calls and results into answer JSON. `decode_page_message` checks the
 * message shape, `page_call_origin` decides whether the calling frame is our page, and `run_call`
 * routes the call. A call from anywhere else is refused. Service names go to the
 * permission-checked table, and any other name goes to the application's handler, with a not-found
 * answer when nothing takes it.
 */
#include "bridge/engine.hpp"

#include "bridge/answer_task.hpp"
#include "bridge/services.hpp"

namespace quillfen {

Result<PageMessage> decode_page_message(std::string_view text) {
    // Parsing with exceptions off yields a discarded value for bad text; that value is not an
    // object, so it takes the same failure branch.
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        return fail("invalid bridge message");
    }
    PageMessage message;
    // An `id` that is not a string is ignored, and the id stays empty.
    if (const auto id = parsed.find("id"); id != parsed.end() && id->is_string()) message.id = id->get<std::string>();
    message.command = parsed["cmd"].get<std::string>();
    // `args` of any JSON type is kept as sent; when it is absent, the empty object stays.
    if (parsed.contains("args")) message.args = std::move(parsed["args"]);
    return message;
}

Json encode_answer(const CommandResult& result, Json out) {
    out["ok"] = result.has_value();
    if (result) {
        out["value"] = *result;
    } else {
        out["error"] = result.error();
    }
    return out;
}

context::CallOrigin page_call_origin(std::string_view frame_uri, bool main_frame, std::string_view our_origin) {
    return main_frame && !our_origin.empty() && frame_uri.starts_with(our_origin) ? context::CallOrigin::local
                                                                                  : context::CallOrigin::remote;
}

void run_call(Invocation&& invocation, context::CallOrigin origin, const AppBuilder::CommandHandler& handler) {
    if (origin != context::CallOrigin::local) {
        invocation.answer.send(fail(context::acl_refusal_text(invocation.command)));
        return;
    }
    // The channel and name are copied first because service routing may move the invocation away.
    const AnswerChannel answer = invocation.answer;
    const std::string name = invocation.command;
    if (route_service_command(invocation, origin)) return;
    // An empty handler, or one that returns false, leaves the call to the not-found answer.
    if (!handler || !handler(std::move(invocation))) answer.send(fail(command_not_found_text(name)));
}

}  // namespace quillfen
