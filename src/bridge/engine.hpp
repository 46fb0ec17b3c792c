// The one path of a page call, shared by every transport (the web view, the
// harness): a transport only carries messages in and answers out.
#pragma once

#include <string>
#include <string_view>

#include "bridge/app_builder.hpp"
#include "bridge/invocation.hpp"
#include "context/permissions.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quillfen {

struct PageMessage {
    // The page's own name for the call, which its answer carries back ("" for none).
    std::string id;
    std::string command;
    Json args = Json::object();
};

// {"id": TEXT, "cmd": NAME, "args": VALUE} as JSON text ("id" and "args" may
// be left out); anything else is "invalid bridge message".
Result<PageMessage> decode_page_message(std::string_view text);

// `out` with {"ok": true, "value": VALUE} or {"ok": false, "error": TEXT}.
Json encode_answer(const CommandResult& result, Json out = Json::object());

// Where a call comes from, by the frame that made it: our page is the main
// frame of a document of our own origin; a child frame (even one showing our
// own address) or any other address is someone else.
context::CallOrigin page_call_origin(std::string_view frame_uri, bool main_frame, std::string_view our_origin);

// Runs one call. From anywhere but our own page it is refused with the ACL
// text; a service command passes the permission table; any other name goes
// to the application's command handler, and one nobody handles is answered
// "Command {name} not found".
void run_call(Invocation&& invocation, context::CallOrigin origin, const AppBuilder::CommandHandler& handler);

}  // namespace quillfen
