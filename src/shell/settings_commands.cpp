#include "shell/settings_commands.hpp"
#include "shell/settings_path.hpp"
#include "shell/shortcut.hpp"

namespace quillfen {

CommandResult get_app_settings(AppState& state) {
    auto held = state.snapshot();
    Json record = app_settings_to_json(held ? *held : default_app_settings());
    // Beside the record, and only while no shortcut works: why. The page
    // sends back only the record's own keys, so this never reaches the file.
    if (auto failure = shortcut_failure()) record["shortcut_error"] = *failure;
    // While the start-up registration waits on the desktop (a portal asking
    // its user), so the page asks again for its outcome.
    if (start_registration_pending()) record["shortcut_pending"] = true;
    return record;
}

Result<void> save_app_settings(AppSettings settings, AppState& state, std::uint64_t call_number) {
    auto saved = state.replace_in_order(call_number, [&](std::optional<AppSettings>& held) -> Result<void> {
        // Readers see the new record from here on, whatever the file write does.
        held = settings;
        auto path = get_settings_path();
        if (!path) return fail(path.error());
        auto written = write_settings_file(*path, settings);
        if (!written) {
            const bool creating = written.error().step == SettingsWriteError::Step::create;
            return fail((creating ? "创建设置文件失败: " : "写入设置失败: ") + written.error().text);
        }
        return {};
    });
    // None: a save the page sent after this one is stored already, in the
    // record and the file; this one's record would only undo it.
    return saved.value_or(Result<void>{});
}

}  // namespace quillfen
