#include "gtk/gtk_page_bridge.hpp"

#include <sys/random.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <utility>

#include "core/diag.hpp"
#include "core/json.hpp"
#include "gtk/gtk_handles.hpp"
#include "gtk/gtk_main_thread.hpp"

namespace quillfen::gtk {
namespace {

// The script context our answers are made in. WebKit hands each message in a
// context of its own that it drops after a second without messages; an
// answer that comes later (a slow network, a long key derivation) kept that
// context alive, and dropping the last reference then tore down its engine
// while a newer one was current on this thread, which crashed the program.
// One context of our own, made on the main thread and kept for the life of
// the process, is never torn down while the page runs.
JSCContext* answer_context() {
    static JSCContext* const js = jsc_context_new();
    return js;
}

// The value goes back as its JSON text, which the bridge script parses.
// Objects answered from our script engine beside objects of WebKit's own
// engine on this thread (as the bridge benchmark's echo peer answers) killed
// the program in WebKit's allocator within some thousand calls; with texts
// alone crossing, in either direction, it does not happen.
void answer(WebKitScriptMessageReply* reply, const CommandResult& result) {
    if (!result) {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
        return;
    }
    const std::string text = to_compact_text(*result);
    const GObjectHandle<JSCValue> value(jsc_value_new_string(answer_context(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

// Compares in a time that does not depend on where the texts differ.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

std::string make_page_key() {
    unsigned char raw[16];
    std::size_t got = 0;
    while (got < sizeof raw) {
        const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            diag_err("page bridge: no random bytes for the page's key; every page call is refused");
            return {};
        }
        got += std::size_t(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char c : raw) {
        key.push_back(digits[c >> 4]);
        key.push_back(digits[c & 15]);
    }
    return key;
}

PostedCall read_posted_call(JSCValue* message, std::string_view key) {
    PostedCall call;
    if (!jsc_value_is_string(message)) return call;
    call.text = GcharHandle(jsc_value_to_string(message)).get();
    const std::string_view sent = call.text;
    if (!key.empty() && sent.size() >= key.size() && same_key(sent.substr(0, key.size()), key)) {
        call.keyed = true;
        call.text.erase(0, key.size());
    }
    return call;
}

AnswerChannel::Sink reply_sink(WebKitScriptMessageReply* reply) {
    const std::shared_ptr<WebKitScriptMessageReply> kept(
        webkit_script_message_reply_ref(reply),
        [](WebKitScriptMessageReply* r) { gtk_main::run_or_post([r] { webkit_script_message_reply_unref(r); }); });
    // The page that sent the call may be gone by the time its answer comes
    // (its web process ended, the page reloaded): WebKit then drops the
    // answer, and the reply is released as any other.
    return [kept](CommandResult result) {
        gtk_main::run_or_post([kept, result = std::move(result)] { answer(kept.get(), result); });
    };
}

}  // namespace quillfen::gtk
