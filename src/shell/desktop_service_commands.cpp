// The service commands of the tray and global-shortcut groups that the
// page's grant allows. The page itself calls none of them; they reach the
// same platform services the shell uses.
#include "shell/desktop_service_commands.hpp"

#include <atomic>
#include <mutex>

#include "bridge/args.hpp"
#include "bridge/services.hpp"
#include "shell/shortcut.hpp"

namespace quillfen {
namespace {

// Gives the tray service of the call's application. It fails with one fixed text when the call
// carries no application or that application has no tray service, so each tray command tests a
// single result.
Result<std::shared_ptr<platform::TrayService>> tray_service(const ServiceCall& call) {
    auto tray = call.app ? call.app->tray() : nullptr;
    if (!tray) return fail("the tray service is not available");
    return tray;
}

// Finds the icon a setter targets: the payload's required text "id", looked up among the service's
// icons. Failures are checked in order: no tray service, a missing or non-text id (the Args
// error), then an unknown id ("tray icon not found: " plus the id).
Result<std::shared_ptr<platform::TrayIcon>> tray_icon(const ServiceCall& call) {
    auto tray = tray_service(call);
    if (!tray) return fail(tray.error());
    auto id = Args(call.command, call.payload).text("id");
    if (!id) return fail(id.error());
    auto icon = (*tray)->tray_by_id(*id);
    if (!icon) return fail("tray icon not found: " + *id);
    return icon;
}

// A menu as [{"id": ID, "text": LABEL, "enabled": BOOL}, {"separator": true}, ...];
// null or absent: no menu.
Result<platform::Menu> menu_arg(const ServiceCall& call) {
    platform::Menu menu;
    const Json& payload = call.payload.json;
    // A non-object payload, an absent "menu" key and an explicit null all give an empty menu, not
    // an error.
    if (!payload.is_object() || !payload.contains("menu") || payload["menu"].is_null()) return menu;
    const Json& entries = payload["menu"];
    // Every rejection of the menu uses the shared invalid-args text, naming the key "menu" and
    // this call's command.
    const auto bad = [&](std::string_view what) {
        return fail(invalid_args_text("menu", call.command, what));
    };
    if (!entries.is_array()) return bad("expected a list of entries");
    for (const Json& e : entries) {
        if (!e.is_object()) return bad("an entry must be an object");
        platform::MenuEntry entry;
        const auto separator = e.find("separator");
        // A present separator must be a boolean or null. A null separator counts as false, so that
        // entry is read as an item.
        if (separator != e.end() && !separator->is_boolean() && !separator->is_null()) {
            return bad("`separator` must be true or false");
        }
        if (separator != e.end() && separator->is_boolean() && separator->get<bool>()) {
            entry.kind = platform::MenuEntry::Kind::Separator;
        } else {
            if (!e.contains("id") || !e["id"].is_string() || !e.contains("text") || !e["text"].is_string()) {
                return bad("an item needs the texts `id` and `text`");
            }
            entry.id = e["id"].get<std::string>();
            entry.label = e["text"].get<std::string>();
            // Only an explicit false disables an item. An absent or non-boolean "enabled" counts
            // as true, so {"id":"q","text":"Quit","enabled":"no"} yields an enabled item.
            entry.enabled = !e.contains("enabled") || !e["enabled"].is_boolean() || e["enabled"].get<bool>();
        }
        // A bad entry returns before any menu is handed back, so a menu is built whole or not at
        // all, with entries in payload order.
        menu.entries.push_back(std::move(entry));
    }
    return menu;
}

// Wraps a setter so that it runs only after tray_icon has found its icon. The setter gets that
// icon by reference plus the original call, from which it reads its own arguments.
template <typename F>
ServiceHandler on_icon(F f) {
    return [f](const ServiceCall& call) -> CommandResult {
        auto icon = tray_icon(call);
        if (!icon) return fail(icon.error());
        return f(**icon, call);
    };
}

// Numbers for generated icon names, shared by all "new" calls. fetch_add keeps concurrent calls
// from taking the same number.
std::atomic<int> g_next_tray{1};

// The tray plugin: making, finding and removing icons, and each icon's setters.
void add_tray_commands(ServiceTable& t) {
    t.add("plugin:tray|new", [](const ServiceCall& call) -> CommandResult {
        auto tray = tray_service(call);
        if (!tray) return fail(tray.error());
        Args args(call.command, call.payload);
        auto id = args.optional_text("id");
        if (!id) return fail(id.error());
        auto tooltip = args.optional_text("tooltip");
        if (!tooltip) return fail(tooltip.error());
        auto menu = menu_arg(call);
        if (!menu) return fail(menu.error());
        // Without an "id", the name is "tray-new-" plus the counter, for example "tray-new-1". The
        // argument of value_or is evaluated before the call, so the counter also advances when an
        // id is given. The name is the answer on success.
        const std::string name = id->value_or("tray-new-" + std::to_string(g_next_tray.fetch_add(1)));
        auto created = (*tray)->create_tray(name, tooltip->value_or(""), *menu);
        if (!created) return fail(created.error());
        return Json(name);
    });
    t.add("plugin:tray|get_by_id", [](const ServiceCall& call) -> CommandResult {
        auto tray = tray_service(call);
        if (!tray) return fail(tray.error());
        auto id = Args(call.command, call.payload).text("id");
        if (!id) return fail(id.error());
        // Answers the id itself when an icon of that name exists, and null otherwise. A missing or
        // non-text id is an error rather than null.
        return (*tray)->tray_by_id(*id) ? Json(*id) : Json(nullptr);
    });
    t.add("plugin:tray|remove_by_id", [](const ServiceCall& call) -> CommandResult {
        auto tray = tray_service(call);
        if (!tray) return fail(tray.error());
        auto id = Args(call.command, call.payload).text("id");
        if (!id) return fail(id.error());
        return null_or_error((*tray)->remove_tray(*id));
    });
    t.add("plugin:tray|set_icon", on_icon([](platform::TrayIcon& icon, const ServiceCall& call) -> CommandResult {
        auto path = Args(call.command, call.payload).optional_text("icon");
        if (!path) return fail(path.error());
        return null_or_error(icon.set_icon(*path));
    }));
    // The icon is still looked up and "asTemplate" still checked, so an unknown id or a
    // non-boolean flag fails before null is answered.
    t.add("plugin:tray|set_icon_as_template", on_icon([](platform::TrayIcon&, const ServiceCall& call) -> CommandResult {
        // Template images exist on macOS only; elsewhere the flag changes nothing.
        auto flag = Args(call.command, call.payload).truth("asTemplate");
        if (!flag) return fail(flag.error());
        return Json(nullptr);
    }));
    t.add("plugin:tray|set_menu", on_icon([](platform::TrayIcon& icon, const ServiceCall& call) -> CommandResult {
        auto menu = menu_arg(call);
        if (!menu) return fail(menu.error());
        return null_or_error(icon.set_menu(*menu));
    }));
    t.add("plugin:tray|set_show_menu_on_left_click",
          on_icon([](platform::TrayIcon& icon, const ServiceCall& call) -> CommandResult {
              auto on_left = Args(call.command, call.payload).truth("onLeft");
              if (!on_left) return fail(on_left.error());
              return null_or_error(icon.set_show_menu_on_left_click(*on_left));
          }));
    // Not wrapped in on_icon because no icon is needed. Only the optional "path" is checked, and
    // its value is then unused.
    t.add("plugin:tray|set_temp_dir_path", [](const ServiceCall& call) -> CommandResult {
        // Our icons are handed to the tray as pixels, never as temporary files.
        auto path = Args(call.command, call.payload).optional_text("path");
        if (!path) return fail(path.error());
        return Json(nullptr);
    });
    t.add("plugin:tray|set_title", on_icon([](platform::TrayIcon& icon, const ServiceCall& call) -> CommandResult {
        auto title = Args(call.command, call.payload).optional_text("title");
        if (!title) return fail(title.error());
        return null_or_error(icon.set_title(*title));
    }));
    t.add("plugin:tray|set_tooltip", on_icon([](platform::TrayIcon& icon, const ServiceCall& call) -> CommandResult {
        auto tooltip = Args(call.command, call.payload).optional_text("tooltip");
        if (!tooltip) return fail(tooltip.error());
        // An absent tooltip is passed on as empty text.
        return null_or_error(icon.set_tooltip(tooltip->value_or("")));
    }));
    t.add("plugin:tray|set_visible", on_icon([](platform::TrayIcon& icon, const ServiceCall& call) -> CommandResult {
        auto visible = Args(call.command, call.payload).truth("visible");
        if (!visible) return fail(visible.error());
        return null_or_error(icon.set_visible(*visible));
    }));
}

// Of the global-shortcut group, only "register" is added to the table.
void add_shortcut_commands(ServiceTable& t) {
    // The page cannot listen to events (its grant has no event group), so a
    // shortcut it registers only claims the combination.
    t.add("plugin:global-shortcut|register", [](const ServiceCall& call) -> CommandResult {
        // The application is checked first because shortcut_service needs its handle.
        if (!call.app) return fail("the global-shortcut service is not available");
        auto texts = Args(call.command, call.payload).texts("shortcuts");
        if (!texts) return fail(texts.error());
        auto service = shortcut_service(*call.app);
        // Texts are parsed and registered in order, and the first failure stops the loop, leaving
        // earlier ones registered. For ["Ctrl+K", "Ctrl"], Ctrl+K is registered, then "Ctrl" names
        // no key and the call fails with "无法解析快捷键: Ctrl".
        for (const auto& text : *texts) {
            auto parsed = parse_shortcut(text);
            if (!parsed) return fail(parsed.error());
            if (auto r = service->register_shortcut(*parsed); !r) return fail(r.error());
        }
        return Json(nullptr);
    });
}

}  // namespace

// With std::call_once, concurrent first callers wait while one of them fills the table, so no
// caller returns before both groups are added.
void register_desktop_service_commands() {
    static std::once_flag once;
    std::call_once(once, [] {
        add_tray_commands(service_table());
        add_shortcut_commands(service_table());
    });
}

}  // namespace quillfen
