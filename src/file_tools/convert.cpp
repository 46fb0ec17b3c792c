#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "file_tools/file_tools.hpp"
#include "core/sys_io.hpp"
#include "file_tools/paths.hpp"
#include "file_tools/texts.hpp"
#include "platform/process.hpp"

namespace quillfen {
namespace {

constexpr std::array<std::string_view, 17> media_extensions = {
    "mp4", "avi", "mkv", "mov", "mp3", "wav", "ogg", "aac", "jpg",
    "png", "gif", "bmp", "webm", "flac", "jpeg", "webp", "tiff"};
constexpr std::array<std::string_view, 8> document_extensions = {"md", "doc", "pdf", "txt", "rtf", "odt", "docx", "html"};

bool is_media_extension(std::string_view e) {
    return std::find(media_extensions.begin(), media_extensions.end(), e) != media_extensions.end();
}
bool is_document_extension(std::string_view e) {
    return std::find(document_extensions.begin(), document_extensions.end(), e) != document_extensions.end();
}

const std::string ffmpeg_hint =
    "未安装 ffmpeg。请先安装 ffmpeg 以支持媒体文件转换。\n下载地址: https://ffmpeg.org/download.html";
const std::string pandoc_hint =
    "未安装 pandoc。请先安装 pandoc 以支持文档格式转换。\n下载地址: https://pandoc.org/installing.html";

std::string invalid_target_format(const std::string& format) { return "无效的目标格式: " + sys::lossy_utf8(format); }

// A path that begins with "-" would be read as an option by the converter.
std::string as_operand(const std::string& path) { return !path.empty() && path.front() == '-' ? "./" + path : path; }

}  // namespace

Result<void> convert_files(const std::vector<std::string>& files, const std::string& target_format) {
    // The format becomes the output's extension: a NUL would cut the name
    // short and a separator would put the output in another folder.
    if (target_format.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos)
        return fail(invalid_target_format(target_format));
    for (const auto& input : files) {
        struct stat st {};
        if (paths::has_nul(input) || ::stat(input.c_str(), &st) != 0) return fail(texts::file_not_found(input));
        auto name = paths::final_name(input);
        if (!name) return fail("无法获取文件名");
        std::string stem = paths::stem_of_name(*name);
        if (sys::lossy_utf8(stem) != stem) return fail("无法获取文件名");
        auto folder = paths::parent_part(input);
        if (!folder) return fail("无法获取父目录");
        const std::string output = sys::lossy_utf8(paths::join(*folder, stem + "." + target_format));

        // The converter must never write over the file it reads.
        struct stat out_st {};
        bool same = output == input || (::stat(output.c_str(), &out_st) == 0 && out_st.st_dev == st.st_dev &&
                                         out_st.st_ino == st.st_ino);
        if (same) return fail("输出文件与输入文件相同: " + input);

        std::string ext = paths::extension_of_name(*name).value_or("");
        if (sys::lossy_utf8(ext) != ext) ext.clear();
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });

        // A named pipe or a device never ends: the converter would wait on it
        // for good, and outlive the program.
        const bool never_ends = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
        if (is_media_extension(ext)) {
            if (!platform::is_command_available("ffmpeg")) return fail(ffmpeg_hint);
            if (never_ends) return fail("执行转换命令失败: " + texts::not_regular_file(input));
            auto run = platform::run_program("ffmpeg", {"-i", as_operand(input), "-y", as_operand(output)});
            if (!run) return fail("执行转换命令失败: " + run.error());
            if (*run != 0) return fail("转换命令执行失败");
        } else if (is_document_extension(ext)) {
            if (!platform::is_command_available("pandoc")) return fail(pandoc_hint);
            if (never_ends) return fail("执行文档转换命令失败: " + texts::not_regular_file(input));
            auto run = platform::run_program("pandoc", {as_operand(input), "-o", as_operand(output)});
            if (!run) return fail("执行文档转换命令失败: " + run.error());
            if (*run != 0) return fail("文档转换命令执行失败");
        } else {
            return fail("不支持的文件类型: " + ext);
        }
    }
    return {};
}

}  // namespace quillfen
