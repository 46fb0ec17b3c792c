// The page's fast way to the program: our web-process extension and the page
// channel it talks to. Without the extension the page keeps WebKit's script
// messages, which answer the same, only slower.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "bridge/invocation.hpp"
#include "context/permissions.hpp"

namespace quillfen::platform {

// Starts one page call from its JSON text ({"cmd", "args"}); its answer goes
// to `sink` once, from whichever thread makes it. Must not wait for it.
using PageCallStarter =
    std::function<void(std::string_view text, context::CallOrigin origin, AnswerChannel::Sink sink)>;

// The folder of our web-process extension: `web-extensions` beside the program.
std::string page_bridge_extension_folder();

// Has `context`'s web processes load the extension from `folder`, with the
// page channel's address and token, and hands their calls to `start` on the
// channel's thread. A call from anything but the main frame of a document of
// `our_origin` is refused there. Without the extension's library (or when the
// channel cannot be opened) it says so once on standard error and returns
// false: the page then calls through script messages.
bool use_page_bridge_extension(WebKitWebContext* context, const std::string& folder, std::string our_origin,
                               PageCallStarter start);

}  // namespace quillfen::platform
