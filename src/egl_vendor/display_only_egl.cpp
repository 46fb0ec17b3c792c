// An EGL vendor for libglvnd that has one display and nothing to draw with:
// no configs, so no context and no surface can be made. The web process of
// the normal mode gets it in place of Mesa's.
//
// WebKit's web process brings up an EGL display as it creates its page, with
// accelerated compositing still at its default (on) for that moment, before
// the page's own settings (compositing off) are applied; without a display it
// aborts. With no GPU, Mesa's display is its software driver with LLVM, more
// than a third of the web process's memory, for a page that WebKit then
// paints on the CPU and hands over in shared memory anyway. This display
// answers what WebKit asks while it starts, and anything that would want to
// draw with GL (a WebGL canvas, an accelerated 2D canvas) finds no config and
// falls back to drawing without, as it does where no GL works at all.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <glvnd/libeglabi.h>

#include <cstring>

namespace {

const __EGLapiExports* g_exports = nullptr;
// The one display's handle: any address that is ours.
char g_display_token;
EGLDisplay const k_display = &g_display_token;

// The client extensions a display of the surfaceless platform is asked for by.
constexpr const char* k_platform_extensions =
    "EGL_EXT_platform_base EGL_KHR_platform_base EGL_MESA_platform_surfaceless";

EGLBoolean fail(EGLint error) {
    g_exports->setEGLError(error);
    return EGL_FALSE;
}

bool is_ours(EGLDisplay display) {
    return display == k_display;
}

// Display for the surfaceless platform and for eglGetDisplay's default: the
// two WebKit's web process asks for. Other platforms stay with other vendors.
EGLDisplay get_platform_display(EGLenum platform, void* native, const EGLAttrib*) {
    const bool wanted = platform == EGL_PLATFORM_SURFACELESS_MESA || (platform == EGL_NONE && native == nullptr);
    return wanted ? k_display : EGL_NO_DISPLAY;
}

EGLBoolean supports_api(EGLenum api) {
    return api == EGL_OPENGL_ES_API || api == EGL_OPENGL_API;
}

const char* vendor_string(int name) {
    return name == __EGL_VENDOR_STRING_PLATFORM_EXTENSIONS ? k_platform_extensions : nullptr;
}

EGLBoolean EGLAPIENTRY initialize(EGLDisplay display, EGLint* major, EGLint* minor) {
    if (!is_ours(display)) return fail(EGL_BAD_DISPLAY);
    if (major) *major = 1;
    if (minor) *minor = 5;
    return EGL_TRUE;
}

EGLBoolean EGLAPIENTRY terminate(EGLDisplay display) {
    return is_ours(display) ? EGL_TRUE : fail(EGL_BAD_DISPLAY);
}

const char* EGLAPIENTRY query_string(EGLDisplay display, EGLint name) {
    if (display == EGL_NO_DISPLAY && name == EGL_EXTENSIONS) return k_platform_extensions;
    if (!is_ours(display)) {
        fail(EGL_BAD_DISPLAY);
        return nullptr;
    }
    switch (name) {
    case EGL_VENDOR:
        return "Quillfen (no drawing)";
    case EGL_VERSION:
        return "1.5";
    case EGL_CLIENT_APIS:
        return "OpenGL OpenGL_ES";
    case EGL_EXTENSIONS:
        return "";
    default:
        fail(EGL_BAD_PARAMETER);
        return nullptr;
    }
}

EGLBoolean EGLAPIENTRY get_configs(EGLDisplay display, EGLConfig*, EGLint, EGLint* count) {
    if (!is_ours(display)) return fail(EGL_BAD_DISPLAY);
    if (!count) return fail(EGL_BAD_PARAMETER);
    *count = 0;
    return EGL_TRUE;
}

EGLBoolean EGLAPIENTRY choose_config(EGLDisplay display, const EGLint*, EGLConfig* configs, EGLint size,
                                     EGLint* count) {
    return get_configs(display, configs, size, count);
}

EGLBoolean EGLAPIENTRY get_config_attrib(EGLDisplay, EGLConfig, EGLint, EGLint*) {
    return fail(EGL_BAD_CONFIG);
}

EGLContext EGLAPIENTRY create_context(EGLDisplay, EGLConfig, EGLContext, const EGLint*) {
    fail(EGL_BAD_CONFIG);
    return EGL_NO_CONTEXT;
}

EGLBoolean EGLAPIENTRY destroy_context(EGLDisplay, EGLContext) {
    return fail(EGL_BAD_CONTEXT);
}

EGLBoolean EGLAPIENTRY query_context(EGLDisplay, EGLContext, EGLint, EGLint*) {
    return fail(EGL_BAD_CONTEXT);
}

EGLSurface EGLAPIENTRY create_pbuffer_surface(EGLDisplay, EGLConfig, const EGLint*) {
    fail(EGL_BAD_CONFIG);
    return EGL_NO_SURFACE;
}

EGLSurface EGLAPIENTRY create_pixmap_surface(EGLDisplay, EGLConfig, EGLNativePixmapType, const EGLint*) {
    fail(EGL_BAD_CONFIG);
    return EGL_NO_SURFACE;
}

EGLSurface EGLAPIENTRY create_window_surface(EGLDisplay, EGLConfig, EGLNativeWindowType, const EGLint*) {
    fail(EGL_BAD_CONFIG);
    return EGL_NO_SURFACE;
}

EGLSurface EGLAPIENTRY create_platform_surface(EGLDisplay, EGLConfig, void*, const EGLAttrib*) {
    fail(EGL_BAD_CONFIG);
    return EGL_NO_SURFACE;
}

EGLSurface EGLAPIENTRY create_pbuffer_from_client_buffer(EGLDisplay, EGLenum, EGLClientBuffer, EGLConfig,
                                                         const EGLint*) {
    fail(EGL_BAD_CONFIG);
    return EGL_NO_SURFACE;
}

EGLBoolean EGLAPIENTRY destroy_surface(EGLDisplay, EGLSurface) {
    return fail(EGL_BAD_SURFACE);
}

EGLBoolean EGLAPIENTRY query_surface(EGLDisplay, EGLSurface, EGLint, EGLint*) {
    return fail(EGL_BAD_SURFACE);
}

EGLBoolean EGLAPIENTRY surface_attrib(EGLDisplay, EGLSurface, EGLint, EGLint) {
    return fail(EGL_BAD_SURFACE);
}

EGLBoolean EGLAPIENTRY swap_buffers(EGLDisplay, EGLSurface) {
    return fail(EGL_BAD_SURFACE);
}

EGLBoolean EGLAPIENTRY copy_buffers(EGLDisplay, EGLSurface, EGLNativePixmapType) {
    return fail(EGL_BAD_SURFACE);
}

EGLBoolean EGLAPIENTRY tex_image(EGLDisplay, EGLSurface, EGLint) {
    return fail(EGL_BAD_SURFACE);
}

EGLBoolean EGLAPIENTRY swap_interval(EGLDisplay, EGLint) {
    return fail(EGL_BAD_CONTEXT);
}

// Only releasing what is current can succeed: nothing can ever be current.
EGLBoolean EGLAPIENTRY make_current(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
    if (!is_ours(display)) return fail(EGL_BAD_DISPLAY);
    if (context != EGL_NO_CONTEXT || draw != EGL_NO_SURFACE || read != EGL_NO_SURFACE) return fail(EGL_BAD_CONTEXT);
    return EGL_TRUE;
}

EGLBoolean EGLAPIENTRY nothing_to_wait_for() {
    return EGL_TRUE;
}

EGLBoolean EGLAPIENTRY wait_native(EGLint) {
    return EGL_TRUE;
}

EGLBoolean EGLAPIENTRY bind_api(EGLenum api) {
    return supports_api(api) ? EGL_TRUE : fail(EGL_BAD_PARAMETER);
}

// Errors are kept by libglvnd (set through its exports); this vendor has none
// of its own left to report.
EGLint EGLAPIENTRY get_error() {
    return EGL_SUCCESS;
}

struct Entry {
    const char* name;
    void* function;
};

template <typename F>
Entry entry(const char* name, F* function) {
    return {name, reinterpret_cast<void*>(function)};
}

// Every function libglvnd requires of a vendor, and eglBindAPI.
void* get_proc_address(const char* name) {
    static const Entry table[] = {
        entry("eglInitialize", initialize),
        entry("eglTerminate", terminate),
        entry("eglQueryString", query_string),
        entry("eglGetConfigs", get_configs),
        entry("eglChooseConfig", choose_config),
        entry("eglGetConfigAttrib", get_config_attrib),
        entry("eglCreateContext", create_context),
        entry("eglDestroyContext", destroy_context),
        entry("eglQueryContext", query_context),
        entry("eglCreatePbufferSurface", create_pbuffer_surface),
        entry("eglCreatePixmapSurface", create_pixmap_surface),
        entry("eglCreateWindowSurface", create_window_surface),
        entry("eglCreatePlatformWindowSurface", create_platform_surface),
        entry("eglCreatePlatformPixmapSurface", create_platform_surface),
        entry("eglCreatePbufferFromClientBuffer", create_pbuffer_from_client_buffer),
        entry("eglDestroySurface", destroy_surface),
        entry("eglQuerySurface", query_surface),
        entry("eglSurfaceAttrib", surface_attrib),
        entry("eglSwapBuffers", swap_buffers),
        entry("eglCopyBuffers", copy_buffers),
        entry("eglBindTexImage", tex_image),
        entry("eglReleaseTexImage", tex_image),
        entry("eglSwapInterval", swap_interval),
        entry("eglMakeCurrent", make_current),
        entry("eglWaitGL", nothing_to_wait_for),
        entry("eglWaitClient", nothing_to_wait_for),
        entry("eglReleaseThread", nothing_to_wait_for),
        entry("eglWaitNative", wait_native),
        entry("eglBindAPI", bind_api),
        entry("eglGetError", get_error),
    };
    for (const Entry& e : table) {
        if (std::strcmp(e.name, name) == 0) return e.function;
    }
    return nullptr;
}

// No extension functions of our own to dispatch.
void* get_dispatch_address(const char*) {
    return nullptr;
}

void set_dispatch_index(const char*, int) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) EGLBoolean __egl_Main(uint32_t version,
                                                                        const __EGLapiExports* exports,
                                                                        __EGLvendorInfo*, __EGLapiImports* imports) {
    if (EGL_VENDOR_ABI_GET_MAJOR_VERSION(version) != EGL_VENDOR_ABI_MAJOR_VERSION) return EGL_FALSE;
    g_exports = exports;
    imports->getPlatformDisplay = get_platform_display;
    imports->getSupportsAPI = supports_api;
    imports->getVendorString = vendor_string;
    imports->getProcAddress = get_proc_address;
    imports->getDispatchAddress = get_dispatch_address;
    imports->setDispatchIndex = set_dispatch_index;
    return EGL_TRUE;
}
