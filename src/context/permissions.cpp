/*
 * Builds the fixed table of allowed service commands on first use and answers per-command queries
 * against it. `Grant::allow` turns each group and command into "plugin:group|command", counting
 * repeats and keeping first-seen order. `grant()` builds the table once in a function-local
 * static. `matching_grants` makes one identical entry per count and filters those entries by
 * origin and label.
 */
#include "context/permissions.hpp"

#include <map>

namespace quillfen::context {
namespace {

// The grant, resolved: every command the granted permissions name, and how
// many granted permissions name it (a default set and an explicit allow can
// both name one command; each gives an identical entry).
struct Grant {
    // Each name appears once, at the position where it was first allowed.
    std::vector<std::string> order;
    // `std::less<>` is transparent, so `find` takes a `string_view` without building a string.
    std::map<std::string, int, std::less<>> entries;

    void allow(std::string_view group, std::initializer_list<const char*> commands) {
        for (const char* c : commands) {
            std::string name = "plugin:" + std::string(group) + "|" + c;
            // The post-increment yields the old count, and zero means the name is new, so only the
            // first mention is added to `order`.
            if (entries[name]++ == 0) order.push_back(name);
        }
    }
};

const Grant& grant() {
    static const Grant g = [] {
        Grant g;
        // core:window:default
        g.allow("window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                           "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                           "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                           "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
                           "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                           "scale_factor", "theme", "title"});
        // "is_visible" is named in both window lists, so its count becomes 2.
        g.allow("window", {"close", "hide", "show", "minimize", "maximize", "unmaximize", "unminimize", "set_focus",
                           "set_always_on_top", "start_dragging", "is_visible"});
        // core:tray:default
        g.allow("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                         "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                         "set_visible"});
        // This repeats four commands from the tray default set, so "new", "set_icon", "set_menu"
        // and "set_tooltip" each get a count of 2.
        g.allow("tray", {"new", "set_icon", "set_menu", "set_tooltip"});
        g.allow("app", {"app_hide", "app_show"});
        g.allow("dialog", {"open", "save"});
        g.allow("global-shortcut", {"register"});
        g.allow("opener", {"open_path"});
        g.allow("shell", {"open", "spawn"});
        return g;
    }();
    return g;
}

// Only "*" and exact equality are handled. Any other glob character is compared literally.
bool label_matches(const std::string& pattern, std::string_view label) {
    // Patterns are globs; ours are "*" or a plain label.
    if (pattern == "*") return true;
    return pattern == label;
}

}  // namespace

// Checks only the prefix, not whether the command is in the table.
bool is_service_command(std::string_view name) { return name.starts_with("plugin:"); }

std::vector<GrantEntry> matching_grants(std::string_view name, CallOrigin origin, std::string_view window_label,
                                        std::string_view webview_label) {
    std::vector<GrantEntry> kept;
    // The denied table, which would take precedence, is empty.
    auto it = grant().entries.find(name);
    // An unknown command yields no entries, which the caller treats as a refusal.
    if (it == grant().entries.end()) return kept;
    for (int i = 0; i < it->second; ++i) {
        // Every entry is the same: local origin, webview pattern "*", no window patterns. A remote
        // call therefore always gets an empty result, and every local call matches.
        // "plugin:window|is_visible" from local content gives two entries.
        GrantEntry e{CallOrigin::local, {"*"}, {}};
        if (e.context != origin) continue;
        bool label_ok = false;
        // The label test passes if any pattern in either list matches.
        for (const auto& p : e.webview_patterns) label_ok = label_ok || label_matches(p, webview_label);
        for (const auto& p : e.window_patterns) label_ok = label_ok || label_matches(p, window_label);
        if (label_ok) kept.push_back(std::move(e));
    }
    return kept;
}

const std::vector<std::string>& allowed_service_commands() { return grant().order; }

std::string acl_refusal_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

}  // namespace quillfen::context
