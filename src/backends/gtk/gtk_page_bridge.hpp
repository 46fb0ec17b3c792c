// The page's way to the program. The bridge script posts each call to our
// script message handler; the answer of a call of our page goes back as text,
// through a function of the page's bridge that we call in the view's main
// frame, from whichever thread finishes the call, carried to the main
// thread, where WebKit's objects live. No script value of ours is ever made
// in this process: WebKit reads a value handed to a message's reply through
// a script context of its own, and a value of any other context is read
// across two engines there (which ended in WebKit's allocator freeing memory
// another heap made).
//
// WebKit gives the handler to every frame of the page and does not say which
// frame posted a message. The bridge script, which only the main frame of our
// page gets, puts a key into each of its calls that no other frame can read,
// so a message without it comes from someone else. With the view's address
// at the time of the message (a document of our own scheme), that tells our
// page from anything else. Anything else is only ever refused: its refusal
// goes back through the message's own reply, as an error's text.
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
// JSON text ({"id", "cmd", "args"}).
struct PostedCall {
    // The message began with our key.
    bool keyed = false;
    // The call's text: after the key, else the whole message; empty when the
    // message is no text at all (the engine answers that).
    std::string text;
};
PostedCall read_posted_call(JSCValue* message, std::string_view key);

// Where the answer of our page's call `id` goes: to the page's bridge in the
// view's main frame (`answer_body`, see gtk_page_scripts.hpp), the value's
// JSON text or the error's text; on the main thread, from any thread. An
// answer that comes after the view is gone, or while it shows a document
// that is not of `origin`, is dropped; one that comes after the page was
// loaded again is dropped by the new page, which never made the call.
AnswerChannel::Sink page_answer_sink(WebKitWebView* view, std::string answer_body, std::string origin, std::string id);

// Where the refusal of a message that is not our page's call goes: the
// message's reply, as its error (on the main thread, from any thread). Holds
// a reference to the reply until then.
AnswerChannel::Sink refusal_sink(WebKitScriptMessageReply* reply);

}  // namespace quillfen::gtk
