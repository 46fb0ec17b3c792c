/*
 * Turns harness "inject" JSON lines into calls on the headless app's platform services: shortcut
 * presses, tray icon events and menu choices, held shortcuts, tray host presence, forced window
 * operation failures, and a pause. inject checks the kind and the fields of each line, and returns
 * a failure text when a line is malformed or its target is missing. A "sleep" line only stores its
 * length in a shared atomic. After the input reader posts each line, it runs pace_input, which
 * waits until the main thread has handled that line and then sleeps for whatever was stored,
 * delaying the lines after it.
 */
#include "tools/harness_injections.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "shell/shortcut.hpp"

namespace quillfen::harness {
namespace {

// Set by a "sleep" line on the main thread; the input reader takes it once
// that line has been handled and waits before it passes on the next one.
std::atomic<long long> g_sleep_ms{0};

// Fails unless the key is present and holds a JSON string, so a number or null under the key fails
// the same way as a missing key.
Result<std::string> text_field(const Json& line, const char* key) {
    if (!line.contains(key) || !line[key].is_string()) return fail(std::string("\"") + key + "\" must be a string");
    return line[key].get<std::string>();
}

// Reads "combo" as text and parses it with parse_shortcut; the text of either failure is passed up
// unchanged.
Result<platform::Shortcut> combo_field(const Json& line) {
    auto text = text_field(line, "combo");
    if (!text) return fail(text.error());
    auto parsed = parse_shortcut(*text);
    if (!parsed) return fail(parsed.error());
    return *parsed;
}

Result<void> inject_shortcut(headless::HeadlessApp& app, const Json& line) {
    auto state = text_field(line, "state");
    if (!state) return fail(state.error());
    platform::ShortcutState s;
    if (*state == "pressed") s = platform::ShortcutState::Pressed;
    else if (*state == "released") s = platform::ShortcutState::Released;
    else return fail("\"state\" must be \"pressed\" or \"released\"");
    // With no "combo" the optional stays empty and the service gets nullopt to match as it sees
    // fit; a false return from inject becomes the "no registered shortcut matches" failure.
    std::optional<platform::Shortcut> which;
    if (line.contains("combo")) {
        auto combo = combo_field(line);
        if (!combo) return fail(combo.error());
        which = *combo;
    }
    if (!app.shortcut_service().inject(which, s)) return fail("no registered shortcut matches");
    return {};
}

Result<void> inject_tray(headless::HeadlessApp& app, const Json& line) {
    auto kind = text_field(line, "event");
    if (!kind) return fail(kind.error());
    platform::TrayIconEvent event;
    if (*kind == "click") event.kind = platform::TrayIconEvent::Kind::Click;
    else if (*kind == "double-click") event.kind = platform::TrayIconEvent::Kind::DoubleClick;
    else if (*kind == "enter") event.kind = platform::TrayIconEvent::Kind::Enter;
    else if (*kind == "move") event.kind = platform::TrayIconEvent::Kind::Move;
    else if (*kind == "leave") event.kind = platform::TrayIconEvent::Kind::Leave;
    else return fail("\"event\" must be click, double-click, enter, move or leave");
    // "button" and "state" are both optional; when absent, those fields keep the values
    // TrayIconEvent is constructed with.
    if (line.contains("button")) {
        auto button = text_field(line, "button");
        if (!button) return fail(button.error());
        if (*button == "left") event.button = platform::MouseButton::Left;
        else if (*button == "right") event.button = platform::MouseButton::Right;
        else if (*button == "middle") event.button = platform::MouseButton::Middle;
        else return fail("\"button\" must be left, right or middle");
    }
    if (line.contains("state")) {
        auto state = text_field(line, "state");
        if (!state) return fail(state.error());
        if (*state == "pressed") event.state = platform::MouseButtonState::Pressed;
        else if (*state == "released") event.state = platform::MouseButtonState::Released;
        else return fail("\"state\" must be \"pressed\" or \"released\"");
    }
    if (!app.tray_service().inject_icon_event(event)) return fail("there is no tray icon");
    return {};
}

}  // namespace

Result<void> inject(headless::HeadlessApp& app, const Json& line) {
    if (!line["inject"].is_string()) return fail("\"inject\" must be a string");
    const std::string& kind = line["inject"].get_ref<const std::string&>();
    if (kind == "dialog") return inject_dialog(app, line);
    if (kind == "shortcut") return inject_shortcut(app, line);
    if (kind == "tray") return inject_tray(app, line);
    if (kind == "menu") {
        auto id = text_field(line, "id");
        if (!id) return fail(id.error());
        // The menu id is not checked against anything here and inject_menu_choice gives no result
        // to test, so any string id succeeds.
        app.tray_service().inject_menu_choice(*id);
        return {};
    }
    if (kind == "hold-shortcut") {
        auto combo = combo_field(line);
        if (!combo) return fail(combo.error());
        app.shortcut_service().hold(*combo);
        return {};
    }
    if (kind == "tray-host") {
        if (!line.contains("present") || !line["present"].is_boolean()) return fail("\"present\" must be true or false");
        app.tray_service().set_host_present(line["present"].get<bool>());
        return {};
    }
    if (kind == "window-fails") {
        // {"inject": "window-fails", "op": OP, "error": TEXT or null}
        auto op = text_field(line, "op");
        if (!op) return fail(op.error());
        static const char* const ops[] = {"show", "hide", "minimize", "set_focus", "is_visible"};
        // std::find compares each const char* with the std::string through operator==, so the
        // match is by text, not by pointer.
        if (std::find(std::begin(ops), std::end(ops), *op) == std::end(ops)) {
            return fail("\"op\" must be show, hide, minimize, set_focus or is_visible");
        }
        if (!line.contains("error") || !(line["error"].is_string() || line["error"].is_null())) {
            return fail("\"error\" must be a text or null");
        }
        // A null "error" passes nullopt, a string passes its text.
        app.fail_window_operation(*op, line["error"].is_null() ? std::nullopt
                                                               : std::optional<std::string>(line["error"].get<std::string>()));
        return {};
    }
    if (kind == "sleep") {
        // The integer check comes before get<long long> so fractional values are rejected rather
        // than truncated; 0 is accepted and gives no pause, since pace_input sleeps only above
        // zero.
        if (!line.contains("ms") || !line["ms"].is_number_integer() || line["ms"].get<long long>() < 0) {
            return fail("\"ms\" must be a whole number of milliseconds");
        }
        g_sleep_ms.store(line["ms"].get<long long>());
        return {};
    }
    return fail("unknown injection kind " + to_compact_text(line["inject"]));
}

void pace_input(headless::HeadlessApp& app) {
    // Lines are handled in order on the main thread: once this marker has
    // run, the line before it has been handled, a "sleep" included.
    std::promise<void> handled;
    auto done = handled.get_future();
    // handled is a local captured by reference; done.wait() keeps it alive until the posted marker
    // has called set_value.
    app.post([&handled] { handled.set_value(); });
    done.wait();
    // exchange(0) reads and clears in one step, so "ms": 250 delays only the next line by 250 ms
    // and not the ones after it.
    const long long ms = g_sleep_ms.exchange(0);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace quillfen::harness
