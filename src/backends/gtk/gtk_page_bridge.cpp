#include "gtk/gtk_page_bridge.hpp"

#include <memory>

#include "bridge/engine.hpp"
#include "core/diag.hpp"
#include "gtk/page_channel.hpp"
#include "gtk/startup_environment.hpp"

namespace quillfen::platform {
namespace {

constexpr const char* k_library = "libquillfen-page-bridge.so";

void fall_back(const std::string& why) {
    diag_err("page bridge: " + why + "; page calls go through script messages");
}

}  // namespace

std::string page_bridge_extension_folder() {
    const std::string folder = program_folder();
    return folder.empty() ? folder : folder + "web-extensions";
}

bool use_page_bridge_extension(WebKitWebContext* context, const std::string& folder, std::string our_origin,
                               PageCallStarter start) {
    const std::string library = folder + "/" + k_library;
    if (folder.empty() || !g_file_test(library.c_str(), G_FILE_TEST_IS_REGULAR)) {
        fall_back("no web extension at " + library);
        return false;
    }
    auto channel = PageChannel::open([origin = std::move(our_origin), start = std::move(start)](
                                         page_channel::Call call, PageChannel::Reply reply) {
        // The extension names the calling frame; whether that is our page is
        // decided here, as for every other transport.
        const auto from = page_call_origin(call.frame_uri, call.main_frame, origin);
        start(call.message, from, [reply = std::move(reply)](CommandResult result) {
            reply(to_compact_text(encode_answer(result)));
        });
    });
    if (!channel) {
        fall_back(channel.error());
        return false;
    }
    // Kept for the life of the process: web processes that start later (after
    // a crash of the first) connect to it too.
    PageChannel* kept = channel->release();
    webkit_web_context_set_web_extensions_directory(context, folder.c_str());
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* c, gpointer data) {
                         const auto* ch = static_cast<PageChannel*>(data);
                         webkit_web_context_set_web_extensions_initialization_user_data(
                             c, g_variant_new("(ss)", ch->address().c_str(), ch->token().c_str()));
                     }),
                     kept);
    return true;
}

}  // namespace quillfen::platform
