// The page's way to the program: WebKit's script messages with reply. The
// bridge script posts each call to our handler; its answer goes back through
// the message's reply, from whichever thread finishes the call, carried to
// the main thread, where WebKit's objects live.
//
// WebKit gives the handler to every frame of the page and does not say which
// frame posted a message. The bridge script, which only the main frame of our
// page gets, puts a key into each of its calls that no other frame can read,
// so a message without it comes from someone else. With the view's address
// at the time of the message (a document of our own scheme), that tells our
// page from anything else.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "bridge/invocation.hpp"

namespace quillfen::gtk {

// A key for this run of the program, never shown anywhere. Empty when the
// system gives no random bytes: then no message counts as our page's.
std::string make_page_key();

// A call as the bridge script posts it: one text, the key, then the call's
// JSON text ({"cmd", "args"}).
struct PostedCall {
    // The message began with our key.
    bool keyed = false;
    // The call's text: after the key, else the whole message; empty when the
    // message is no text at all (the engine answers that).
    std::string text;
};
PostedCall read_posted_call(JSCValue* message, std::string_view key);

// Where the answer of the call that came with `reply` goes: the value's JSON
// text, or the error's text as the message's error; on the main thread, from
// any thread.
// Holds a reference to the reply until then (one never answered is released
// on the main thread too, where WebKit answers it with undefined itself).
AnswerChannel::Sink reply_sink(WebKitScriptMessageReply* reply);

}  // namespace quillfen::gtk
