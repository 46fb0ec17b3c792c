/*
 * Holds the process-wide app handle and reads the proxy setting from the managed app state,
 * falling back to the default settings.
 */
#include "shell/app_handle.hpp"

#include "core/app_state.hpp"

namespace quillfen {

AppHandleCell APP_HANDLE;

Result<std::optional<std::string>> held_proxy_setting() {
    auto app = APP_HANDLE.get();
    if (!app) return fail("APP_HANDLE未初始化");
    std::optional<AppSettings> held;
    if (auto state = app->lookup_managed_state<AppState>()) held = state->snapshot();
    return (held ? *held : default_app_settings()).proxy;
}

}  // namespace quillfen
