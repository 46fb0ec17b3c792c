// Our own URL scheme: the embedded page's files, answered from memory.
#include <string>

#include "gtk/gtk_app_impl.hpp"

namespace quillfen::gtk {

// Answers a request of our scheme from the context's embedded assets. A request without a path is
// served as "/", and one with no asset store, or no asset at that path, finishes with a not-found
// error.
void GtkApp::serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = self->ctx_.assets ? context::serve_asset(*self->ctx_.assets, path ? path : "/") : std::nullopt;
    if (!asset) {
        const GErrorHandle error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // The asset's bytes move into a heap string that the GBytes owns. Its free function deletes
    // the string when the last reference goes, so the body stays valid after the handles here are
    // released.
    auto* bytes = new std::string(std::move(asset->bytes));
    const GBytesHandle gbytes(g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                         [](gpointer p) { delete static_cast<std::string*>(p); }, bytes));
    const GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(gbytes.get()));
    const GObjectHandle<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), gssize(g_bytes_get_size(gbytes.get()))));
    webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace quillfen::gtk
