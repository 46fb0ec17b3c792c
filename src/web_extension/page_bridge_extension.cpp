// Web-process extension: the page's calls to the program over a local socket
// instead of WebKit's script messages, which cost a trip through the UI
// process's main loop and several copies per call.
//
// WebKit loads this library into the web process and hands it what the
// program put into the initialization data: the socket's address and the
// connection's token. Each time a frame gets a fresh window object, a
// function is put on it that the page's bridge script takes for itself; a
// call carries the calling frame's address and whether it is the main frame,
// so the program can tell our page from anything else. Everything here runs
// on the web process's main thread.
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "gtk/page_channel_wire.hpp"

namespace {

namespace wire = quillfen::page_channel;

// The name the page's bridge script looks for (and removes from the window).
constexpr const char* k_function_name = "__quillfenPageChannel";

struct Channel {
    int fd = -1;
    guint watch = 0;
    std::uint64_t next_id = 1;
    // The pending calls' resolve functions, by id.
    std::unordered_map<std::uint64_t, JSCValue*> pending;
    wire::FrameReader reader{wire::k_max_frame};
};

Channel& channel() {
    static Channel* c = new Channel;  // lives as long as the web process
    return *c;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// The program is gone or broke the stream: later calls go the slower way.
// Calls already sent cannot be answered by anyone any more.
void disconnect() {
    Channel& c = channel();
    if (c.fd < 0) return;
    if (c.watch) g_source_remove(std::exchange(c.watch, 0));
    ::close(c.fd);
    c.fd = -1;
}

void deliver(std::string_view body) {
    const auto answer = wire::decode_answer(body);
    if (!answer) return;
    Channel& c = channel();
    const auto it = c.pending.find(answer->id);
    if (it == c.pending.end()) return;  // not ours to answer: never twice
    JSCValue* resolve = it->second;
    c.pending.erase(it);
    const std::string text(answer->text);
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(resolve), text.c_str());
    if (value) {
        if (JSCValue* r = jsc_value_function_call(resolve, JSC_TYPE_VALUE, value, G_TYPE_NONE)) g_object_unref(r);
        g_object_unref(value);
    }
    g_object_unref(resolve);
}

gboolean on_readable(gint fd, GIOCondition, gpointer) {
    Channel& c = channel();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            c.reader.feed(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.watch = 0;  // this source ends with the return below
        disconnect();
        return G_SOURCE_REMOVE;
    }
    while (auto body = c.reader.next()) deliver(*body);
    if (c.reader.spoiled()) {
        c.watch = 0;
        disconnect();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// The frame a function was made for; it may go away before the page does.
struct FrameRef {
    GWeakRef frame;
};

// post(text, resolve): sends the call and answers true, or answers false when
// this way is closed (the script then sends the call the slower way).
gboolean post(JSCValue* text, JSCValue* resolve, gpointer data) {
    Channel& c = channel();
    if (c.fd < 0 || !jsc_value_is_string(text) || !jsc_value_is_function(resolve)) return FALSE;
    auto* ref = static_cast<FrameRef*>(data);
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&ref->frame));
    if (!frame) return FALSE;
    const char* uri = webkit_frame_get_uri(frame);
    const std::string frame_uri = uri ? uri : "";
    const bool main_frame = webkit_frame_is_main_frame(frame);
    g_object_unref(frame);

    gchar* message = jsc_value_to_string(text);
    const std::size_t size = std::strlen(message);
    if (size + frame_uri.size() + 13 > wire::k_max_frame) {
        g_free(message);
        return FALSE;
    }
    const std::uint64_t id = c.next_id++;
    const std::string bytes = wire::encode_call(id, main_frame, frame_uri, std::string_view(message, size));
    g_free(message);
    if (!write_all(c.fd, bytes)) {
        disconnect();
        return FALSE;
    }
    c.pending.emplace(id, JSC_VALUE(g_object_ref(resolve)));
    return TRUE;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    if (channel().fd < 0) return;
    JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
    auto* ref = new FrameRef;
    g_weak_ref_init(&ref->frame, frame);
    JSCValue* function = jsc_value_new_function(
        js, k_function_name, G_CALLBACK(post), ref,
        [](gpointer data) {
            auto* r = static_cast<FrameRef*>(data);
            g_weak_ref_clear(&r->frame);
            delete r;
        },
        G_TYPE_BOOLEAN, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* global = jsc_context_get_global_object(js);
    // Configurable, so the bridge script can take it off the window.
    jsc_value_object_define_property_data(global, k_function_name, JSC_VALUE_PROPERTY_CONFIGURABLE, function);
    g_object_unref(global);
    g_object_unref(function);
    g_object_unref(js);
}

int connect_to(const char* address, const char* token) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(address);
    // An abstract address: a leading zero byte, then the name.
    if (length == 0 || length + 1 > sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path + 1, address, length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0 || !write_all(fd, wire::frame(token))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                              const GVariant* data) {
    const char* address = nullptr;
    const char* token = nullptr;
    if (!data || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(ss)"))) return;
    g_variant_get(const_cast<GVariant*>(data), "(&s&s)", &address, &token);
    const int fd = connect_to(address, token);
    if (fd < 0) return;  // the page keeps the script messages
    channel().fd = fd;
    channel().watch = g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
