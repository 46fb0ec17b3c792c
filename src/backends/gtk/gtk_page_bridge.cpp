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

// Compares in a time that does not depend on where the texts differ.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A text crosses as UTF-8 (an error may name a file by bytes that are not).
std::string answer_text(const CommandResult& result) {
    std::string text = result ? to_compact_text(*result) : result.error();
    if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr))
        text = GcharHandle(g_utf8_make_valid(text.data(), gssize(text.size()))).get();
    return text;
}

// One answer into the view's main frame: the call's id, whether it failed,
// and its text, as the function's arguments (texts and a number, which WebKit
// hands over as script values of the page's own). Nothing waits for the
// function's end: a page that is gone by then simply never runs it.
void call_page_answer(WebKitWebView* view, const std::string& body, const std::string& id,
                      const CommandResult& result) {
    const std::string text = answer_text(result);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "id", g_variant_new_string(id.c_str()));
    g_variant_dict_insert_value(&arguments, "failed", g_variant_new_int32(result ? 0 : 1));
    g_variant_dict_insert_value(&arguments, "text", g_variant_new_string(text.c_str()));
    const GVariantHandle packed(g_variant_ref_sink(g_variant_dict_end(&arguments)));
    webkit_web_view_call_async_javascript_function(view, body.data(), gssize(body.size()), packed.get(), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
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

bool MessageDelivery::answer(const CommandResult& result) {
    if (!reply_) return false;
    const std::string text = answer_text(result);
    if (result) {
        // The value goes back as its JSON text, which the bridge script
        // parses. It is let go at once, while WebKit's message still holds
        // their context: ours is never the last reference that tears an
        // engine down.
        const GObjectHandle<JSCValue> value(jsc_value_new_string(jsc_value_get_context(message_), text.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    } else {
        webkit_script_message_reply_return_error_message(reply_, text.c_str());
    }
    end();
    return true;
}

AnswerChannel::Sink page_answer_sink(std::shared_ptr<MessageDelivery> delivery, WebKitWebView* view,
                                     std::string answer_body, std::string origin, std::string id) {
    // The view as it is when the answer comes: a weak reference, which any
    // thread may drop.
    const auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* w) {
        g_weak_ref_clear(w);
        delete w;
    });
    g_weak_ref_init(weak.get(), view);
    return [delivery = std::move(delivery), weak, body = std::move(answer_body), origin = std::move(origin),
            id = std::move(id)](CommandResult result) {
        gtk_main::run_or_post([delivery, weak, body, origin, id, result = std::move(result)] {
            if (delivery->answer(result)) return;
            const GObjectHandle<WebKitWebView> now(static_cast<WebKitWebView*>(g_weak_ref_get(weak.get())));
            if (!now) return;
            const char* uri = webkit_web_view_get_uri(now.get());
            if (!uri || !g_str_has_prefix(uri, origin.c_str())) return;
            call_page_answer(now.get(), body, id, result);
        });
    };
}

AnswerChannel::Sink refusal_sink(std::shared_ptr<MessageDelivery> delivery) {
    return [delivery = std::move(delivery)](CommandResult result) {
        gtk_main::run_or_post([delivery, result = std::move(result)] {
            // Only refusals take this way, at once; anything else is dropped,
            // and WebKit answers the reply with undefined.
            if (result || !delivery->answer(result))
                diag_err("page bridge: an answer for a message that is not our page's call was dropped");
        });
    };
}

}  // namespace quillfen::gtk
