#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/diag.hpp"
#include "core/sys_io.hpp"
#include "core/os_error.hpp"
#include "file_tools/file_tools.hpp"
#include "file_tools/paths.hpp"

namespace quillfen {

Result<void> rename_files(const std::vector<RenameItem>& files) {
    for (const auto& item : files) {
        struct stat original {};
        if (::stat(item.original_path.c_str(), &original) != 0) return fail("文件不存在: " + item.original_path);
        auto folder = paths::parent_part(item.original_path);
        if (!folder) return fail("无法获取父目录");
        const std::string new_path = paths::join(*folder, item.new_name);
        const std::string shown = sys::lossy_utf8(new_path);
        diag_out("重命名: " + item.original_path + " -> " + shown);

        // Renaming onto the file itself (the same name, or another link to
        // it) is allowed; any other existing target is kept, never replaced.
        struct stat self {}, target {};
        bool same_file = ::lstat(item.original_path.c_str(), &self) == 0 &&
                         ::lstat(new_path.c_str(), &target) == 0 && self.st_dev == target.st_dev &&
                         self.st_ino == target.st_ino;
        int rc = same_file ? ::rename(item.original_path.c_str(), new_path.c_str())
                           : ::renameat2(AT_FDCWD, item.original_path.c_str(), AT_FDCWD, new_path.c_str(),
                                         RENAME_NOREPLACE);
        if (rc != 0 && !same_file && errno == EINVAL) {
            // A file system without the no-replace rename: check, then rename.
            if (::lstat(new_path.c_str(), &target) == 0) return fail("目标文件已存在: " + shown);
            rc = ::rename(item.original_path.c_str(), new_path.c_str());
        }
        if (rc != 0) {
            if (errno == EEXIST) return fail("目标文件已存在: " + shown);
            return fail("重命名失败: " + last_os_error_text());
        }
    }
    return {};
}

}  // namespace quillfen
