// The scripts our framework puts into the page at document start: the bridge
// entry, the drag region, the shell's link handler and the dialog service's
// alert/confirm replacements, the installation's values the page may read,
// and the desktop's colour scheme.
// (The dialog replacements answer refused calls, yet they keep the page's
// alert and confirm from bringing up WebKit's own modal dialogs.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quillfen::gtk {

// The script message handler the bridge entry posts to.
inline constexpr const char* k_page_handler = "quillfen";

// The bridge entry, `window.__bridge.invoke(cmd, args)`: each call is posted
// to our handler as one text, the page's key (see gtk_page_bridge.hpp) and
// then the call's JSON ({id, cmd, args}). Its answer comes either through
// the message's reply (one ready at once: the value's JSON text, or an
// Error with the error's text) or later through `window.__bridge.answer`,
// which the program calls in the main frame with the key, the call's id,
// whether it failed and its text; a reply of undefined says the answer comes
// that way. A call rejects with the error's text, and so does one WebKit
// cannot deliver. The ids carry a mark of this document, so an answer meant
// for a page that is gone (it was loaded again) finds no call here and is
// dropped. The key, which only this script holds, in a closure no other
// frame can reach, is written as a JSON literal, as the installation's values
// below.
inline std::string bridge_script(std::string_view key) {
    return R"JS((() => {
  if (window.__bridge) return;
  const handler = window.webkit.messageHandlers[)JS" +
           Json(k_page_handler).dump() + R"JS(];
  const key = )JS" +
           Json(std::string(key)).dump() + R"JS(;
  const page = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join('');
  const waiting = new Map();
  let count = 0;
  const invoke = (cmd, args) => {
    const id = page + '.' + ++count;
    const text = key + JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      const replied = (sent) => {
        if (typeof sent === 'string' && waiting.delete(id)) resolve(JSON.parse(sent));
      };
      const refused = (e) => {
        if (waiting.delete(id)) reject(e instanceof Error ? e.message : e);
      };
      try {
        Promise.resolve(handler.postMessage(text)).then(replied, refused);
      } catch (e) {
        refused(e);
      }
    });
  };
  const answer = (sent, id, failed, text) => {
    const call = sent === key ? waiting.get(id) : undefined;
    if (!call) return;
    waiting.delete(id);
    if (failed) call.reject(text);
    else call.resolve(JSON.parse(text));
  };
  // `invoke` stays replaceable: the page's own scripts can reach the message
  // handler anyway, so freezing it would protect nothing, and the browser
  // tests wrap it to answer the native dialogs. `answer` stays as it is.
  const bridge = { invoke };
  Object.defineProperty(bridge, 'answer', { value: answer });
  Object.defineProperty(window, '__bridge', { value: bridge, enumerable: false });
})();)JS";
}

// The body of the function the program calls in the main frame with each
// answer of our page's calls (its arguments `id`, `failed` and `text`).
inline std::string page_answer_body(std::string_view key) {
    return "window.__bridge.answer(" + Json(std::string(key)).dump() + ", id, failed, text);";
}

// WebKit counts a press as the second of a double press when it lands on the
// same point of the window soon after the first. After a drag the pointer
// rests on the very point of the window it pressed, so a quick click there
// would count as a double press and maximise the window. A title bar counts
// presses on the screen: a press after the window moved starts a new count.
inline constexpr const char* k_drag_script = R"JS((() => {
  const invoke = (cmd) => window.__bridge.invoke(cmd, {});
  let last = { count: 0, left: NaN, top: NaN };
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const left = e.screenX - e.clientX, top = e.screenY - e.clientY;
    const count = e.detail > 1 && left === last.left && top === last.top ? last.count + 1 : 1;
    last = { count, left, top };
    invoke(count === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging');
  });
})();)JS";

inline constexpr const char* k_shell_script = R"JS((() => {
  const open = /^(https?:\/\/|mailto:|tel:)/;
  window.addEventListener('click', (e) => {
    const a = e.target instanceof Element ? e.target.closest('a') : null;
    if (!a || a.target !== '_blank' || !open.test(a.href)) return;
    e.preventDefault();
    window.__bridge.invoke('plugin:shell|open', { path: a.href });
  });
})();)JS";

inline constexpr const char* k_dialog_script = R"JS((() => {
  window.alert = (message) => { window.__bridge.invoke('plugin:dialog|message', { message: String(message) }); };
  window.confirm = (message) => window.__bridge.invoke('plugin:dialog|confirm', { message: String(message) });
})();)JS";

// Read-only values of the installation, set beside the bridge. The value is
// written as a JSON literal, so nothing in the installation file can end the
// string and run as script.
inline std::string installation_script(const std::string& repository_page) {
    const Json repository = repository_page.empty() ? Json(nullptr) : Json(repository_page);
    return "(() => {\n"
           "  if (window.__installation) return;\n"
           "  Object.defineProperty(window, '__installation', {\n"
           "    value: Object.freeze({ repository: " +
           repository.dump(-1, ' ', true, Json::error_handler_t::replace) +
           " }), enumerable: false });\n"
           "})();";
}

// Whether the desktop asks for dark, decided as GTK decides which theme it
// draws our own widgets (the file chooser) in: a theme named in the
// environment's GTK_THEME ("Name" or "Name:variant") stands over the settings;
// without one, the settings' dark preference or a theme that is the dark one
// by its name ("Adwaita-dark", "Arc-Dark").
inline bool desktop_prefers_dark(const char* gtk_theme, const char* theme_name, bool prefer_dark) {
    const auto ends_dark = [](std::string_view name, char separator) {
        constexpr std::string_view dark = "dark";
        if (name.size() <= dark.size() || name[name.size() - dark.size() - 1] != separator) return false;
        for (std::size_t i = 0; i < dark.size(); ++i) {
            const char c = name[name.size() - dark.size() + i];
            if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != dark[i]) return false;
        }
        return true;
    };
    if (gtk_theme && *gtk_theme) {
        const std::string_view theme(gtk_theme);
        const std::size_t colon = theme.rfind(':');
        if (colon != std::string_view::npos) return ends_dark(theme, ':');
        return ends_dark(theme, '-');
    }
    return prefer_dark || (theme_name && ends_dark(theme_name, '-'));
}

// Tells the page the desktop's colour scheme: the page's dark values apply
// while its root says "dark". WebKit's own `prefers-color-scheme` cannot be
// relied on for it: with the render-device switch our normal start sets, the
// web process never learns GTK's dark preference. Run at document start
// (where WebKit has made the root element) and again on every change.
inline std::string colour_scheme_script(bool dark) {
    return std::string("(() => { const root = document.documentElement;"
                       " if (root) root.setAttribute('data-color-scheme', '") +
           (dark ? "dark" : "light") + "'); })();";
}

}  // namespace quillfen::gtk
