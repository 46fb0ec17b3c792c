/*
 * Builds the process-wide table of service handlers and routes permitted service calls to them.
 * Each window command resolves its target window and calls the platform method of the same name.
 * Results go through `to_json` overloads to the page. App and dialog commands act on the app
 * handle, and shell and opener commands check an address or refuse outright.
 * `route_service_command` checks grants on the caller's thread, looks up the handler, and runs it
 * as a worker task. The task first splits "plugin:{group}|{command}" into the views a
 * `ServiceCall` carries.
 */
#include "bridge/services.hpp"

#include "bridge/args.hpp"
#include "bridge/answer_task.hpp"
#include "context/app_context.hpp"

namespace quillfen {
namespace {

using platform::MonitorInfo;
using platform::Position;
using platform::Size;

Json to_json(const Position& p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json to_json(const Size& s) { return Json{{"width", s.width}, {"height", s.height}}; }
// Example: {"name": N, "size": {"width": W, "height": H}, "position": {"x": X, "y": Y},
// "scaleFactor": F}.
Json to_json(const MonitorInfo& m) {
    return Json{{"name", m.name}, {"size", to_json(m.size)}, {"position", to_json(m.position)},
                {"scaleFactor", m.scale_factor}};
}
// A missing monitor is answered as JSON null.
Json to_json(const std::optional<MonitorInfo>& m) { return m ? to_json(*m) : Json(nullptr); }
Json to_json(const std::vector<MonitorInfo>& list) {
    Json out = Json::array();
    for (const auto& m : list) out.push_back(to_json(m));
    return out;
}
Json to_json(bool v) { return v; }
Json to_json(double v) { return v; }
Json to_json(const std::string& v) { return v; }

template <typename T>
CommandResult answer(Result<T> r) {
    if (!r) return fail(r.error());
    return to_json(*r);
}
// A body that returns nothing is answered with null.
CommandResult answer(Result<void> r) { return null_or_error(std::move(r)); }

// The window a window-group call is about: its `label` argument, else the
// calling window.
Result<std::shared_ptr<platform::Window>> target_window(const ServiceCall& call) {
    // A `label` of the wrong type fails with the argument error; no label means the calling
    // window.
    Args args(call.command, call.payload);
    auto label = args.optional_text("label");
    if (!label) return fail(label.error());
    if (!*label) {
        if (!call.window) return fail("window not found");
        return call.window;
    }
    // Without an app handle, a named window cannot be found either.
    auto w = call.app ? call.app->get_window(**label) : nullptr;
    if (!w) return fail("window not found");
    return w;
}

template <typename F>
ServiceHandler window_op(F f) {
    return [f](const ServiceCall& call) -> CommandResult {
        // The window is resolved before `f` runs, so `f` never sees a missing window.
        auto w = target_window(call);
        if (!w) return fail(w.error());
        return answer(f(**w, call));
    };
}

Result<double> number_arg(const ServiceCall& call, std::string_view key) {
    const Json& j = call.payload.json;
    // A bytes payload, a missing key or a non-number all give the same error; integers are
    // accepted and read as doubles.
    if (call.payload.is_bytes || !j.is_object() || !j.contains(std::string(key)) || !j[std::string(key)].is_number()) {
        return fail(invalid_args_text(key, call.command, "expected a number"));
    }
    return j[std::string(key)].get<double>();
}

Result<platform::DialogOptions> dialog_options(const ServiceCall& call, bool save) {
    platform::DialogOptions o;
    o.save = save;
    const auto bad = [&](std::string_view what) {
        return fail(invalid_args_text("options", call.command, what));
    };
    if (call.payload.is_bytes || !call.payload.json.is_object()) return bad("expected an object");
    const Json& args = call.payload.json;
    // Absent or null options give the defaults, with only `save` set.
    if (!args.contains("options") || args["options"].is_null()) return o;
    const Json& opt = args["options"];
    if (!opt.is_object()) return bad("expected an object");
    auto flag = [&](const char* key, bool& out) -> bool {
        if (!opt.contains(key) || opt[key].is_null()) return true;
        if (!opt[key].is_boolean()) return false;
        out = opt[key].get<bool>();
        return true;
    };
    auto text = [&](const char* key, std::string& out) -> bool {
        if (!opt.contains(key) || opt[key].is_null()) return true;
        if (!opt[key].is_string()) return false;
        out = opt[key].get<std::string>();
        return true;
    };
    // A save dialog never reads `multiple` or `directory`, so their values are not checked there.
    if (!save && (!flag("multiple", o.multiple) || !flag("directory", o.directory))) return bad("expected a boolean");
    if (!text("title", o.title) || !text("defaultPath", o.default_path)) return bad("expected a string");
    // Example of a valid entry: {"name": "Images", "extensions": ["png", "jpg"]}; the first bad
    // entry fails the whole call.
    if (opt.contains("filters") && !opt["filters"].is_null()) {
        if (!opt["filters"].is_array()) return bad("filters: expected an array");
        for (const Json& f : opt["filters"]) {
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
                !f["extensions"].is_array()) {
                return bad("filters: expected {name, extensions}");
            }
            platform::DialogFilter filter;
            filter.name = f["name"].get<std::string>();
            for (const Json& e : f["extensions"]) {
                if (!e.is_string()) return bad("filters: expected text extensions");
                filter.extensions.push_back(e.get<std::string>());
            }
            o.filters.push_back(std::move(filter));
        }
    }
    return o;
}

// The window plugin: each call is the window's method of the same name.
void add_window_services(ServiceTable& t) {
    using W = platform::Window;
    // Every name registered here gets the "plugin:window|" prefix.
    const auto win = [&t](const char* cmd, ServiceHandler h) { t.add(std::string("plugin:window|") + cmd, std::move(h)); };
// Example: QF_WINDOW_CALL(title) registers "plugin:window|title", which calls `w.title()` with no
// arguments.
#define QF_WINDOW_CALL(name) win(#name, window_op([](W& w, const ServiceCall&) { return w.name(); }))
    QF_WINDOW_CALL(available_monitors);
    QF_WINDOW_CALL(current_monitor);
    QF_WINDOW_CALL(cursor_position);
    QF_WINDOW_CALL(inner_position);
    QF_WINDOW_CALL(inner_size);
    QF_WINDOW_CALL(is_always_on_top);
    QF_WINDOW_CALL(is_closable);
    QF_WINDOW_CALL(is_decorated);
    QF_WINDOW_CALL(is_enabled);
    QF_WINDOW_CALL(is_focused);
    QF_WINDOW_CALL(is_fullscreen);
    QF_WINDOW_CALL(is_maximizable);
    QF_WINDOW_CALL(is_maximized);
    QF_WINDOW_CALL(is_minimizable);
    QF_WINDOW_CALL(is_minimized);
    QF_WINDOW_CALL(is_resizable);
    QF_WINDOW_CALL(is_visible);
    QF_WINDOW_CALL(outer_position);
    QF_WINDOW_CALL(outer_size);
    QF_WINDOW_CALL(primary_monitor);
    QF_WINDOW_CALL(scale_factor);
    QF_WINDOW_CALL(theme);
    QF_WINDOW_CALL(title);
    QF_WINDOW_CALL(close);
    QF_WINDOW_CALL(hide);
    QF_WINDOW_CALL(show);
    QF_WINDOW_CALL(minimize);
    QF_WINDOW_CALL(maximize);
    QF_WINDOW_CALL(unmaximize);
    QF_WINDOW_CALL(unminimize);
    QF_WINDOW_CALL(set_focus);
    QF_WINDOW_CALL(start_dragging);
#undef QF_WINDOW_CALL
    // The command name differs from the method it calls, so it is registered apart from the macro
    // list.
    win("internal_toggle_maximize", window_op([](W& w, const ServiceCall&) { return w.toggle_maximize(); }));
    win("set_always_on_top", window_op([](W& w, const ServiceCall& call) -> Result<void> {
            auto on = Args(call.command, call.payload).truth("value");
            if (!on) return fail(on.error());
            return w.set_always_on_top(*on);
        }));
    // Both `x` and `y` must be numbers before the window is asked; an empty result is answered as
    // null.
    win("monitor_from_point", window_op([](W& w, const ServiceCall& call) -> Result<std::optional<MonitorInfo>> {
            auto x = number_arg(call, "x");
            if (!x) return fail(x.error());
            auto y = number_arg(call, "y");
            if (!y) return fail(y.error());
            return w.monitor_from_point(*x, *y);
        }));
    // Not wrapped in `window_op`, so no target window is resolved; with no app handle the answer
    // is an empty array.
    win("get_all_windows", [](const ServiceCall& call) -> CommandResult {
        Json out = Json::array();
        if (call.app) {
            for (const auto& label : call.app->window_labels()) out.push_back(label);
        }
        return out;
    });
}

void add_app_and_dialog_services(ServiceTable& t) {
    t.add("plugin:app|app_hide", [](const ServiceCall& call) { return answer(call.app->app_hide()); });
    t.add("plugin:app|app_show", [](const ServiceCall& call) { return answer(call.app->app_show()); });

    // Registers "open" and "save" with one body, with `save` captured by value for each.
    for (bool save : {false, true}) {
        t.add(save ? "plugin:dialog|save" : "plugin:dialog|open", [save](const ServiceCall& call) -> CommandResult {
            auto options = dialog_options(call, save);
            if (!options) return fail(options.error());
            return call.app->file_dialog(*options);
        });
    }
}

// The shell and opener plugins: only an address the scope allows is opened.
void add_shell_services(ServiceTable& t) {
    // The path must pass both the pattern and the NUL check, and the refusal quotes the pattern.
    t.add("plugin:shell|open", [](const ServiceCall& call) -> CommandResult {
        auto path = Args(call.command, call.payload).text("path");
        if (!path) return fail(path.error());
        // An address holding NUL is refused too, though the pattern lets it
        // through: the launcher takes a C string and would open only the part
        // before the NUL, which is not the address that was checked.
        if (!shell_open_allowed(*path) || path->find('\0') != std::string::npos) return fail("Scoped command argument at position 0 was found, but failed regex validation " + std::string(context::k_shell_open_pattern));
        return answer(call.app->open_url(*path));
    });
    t.add("plugin:shell|spawn", [](const ServiceCall& call) -> CommandResult {
        auto program = Args(call.command, call.payload).text("program");
        // The argument is still decoded, so a missing `program` gets the argument error rather
        // than the scope refusal.
        if (!program) return fail(program.error());
        // No scope is granted with spawn, so no program may run.
        return fail(shell_scope_refusal_text(*program));
    });
    t.add("plugin:opener|open_path", [](const ServiceCall& call) -> CommandResult {
        auto path = Args(call.command, call.payload).text("path");
        if (!path) return fail(path.error());
        // No path scope is granted with open_path: the page opens no path.
        return fail(opener_path_refusal_text(*path));
    });
}

}  // namespace

void ServiceTable::add(std::string full_name, ServiceHandler handler) {
    std::lock_guard guard(lock_);
    // Handlers are held through shared pointers, so a caller that found the old handler keeps it
    // alive after a replacement.
    handlers_[std::move(full_name)] = std::make_shared<const ServiceHandler>(std::move(handler));
}

std::shared_ptr<const ServiceHandler> ServiceTable::find(std::string_view full_name) const {
    std::lock_guard guard(lock_);
    // The transparent comparator lets a string_view be looked up without building a string.
    auto it = handlers_.find(full_name);
    return it == handlers_.end() ? nullptr : it->second;
}

ServiceTable& service_table() {
    // Built once on first use; initialising a function-local static is thread-safe.
    static ServiceTable* table = [] {
        auto* t = new ServiceTable;  // never destroyed: detached workers may use it at exit
        add_window_services(*t);
        add_app_and_dialog_services(*t);
        add_shell_services(*t);
        return t;
    }();
    return *table;
}

bool route_service_command(Invocation& inv, context::CallOrigin origin) {
    if (!context::is_service_command(inv.command)) return false;
    // The window's label fills both label arguments of the grant check; with no window, both are
    // empty.
    const std::string label = inv.window ? inv.window->label() : std::string();
    // Without a matching grant, the refusal is sent here and no task is started.
    if (context::matching_grants(inv.command, origin, label, label).empty()) {
        inv.answer.send(fail(context::acl_refusal_text(inv.command)));
        return true;
    }
    auto handler = service_table().find(inv.command);
    if (!handler) {
        inv.answer.send(fail(command_not_found_text(inv.command)));
        return true;
    }
    // The handler pointer is captured, so a later `add` of the same name does not change this
    // call.
    answer_from_task(std::move(inv), [handler](Invocation& inv) {
        const std::string_view name = inv.command;
        const auto bar = name.find('|');
        // Seven is the length of "plugin:". Example: "plugin:window|set_focus" has its bar at 13,
        // giving group "window" and command "set_focus"; without a bar, both are empty.
        const std::string_view group = name.substr(7, bar == std::string_view::npos ? 0 : bar - 7);
        const std::string_view command = bar == std::string_view::npos ? std::string_view{} : name.substr(bar + 1);
        // The call holds views into `inv.command` and a reference to `inv.payload`, so it is valid
        // only while this task body runs.
        ServiceCall call{group, command, inv.payload, inv.window, inv.app};
        return (*handler)(call);
    });
    return true;
}

// The open pattern `^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+`, matched in
// constant time: a backtracking regex engine recurses once per character of
// `.+` and runs out of stack on an address of a few ten thousand characters.
// The pattern holds exactly when a scheme prefix is followed by one word
// character and then by any character but a line break: a longer run of word
// characters can only end in such a character too, and a line break is no
// word character.
bool shell_open_allowed(std::string_view address) {
    // Word characters are ASCII letters, digits and underscore only.
    const auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
        // At least two characters must follow the scheme: the word character and the one after it.
        if (!address.starts_with(scheme) || address.size() < scheme.size() + 2) continue;
        const char after = address[scheme.size() + 1];
        if (word(address[scheme.size()]) && after != '\n' && after != '\r') return true;
    }
    return false;
}

std::string shell_scope_refusal_text(std::string_view program) {
    return "program not allowed on the configured shell scope: " + std::string(program);
}

std::string opener_path_refusal_text(std::string_view path) { return "Not allowed to open path " + std::string(path); }

}  // namespace quillfen
