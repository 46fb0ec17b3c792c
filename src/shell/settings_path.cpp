/*
 * Builds the settings file's path under the roaming folder, creating its "quillfen" folder first
 * when stat cannot see it.
 */
#include "shell/settings_path.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "core/os_error.hpp"
#include "platform/known_folders.hpp"

namespace quillfen {

Result<std::string> get_settings_path() {
    auto roaming = platform::roaming_app_data_folder();
    if (!roaming) return fail("无法找到配置目录");
    std::string folder = *roaming + "/quillfen";
    struct stat st;
    // Any stat failure, not only a missing folder, leads to an attempt to create it.
    if (::stat(folder.c_str(), &st) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // A folder that appeared meanwhile counts as created.
        if (ec && ::stat(folder.c_str(), &st) != 0) return fail("创建配置目录失败: " + os_error_text(ec));
    }
    return folder + "/settings.json";
}

}  // namespace quillfen
