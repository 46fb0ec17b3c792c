// The page's way to the program. The bridge script posts each call to our
// script message handler. WebKit reads a value handed to a message's reply
// through a script context of its own, the one it made the message in, and
// drops that context after a while without messages (making a new one for
// the next): a value of any other context is read there across two engines,
// which ended in WebKit's allocator freeing memory another heap had made. So
// an answer ready while WebKit still delivers the message (answered at once,
// refused) goes back through the reply, as a value of the message's own
// context; any later answer, from whichever thread finishes the call, goes
// back as text, through a function of the page's bridge that we call in the
// view's main frame, on the main thread, where WebKit's objects live. No
// script value of ours outlives the delivery of its message.
//
// WebKit gives the handler to every frame of the page and does not say which
// frame posted a message. The bridge script, which only the main frame of our
// page gets, puts a key into each of its calls that no other frame can read,
// so a message without it comes from someone else. With the view's address
// at the time of the message (a document of our own scheme), that tells our
// page from anything else, which is only ever refused, at once.
#pragma once

#include <memory>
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

// One message while WebKit delivers it to our handler: its reply and the
// message itself (whose script context is then the one WebKit reads the
// reply's value through). Used on the main thread only; `end` when the
// handler returns. A reply not answered by then is let go, and WebKit
// answers it with undefined.
class MessageDelivery {
public:
    MessageDelivery(JSCValue* message, WebKitScriptMessageReply* reply) : message_(message), reply_(reply) {}
    // Answers through the reply while the delivery lasts; false after.
    bool answer(const CommandResult& result);
    void end() { message_ = nullptr, reply_ = nullptr; }

private:
    JSCValue* message_;                 // WebKit's, for the delivery
    WebKitScriptMessageReply* reply_;  // WebKit's, for the delivery
};

// Where the answer of our page's call `id` goes: through the message's reply
// while the delivery lasts, else to the page's bridge in the view's main
// frame (`answer_body`, see gtk_page_scripts.hpp), the value's JSON text or
// the error's text; on the main thread, from any thread. An answer that comes
// after the view is gone, or while it shows a document that is not of
// `origin`, is dropped; one that comes after the page was loaded again is
// dropped by the new page, which never made the call.
AnswerChannel::Sink page_answer_sink(std::shared_ptr<MessageDelivery> delivery, WebKitWebView* view,
                                     std::string answer_body, std::string origin, std::string id);

// Where the refusal of a message that is not our page's call goes: its reply,
// as the error (refusals come at once, while the delivery lasts).
AnswerChannel::Sink refusal_sink(std::shared_ptr<MessageDelivery> delivery);

}  // namespace quillfen::gtk
