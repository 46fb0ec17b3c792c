#include <stdlib.h>
#include <cerrno>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "core/diag.hpp"
#include "core/sys_io.hpp"
#include "core/os_error.hpp"
#include "file_tools/file_copy.hpp"
#include "file_tools/file_tools.hpp"
#include "file_tools/paths.hpp"
#include "file_tools/texts.hpp"
#include "platform/archive.hpp"
#include "platform/known_folders.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// The archiver's own reason goes to standard error, never into the answer.
void diag_err_archive(const std::string& why) { diag_err("zip: " + why); }

// A private staging folder per call (mode 0700, a unique name), so that
// overlapping compressions never clear or fill each other's copies. It is
// removed on every way out of the call.
class StagingFolder {
public:
    static Result<StagingFolder> create() {
        // The temporary folder may not exist yet (TMPDIR naming a new one):
        // it is made with its missing parents, like the staging folder.
        std::error_code ec;
        fs::create_directories(platform::temp_folder(), ec);
        if (ec) return fail("无法创建临时目录: " + os_error_text(ec));
        std::string templ = paths::join(platform::temp_folder(), "quillfen_compress_tempXXXXXX");
        if (!::mkdtemp(templ.data())) return fail("无法创建临时目录: " + last_os_error_text());
        return StagingFolder(templ);
    }
    StagingFolder(StagingFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    ~StagingFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    Result<void> remove() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (ec) return fail("无法清理临时目录: " + os_error_text(ec));
        path_.clear();
        return {};
    }

private:
    explicit StagingFolder(std::string p) : path_(std::move(p)) {}
    std::string path_;
};

// Entries whose own type is folder are descended into; everything else,
// links included, goes to the file copy. The first error ends the copy.
Result<void> copy_dir_recursive(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return fail(os_error_text(ec));
    fs::directory_iterator it(from, ec), end;
    if (ec) return fail(os_error_text(ec));
    for (; it != end; it.increment(ec)) {
        if (ec) return fail(os_error_text(ec));
        const std::string name = it->path().filename().string();
        const std::string target = paths::join(to, name);
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) return fail(last_os_error_text());
        if (S_ISDIR(st.st_mode)) {
            if (auto r = copy_dir_recursive(it->path().string(), target); !r) return r;
        } else if (auto r = file_copy::copy_file(it->path().string(), target); !r) {
            return r;
        }
    }
    if (ec) return fail(os_error_text(ec));
    return {};
}

}  // namespace

Result<void> compress_files(const std::vector<std::string>& files, const std::string& output_path,
                            const std::string& format) {
    // Every input is looked at before anything is copied: an archive that
    // silently lost one of two same-named inputs is worse than a refusal.
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& input : files) {
        struct stat st {};
        if (paths::has_nul(input) || ::stat(input.c_str(), &st) != 0) return fail(texts::file_not_found(input));
        auto name = paths::final_name(input);
        if (!name) return fail("无法获取文件名");
        if (!seen.insert(*name).second) return fail("存在同名的输入: " + sys::lossy_utf8(*name));
        names.push_back(*name);
    }
    if (format == "tar") return fail("Windows 不支持直接创建 tar 文件");
    if (format != "zip") return fail("不支持的压缩格式: " + format);

    auto staging = StagingFolder::create();
    if (!staging) return fail(staging.error());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string target = paths::join(staging->path(), names[i]);
        struct stat st {};
        if (::stat(files[i].c_str(), &st) != 0) return fail(texts::file_not_found(files[i]));
        if (S_ISDIR(st.st_mode)) {
            if (auto r = copy_dir_recursive(files[i], target); !r) return fail("复制目录失败: " + r.error());
        } else if (auto r = file_copy::copy_file(files[i], target); !r) {
            return fail("复制文件失败: " + r.error());
        }
    }
    // The archive's name would end at the NUL: a file the user did not name.
    if (paths::has_nul(output_path)) return fail("执行压缩命令失败: " + os_error_text(EINVAL));
    if (auto r = platform::zip_folder_contents(staging->path(), output_path); !r) {
        if (r.error().start_error) return fail("执行压缩命令失败: " + r.error().text);
        diag_err_archive(r.error().text);
        return fail("压缩命令执行失败");
    }
    return staging->remove();
}

Result<void> extract_archive(const std::string& archive_path, const std::string& output_path) {
    struct stat st {};
    if (paths::has_nul(archive_path) || ::stat(archive_path.c_str(), &st) != 0)
        return fail("压缩文件不存在: " + archive_path);
    if (paths::has_nul(output_path)) return fail("无法创建输出目录: " + os_error_text(EINVAL));
    if (::stat(output_path.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(output_path, ec);
        if (ec) return fail("无法创建输出目录: " + os_error_text(ec));
    }
    auto name = paths::final_name(archive_path);
    auto ext = name ? paths::extension_of_name(*name) : std::nullopt;
    if (!ext || sys::lossy_utf8(*ext) != *ext) return fail("无法确定压缩文件类型");
    if (*ext == "tar") return fail("Windows 不支持直接解压 tar 文件");
    if (*ext != "zip") return fail("不支持的压缩格式: " + *ext);
    if (auto opened = file_copy::open_regular(archive_path); !opened && opened.error().reading)
        return fail("执行解压命令失败: " + opened.error().text);
    if (auto r = platform::extract_zip(archive_path, output_path); !r) {
        if (r.error().start_error) return fail("执行解压命令失败: " + r.error().text);
        diag_err_archive(r.error().text);
        return fail("解压命令执行失败");
    }
    return {};
}

}  // namespace quillfen
