// The GLib, GTK and WebKit pointers the gtk back-end owns, each as a handle
// that knows its release function.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <string>

#include "core/handle.hpp"

namespace quillfen::gtk {

using GcharHandle = handle<gchar, [](gchar* p) { g_free(p); }>;
using GErrorHandle = handle<GError, [](GError* e) { g_error_free(e); }>;
using GBytesHandle = handle<GBytes, [](GBytes* b) { g_bytes_unref(b); }>;
using GVariantHandle = handle<GVariant, [](GVariant* v) { g_variant_unref(v); }>;
using GMainContextHandle = handle<GMainContext, [](GMainContext* c) { g_main_context_unref(c); }>;
// A reference to any GObject (a widget, a pixbuf, a web view's settings...).
template <typename T>
using GObjectHandle = handle<T, [](T* object) { g_object_unref(object); }>;

// The error's message ("unknown error" without one); the handle releases it.
inline std::string gerror_text(const GErrorHandle& error) {
    return error && error->message ? error->message : "unknown error";
}

}  // namespace quillfen::gtk
