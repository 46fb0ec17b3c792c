#include "gtk/startup_environment.hpp"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace quillfen::gtk {
using platform::EnvironmentChange;
using platform::keep_from_children;

std::vector<StartupSwitch> startup_switches(bool automation) {
    // The program runs on X11, in a Wayland session through XWayland: the
    // frameless window's dragging and placing, the XEmbed tray and the key
    // grab all need an X server, and GDK's Wayland back-end offers none of
    // them (and would be GDK's first pick there). A GDK_BACKEND of the
    // user's is honoured as far as it leads to X11, which for this program
    // is always; WebKit's processes take the same.
    std::vector<StartupSwitch> switches{{"GDK_BACKEND", "x11", true}};
    // Under automation WebKit's defaults stay: without compositing, WebKit's
    // WebDriver never answers a screenshot of a page that has stopped
    // changing, and the page's tests take screenshots.
    if (automation) return switches;
    // This process only shows the picture the web process paints, and needs
    // no OpenGL of its own. Left alone, GDK probes GLX as it opens the
    // display (where no GTK program has done so before on the display, as
    // at log-in when the program starts itself: GDK keeps what it learnt on
    // the display for the next), and WebKit brings up an EGL display here to
    // learn which DMA-BUF buffers it could show and which render node the
    // web process should use: each loads Mesa and its LLVM into this process
    // (about 17 MiB each time). GDK's and WebKit's own switches turn these
    // off; WebKit then paints the page without accelerated compositing (on
    // GTK 3 it has no other compositing path) and hands it over as shared
    // memory, drawn here with cairo.
    switches.push_back({"GDK_GL", "disable"});
    switches.push_back({"WEBKIT_DISABLE_DMABUF_RENDERER", "1"});
    switches.push_back({"WEBKIT_WEB_RENDER_DEVICE_FILE", first_render_node()});
    // The page is small and mostly waits on the user and the program: its
    // scripts run in JavaScriptCore's interpreter, which leaves out the JIT
    // compilers' code and memory (several MiB of the web process from its
    // start, more as the page runs), with no start-up time to see and no
    // slower answer: a key or a click is painted as soon without the JIT
    // (scripts/bench/page_response.py), what the page draws decides that.
    switches.push_back({"JSC_useJIT", "0"});
    return switches;
}

void set_startup_switches(const std::vector<StartupSwitch>& switches) {
    std::vector<EnvironmentChange> changes;
    for (const auto& s : switches) {
        const char* old = std::getenv(s.name);
        if (old && !s.replace) continue;
        std::optional<std::string> before = old ? std::optional<std::string>(old) : std::nullopt;
        if (::setenv(s.name, s.value.c_str(), 1) == 0) changes.push_back({s.name, std::move(before)});
    }
    keep_from_children(std::move(changes));
}

bool wayland_session() {
    const char* socket = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (socket && *socket) || (type && std::strcmp(type, "wayland") == 0);
}

std::string first_render_node(const std::string& folder) {
    constexpr const char prefix[] = "renderD";
    constexpr std::size_t prefix_length = sizeof prefix - 1;
    long lowest = -1;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strncmp(name, prefix, prefix_length) != 0) continue;
            const char* digits = name + prefix_length;
            char* end = nullptr;
            long n = std::strtol(digits, &end, 10);
            if (end == digits || *end != '\0' || *digits < '0' || *digits > '9') continue;
            if (lowest < 0 || n < lowest) lowest = n;
        }
        ::closedir(dir);
    }
    // The kernel numbers render nodes from 128.
    return folder + "/" + prefix + std::to_string(lowest < 0 ? 128 : lowest);
}

}  // namespace quillfen::gtk
