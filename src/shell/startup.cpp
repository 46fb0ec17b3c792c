#include "shell/startup.hpp"

#include <sys/stat.h>

#include "core/app_state.hpp"
#include "core/diag.hpp"
#include "core/sys_io.hpp"

namespace quillfen {

std::optional<AppSettings> read_settings_at_start() {
    auto path = get_settings_path();
    if (!path) {
        diag_err("获取设置路径失败: " + path.error());
        return std::nullopt;
    }
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) return std::nullopt;
    auto text = sys::read_text_file(*path);
    if (!text) {
        diag_err("读取设置文件失败: " + text.error());
        return std::nullopt;
    }
    auto settings = parse_app_settings_text(*text);
    if (!settings) {
        diag_err("解析设置文件失败: " + settings.error());
        return std::nullopt;
    }
    return *settings;
}

Result<void> setup_app(const std::shared_ptr<platform::AppHandle>& app, std::optional<AppSettings> start_settings) {
    (void)start_settings;
    APP_HANDLE.set(app);
    return {};
}

}  // namespace quillfen
