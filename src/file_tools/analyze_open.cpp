#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/os_error.hpp"
#include "file_tools/file_tools.hpp"
#include "file_tools/paths.hpp"
#include "file_tools/texts.hpp"

namespace quillfen {

Json file_hashes_to_json(const FileHashes& h) {
    Json j = Json::object();
    j["md5"] = h.md5;
    j["sha1"] = h.sha1;
    j["sha256"] = h.sha256;
    return j;
}

Result<Json> analyze_file(const std::string& file_path) {
    struct stat st {};
    if (paths::has_nul(file_path) || ::stat(file_path.c_str(), &st) != 0) return fail(texts::file_not_found(file_path));
    // statx tells whether the file system records a birth time at all; a
    // file without one is sent 0, which the view shows as unknown.
    struct statx sx {};
    if (::statx(AT_FDCWD, file_path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return fail("无法获取文件元数据: " + last_os_error_text());
    auto milliseconds = [](const struct statx_timestamp& t) -> std::uint64_t {
        if (t.tv_sec < 0) return 0;  // before 1970: nothing the record can carry
        return static_cast<std::uint64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    };
    // The other members have room in the record but are not filled: the
    // attributes, the details and the digests are sent empty.
    Json info = Json::object();
    info["size"] = static_cast<std::uint64_t>(sx.stx_size);
    info["mime_type"] = nullptr;
    info["created_time"] = (sx.stx_mask & STATX_BTIME) ? milliseconds(sx.stx_btime) : 0;
    info["modified_time"] = (sx.stx_mask & STATX_MTIME) ? milliseconds(sx.stx_mtime) : 0;
    info["accessed_time"] = (sx.stx_mask & STATX_ATIME) ? milliseconds(sx.stx_atime) : 0;
    info["is_readonly"] = (sx.stx_mode & 0222) == 0;
    info["is_hidden"] = nullptr;
    info["is_system"] = nullptr;
    info["specific_info"] = nullptr;
    info["hashes"] = nullptr;
    return info;
}

Result<void> open_file(platform::AppHandle& app, const std::string& path) {
    struct stat st {};
    if (paths::has_nul(path) || ::stat(path.c_str(), &st) != 0) return fail(texts::file_not_found(path));
    // The opener takes only absolute paths (it makes a file URI of them);
    // a relative one means the same file below the working folder.
    std::error_code ec;
    std::string absolute = path.starts_with('/') ? path : std::filesystem::absolute(path, ec).string();
    if (ec) return fail("打开文件失败: " + os_error_text(ec));
    if (auto r = app.open_path(absolute); !r) return fail("打开文件失败: " + r.error());
    return {};
}

}  // namespace quillfen
