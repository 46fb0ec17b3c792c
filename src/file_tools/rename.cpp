#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/diag.hpp"
#include "core/sys_io.hpp"
#include "core/os_error.hpp"
#include "file_tools/file_tools.hpp"
#include "file_tools/paths.hpp"
#include "file_tools/texts.hpp"

namespace quillfen {
namespace {

// Whether two paths name one directory entry: the same file in the same
// folder under the same name.
bool same_entry(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {}, fa {}, fb {};
    if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
    if (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino) return false;
    auto name_a = paths::final_name(a), name_b = paths::final_name(b);
    auto folder_a = paths::parent_part(a), folder_b = paths::parent_part(b);
    if (!name_a || !name_b || !folder_a || !folder_b || *name_a != *name_b) return false;
    const std::string da = folder_a->empty() ? "." : *folder_a, db = folder_b->empty() ? "." : *folder_b;
    return ::stat(da.c_str(), &fa) == 0 && ::stat(db.c_str(), &fb) == 0 && fa.st_dev == fb.st_dev &&
           fa.st_ino == fb.st_ino;
}

// A single name: no NUL (the system would see a shorter one), no separator,
// and not one of the names every folder already has for itself and its parent.
bool is_plain_name(const std::string& name) {
    return !name.empty() && !paths::has_nul(name) && name.find('/') == std::string::npos && name != "." &&
           name != "..";
}

}  // namespace

Result<void> rename_files(const std::vector<RenameItem>& files) {
    for (const auto& item : files) {
        struct stat original {};
        if (paths::has_nul(item.original_path) || ::stat(item.original_path.c_str(), &original) != 0)
            return fail(texts::file_not_found(item.original_path));
        auto folder = paths::parent_part(item.original_path);
        if (!folder) return fail("无法获取父目录");
        const std::string new_path = paths::join(*folder, item.new_name);
        const std::string shown = sys::lossy_utf8(new_path);
        diag_out("重命名: " + item.original_path + " -> " + shown);

        // A new name is a name in the file's own folder: one with a folder
        // part would move the file elsewhere, which the page never means.
        if (!is_plain_name(item.new_name)) return fail("重命名失败: " + os_error_text(EINVAL));

        // Renaming onto the file's own name is allowed; any other existing
        // target is kept, never replaced. A hard link of the file is another
        // name: the system would answer success and rename nothing.
        const bool same_file = same_entry(item.original_path, new_path);
        struct stat target {};
        int rc = same_file ? sys::rename(item.original_path.c_str(), new_path.c_str())
                           : sys::renameat2(AT_FDCWD, item.original_path.c_str(), AT_FDCWD, new_path.c_str(),
                                         RENAME_NOREPLACE);
        if (rc != 0 && !same_file && errno == EINVAL) {
            // A file system without the no-replace rename: check, then rename.
            if (::lstat(new_path.c_str(), &target) == 0) return fail("目标文件已存在: " + shown);
            rc = sys::rename(item.original_path.c_str(), new_path.c_str());
        }
        if (rc != 0) {
            if (errno == EEXIST) return fail("目标文件已存在: " + shown);
            return fail("重命名失败: " + last_os_error_text());
        }
    }
    return {};
}

}  // namespace quillfen
