#include "shell/settings_commands.hpp"

#include "core/sys_io.hpp"

namespace quillfen {

CommandResult get_app_settings(AppState& state) {
    auto held = state.copy_settings();
    return app_settings_to_json(held ? *held : default_app_settings());
}

Result<void> save_app_settings(AppSettings settings, AppState& state) {
    // Readers see the new record from here on, whatever the file write does.
    state.replace_settings(settings);
    auto path = get_settings_path();
    if (!path) return fail(path.error());
    auto text = app_settings_to_pretty_json(settings);
    if (!text) return fail("写入设置失败: " + text.error());
    auto written = sys::write_file_atomic(*path, *text);
    if (!written) {
        return fail((written.error().creating ? "创建设置文件失败: " : "写入设置失败: ") + written.error().text);
    }
    return {};
}

}  // namespace quillfen
