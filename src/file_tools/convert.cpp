#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "file_tools/file_tools.hpp"
#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "file_tools/paths.hpp"
#include "file_tools/texts.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace quillfen {
namespace {

constexpr std::array<std::string_view, 17> media_extensions = {
    "mp4", "avi", "mkv", "mov", "mp3", "wav", "ogg", "aac", "jpg",
    "png", "gif", "bmp", "webm", "flac", "jpeg", "webp", "tiff"};
constexpr std::array<std::string_view, 8> document_extensions = {"md", "doc", "pdf", "txt", "rtf", "odt", "docx", "html"};
// The document formats pandoc writes: all it reads here but the old Word
// format. ffmpeg writes every media format it reads.
constexpr std::array<std::string_view, 7> document_targets = {"md", "pdf", "txt", "rtf", "odt", "docx", "html"};

template <std::size_t N>
bool listed_in(const std::array<std::string_view, N>& set, std::string_view e) {
    return std::find(set.begin(), set.end(), e) != set.end();
}

std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return s;
}

const std::string ffmpeg_hint =
    "未安装 ffmpeg。请先安装 ffmpeg 以支持媒体文件转换。\n下载地址: https://ffmpeg.org/download.html";
const std::string pandoc_hint =
    "未安装 pandoc。请先安装 pandoc 以支持文档格式转换。\n下载地址: https://pandoc.org/installing.html";
const std::string confinement_hint =
    "未安装 bubblewrap。请先安装 bubblewrap 以安全地转换文档。\n下载地址: https://github.com/containers/bubblewrap";
const std::string pdf_engine_hint =
    "未安装 weasyprint。请先安装 weasyprint 以支持转换为 PDF。\n下载地址: "
    "https://doc.courtbouillon.org/weasyprint/stable/first_steps.html";
const std::string media_confinement_hint =
    "未安装 bubblewrap。请先安装 bubblewrap 以安全地转换媒体文件。\n下载地址: https://github.com/containers/bubblewrap";

std::string invalid_target_format(const std::string& format) { return "无效的目标格式: " + sys::lossy_utf8(format); }

// A target the input's converter does not write ("文档" or "媒体文件").
std::string unsupported_target(std::string_view kind, const std::string& format) {
    return "不支持将" + std::string(kind) + "转换为 " + sys::lossy_utf8(format) + " 格式";
}

// Six letters or digits, as mkstemp's, for a name no other file is likely to have.
std::string unique_letters() {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        static std::atomic<unsigned> counter = 0;
        random[0] ^= static_cast<unsigned char>(++counter);
    }
    std::string out;
    for (unsigned char b : random) out += letters[b % letters.size()];
    return out;
}

// Where an output goes: its folder part ("" for the current folder), its
// name, and the extension that names its format.
struct ConversionOutput {
    std::string folder;
    std::string name;
    std::string extension;
    std::string path() const { return paths::join(folder, name); }
};

// What a converter writes, under a hidden name of its own beside the output
// that ends in the same extension (ffmpeg and pandoc choose the format by
// it). It takes the output's name only once the converter succeeded, so a
// failed or killed conversion leaves the file that had the name as it was.
class PendingConversion {
public:
    // The error is the I/O error text.
    static Result<PendingConversion> create(const ConversionOutput& to) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = "." + to.name + ".quillfen-" + unique_letters() + "." + to.extension;
            std::string path = paths::join(to.folder, name);
            // Made here, and only if new: the converter then writes a file
            // nobody else has, with the mode a file it made itself would have.
            sys::Fd fd(sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
            if (fd.get() >= 0) {
                if (fd.close() != 0) {
                    std::string text = last_os_error_text();
                    sys::unlink(path.c_str());
                    return fail(text);
                }
                return PendingConversion(std::move(name), std::move(path));
            }
            if (errno != EEXIST) return fail(last_os_error_text());
        }
        return fail(os_error_text(EEXIST));
    }
    PendingConversion(PendingConversion&& o) noexcept
        : name_(std::move(o.name_)), path_(std::exchange(o.path_, {})) {}
    PendingConversion& operator=(PendingConversion&&) = delete;
    ~PendingConversion() {
        if (!path_.empty()) sys::unlink(path_.c_str());
    }

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

    Result<void> commit(const ConversionOutput& to) {
        if (sys::rename(path_.c_str(), to.path().c_str()) != 0) return fail(last_os_error_text());
        path_.clear();
        return {};
    }

private:
    PendingConversion(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}
    std::string name_;
    std::string path_;
};

// pandoc's first run reads the document and runs this before it writes the
// document on (as JSON) for the second. A document may show the images in
// its own folder or below it (the working folder); every other image it names
// (another local file, a climb out, a link leading out, a remote address)
// becomes its text. Each image kept, and each the document holds itself (a
// docx's or odt's media), is copied beside this filter under a plain name of
// ours that the second run reads, its own reference kept in an attribute: so
// the second run reads nothing the filter has not looked at.
constexpr std::string_view keep_images_filter = R"lua(
local folder = pandoc.system.get_working_directory()
local below = folder:sub(-1) == '/' and folder or folder .. '/'
local work = PANDOC_SCRIPT_FILE:match('^(.*)/[^/]*$')

local function run(program, args)
  local ok, out = pcall(pandoc.pipe, program, args, '')
  if ok then return out end
end

-- The file an image reference names, read as an address relative to the
-- document is: none when it has a scheme or a host, its query and fragment
-- dropped, its %XX escapes decoded.
local function named_file(src)
  if src:find('^%a[%w+.-]*:') or src:find('^[/\\][/\\]') then return nil end
  local path = src:gsub('[?#].*', ''):gsub('%%(%x%x)', function(h) return string.char(tonumber(h, 16)) end)
  if path == '' or path:find('%z') then return nil end
  return path
end

local named = {}  -- each reference to a file: the file it names
local files = {}  -- each of those that is a regular file below the folder: its path, links followed to their end

local function collect(image)
  local src = image.src
  if named[src] == nil and not src:find('^data:') and not pandoc.mediabag.lookup(src) then
    named[src] = named_file(src) or false
  end
end

-- All references at once: one program resolves every link, one more tells
-- which of the files below the folder are regular ones (a pipe would never end).
local function resolve()
  local srcs, args = {}, {'-m', '-z', '--'}
  for src, path in pairs(named) do
    if path then
      srcs[#srcs + 1] = src
      args[#args + 1] = path
    end
  end
  if #srcs == 0 then return end
  local out = run('realpath', args) or ''
  local candidates, tests = {}, {'-c', 'for p; do if [ -f "$p" ]; then printf 1; else printf 0; fi; done', 'sh'}
  local i = 0
  for real in out:gmatch('([^%z]*)%z') do
    i = i + 1
    if srcs[i] and real:sub(1, #below) == below then
      candidates[#candidates + 1] = {srcs[i], real}
      tests[#tests + 1] = real
    end
  end
  local regular = #candidates > 0 and run('sh', tests) or ''
  for k, candidate in ipairs(candidates) do
    if regular:sub(k, k) == '1' then files[candidate[1]] = candidate[2] end
  end
end

local function read(path)
  local file = io.open(path, 'rb')
  if not file then return nil end
  local bytes = file:read('a')
  file:close()
  return bytes
end

local kept = 0

local function keep(image)
  -- The attribute is ours alone: a document's own would name a file.
  image.attributes['quillfen-src'] = nil
  if image.src:find('^data:') then return image end
  local _, bytes = pandoc.mediabag.lookup(image.src)
  if not bytes and files[image.src] then bytes = read(files[image.src]) end
  if not bytes then return image.caption end
  kept = kept + 1
  local name = 'image-' .. kept
  local file = assert(io.open(work .. '/' .. name, 'wb'))
  assert(file:write(bytes))
  assert(file:close())
  image.attributes['quillfen-src'] = image.src
  image.src = name
  return image
end

return {{Image = collect}, {Pandoc = resolve}, {Image = keep}}
)lua";

// pandoc's second run, in the work folder, gives each kept image its own
// reference back, with the bytes the first run copied: a writer that embeds
// images finds them there, one that links to them (HTML, Markdown) links to
// the image beside the document as the document did.
//
// A PDF's HTML is typeset from a file in the work folder: its images are
// read there, as the copies the first run made.
constexpr std::string_view restore_images_filter = R"lua(
local to_pdf = (PANDOC_STATE.output_file or ''):lower():find('%.pdf$') ~= nil

function Image(image)
  local src = image.attributes['quillfen-src']
  if not src or not image.src:find('^image%-%d+$') then return nil end
  if to_pdf then
    image.attributes['quillfen-src'] = nil
    return image
  end
  local file = assert(io.open(image.src, 'rb'))
  pandoc.mediabag.insert(src, nil, file:read('a'))
  file:close()
  image.attributes['quillfen-src'] = nil
  image.src = src
  return image
end
)lua";

bool is_below_folder(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

Result<void> write_private_file(const std::string& path, std::string_view content) {
    sys::Fd fd(sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(last_os_error_text());
    if (auto r = sys::write_all(fd.get(), content); !r) return r;
    if (fd.close() != 0) return fail(last_os_error_text());
    return {};
}

// A private folder in the temporary folder for one document's conversion:
// the filters, the document between pandoc's two runs and the images kept.
class ConversionFolder {
public:
    static Result<ConversionFolder> create() {
        std::error_code ec;
        const std::string temp = std::filesystem::canonical(platform::temp_folder(), ec).string();
        if (ec) return fail(os_error_text(ec));
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string path = paths::join(temp, "quillfen-convert-" + unique_letters());
            if (sys::mkdir(path.c_str(), 0700) == 0) {
                ConversionFolder work(std::move(path));
                for (const auto& [file, text] : {std::pair{work.keep_filter(), keep_images_filter},
                                                 std::pair{work.restore_filter(), restore_images_filter}}) {
                    if (auto r = write_private_file(file, text); !r) return fail(r.error());
                }
                return work;
            }
            if (errno != EEXIST) return fail(last_os_error_text());
        }
        return fail(os_error_text(EEXIST));
    }
    ConversionFolder(ConversionFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    ConversionFolder& operator=(ConversionFolder&&) = delete;
    ~ConversionFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }

    const std::string& path() const { return path_; }
    std::string keep_filter() const { return path_ + "/keep-images.lua"; }
    std::string restore_filter() const { return path_ + "/restore-images.lua"; }
    std::string document() const { return path_ + "/document.json"; }

private:
    explicit ConversionFolder(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// A document through pandoc, which runs twice, each run confined to what it
// needs and without a network: the first reads the document (in its folder)
// and keeps only the images the filter allows, the second writes the output
// from that alone. What pandoc might read beyond the filter's view (a
// reader's own fetches, a TeX engine making a PDF) meets the confinement.
//
// A PDF is typeset from HTML by the engine (WeasyPrint, which renders the
// system's CJK fonts) in the writing run's confinement, from the kept
// images' copies in the work folder. The document is taken as Chinese
// unless it names its own language, so Chinese text gets its glyph forms.
Result<void> convert_document(const std::string& input, const std::string& folder, const std::string& name,
                              const ConversionOutput& to, const std::optional<std::string>& pdf_engine) {
    auto start_failed = [](const std::string& text) { return fail("执行文档转换命令失败: " + text); };
    std::error_code ec;
    auto real = [&ec](const std::string& path) {
        return std::filesystem::canonical(path.empty() ? "." : path, ec).string();
    };
    const std::string doc_folder = real(folder);
    if (ec) return start_failed(os_error_text(ec));
    const std::string real_input = real(input);
    if (ec) return start_failed(os_error_text(ec));
    const std::string out_folder = real(to.folder);
    if (ec) return start_failed(os_error_text(ec));

    auto pending = PendingConversion::create(to);
    if (!pending) return start_failed(pending.error());
    auto work = ConversionFolder::create();
    if (!work) return start_failed(work.error());

    platform::Confinement reading{.readable = {doc_folder}, .writable = {work->path()}, .working_folder = doc_folder};
    // An input that is a link to a file elsewhere is read there.
    if (!is_below_folder(real_input, doc_folder)) reading.readable.push_back(real_input);
    platform::Confinement writing{.readable = {}, .writable = {work->path(), out_folder},
                                  .working_folder = work->path()};
    std::vector<std::string> write_args = {"--lua-filter", work->restore_filter(), "--from", "json",
                                           work->document(), "--output", paths::join(out_folder, pending->name())};
    if (pdf_engine) {
        const std::string defaults = work->path() + "/pdf-metadata.yaml";
        if (auto r = write_private_file(defaults, "lang: zh-CN\n"); !r) return start_failed(r.error());
        const std::string engine = real(*pdf_engine);
        if (ec) return start_failed(os_error_text(ec));
        writing.readable.push_back(engine);
        write_args.insert(write_args.end(), {"--pdf-engine", engine, "--metadata-file", defaults});
    }
    const std::pair<const platform::Confinement&, std::vector<std::string>> runs[] = {
        {reading, {"--lua-filter", work->keep_filter(), "--to", "json", "--output", work->document(),
                   paths::join(doc_folder, name)}},
        {writing, write_args},
    };
    for (const auto& [confinement, args] : runs) {
        auto run = platform::run_confined("pandoc", args, confinement);
        if (!run) return start_failed(run.error());
        if (*run != 0) return fail("文档转换命令执行失败");
    }
    if (auto r = pending->commit(to); !r) return start_failed(r.error());
    return {};
}

// The formats ffmpeg reads and writes through its image-file demuxer and
// muxer, which take a name for a numbered sequence ("%d", "%03d") or, read,
// for a wildcard ("%*"). GIF has its own, which takes a name as it is.
constexpr std::array<std::string_view, 6> image_file_formats = {"jpg", "jpeg", "png", "bmp", "tiff", "webp"};

// ffmpeg's arguments. Every path reaches it as it is: an image read through
// the image-file demuxer is read as that one file, and an image written is
// that one file, the first frame of a video (the muxer would otherwise take
// a "%" in the path as the place of a frame number, and each frame would go
// to a file of its own).
std::vector<std::string> ffmpeg_arguments(const std::string& input, const std::string& extension,
                                          const std::string& target, const std::string& output) {
    // -nostdin: ffmpeg would otherwise read keys from its standard input.
    std::vector<std::string> args = {"-nostdin"};
    // Only a path with a "%" reads as a pattern; others keep ffmpeg's choice
    // of demuxer by content (a PNG named .jpg still converts).
    if (listed_in(image_file_formats, extension) && input.find('%') != std::string::npos)
        args.insert(args.end(), {"-f", "image2", "-pattern_type", "none"});
    args.insert(args.end(), {"-i", input, "-y"});
    if (listed_in(image_file_formats, target))
        args.insert(args.end(), {"-f", "image2", "-update", "1", "-frames:v", "1"});
    args.push_back(output);
    return args;
}

bool is_empty_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size == 0;
}

// A media file through ffmpeg, confined: it reads the input's folder (a
// playlist may name its parts there, and nothing beyond it), writes only the
// pending output, and has no network.
Result<void> convert_media(const std::string& folder, const std::string& name, const std::string& extension,
                           const std::string& target, const ConversionOutput& to) {
    auto start_failed = [](const std::string& text) { return fail("执行转换命令失败: " + text); };
    std::error_code ec;
    const std::string media_folder = std::filesystem::canonical(folder.empty() ? "." : folder, ec).string();
    if (ec) return start_failed(os_error_text(ec));
    const std::string input = paths::join(media_folder, name);
    const std::string real_input = std::filesystem::canonical(input, ec).string();
    if (ec) return start_failed(os_error_text(ec));
    const std::string out_folder = std::filesystem::canonical(to.folder.empty() ? "." : to.folder, ec).string();
    if (ec) return start_failed(os_error_text(ec));

    auto pending = PendingConversion::create(to);
    if (!pending) return start_failed(pending.error());
    const std::string output = paths::join(out_folder, pending->name());
    platform::Confinement confinement{.readable = {media_folder}, .writable = {output}, .working_folder = media_folder};
    // An input that is a link to a file elsewhere is read there.
    if (!is_below_folder(real_input, media_folder)) confinement.readable.push_back(real_input);
    auto run = platform::run_confined("ffmpeg", ffmpeg_arguments(input, extension, target, output), confinement);
    if (!run) return start_failed(run.error());
    // Success that wrote nothing (no stream it could write) is no output.
    if (*run != 0 || is_empty_file(output)) return fail("转换命令执行失败");
    if (auto r = pending->commit(to); !r) return start_failed(r.error());
    return {};
}

}  // namespace

Result<void> convert_files(const std::vector<std::string>& files, const std::string& target_format) {
    // The format becomes the output's extension: a NUL would cut the name
    // short and a separator would put the output in another folder.
    if (target_format.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos)
        return fail(invalid_target_format(target_format));
    const std::string target = lower_ascii(target_format);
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
        auto output_name = paths::final_name(output);
        if (!output_name) return fail("无法获取文件名");
        const ConversionOutput to{paths::parent_part(output).value_or(""), *output_name,
                                  sys::lossy_utf8(target_format)};

        // The converter must never write over the file it reads.
        struct stat out_st {};
        bool same = output == input || (::stat(output.c_str(), &out_st) == 0 && out_st.st_dev == st.st_dev &&
                                         out_st.st_ino == st.st_ino);
        if (same) return fail("输出文件与输入文件相同: " + input);
        // A folder by the output's name would only show as a failed rename.
        if (::stat(output.c_str(), &out_st) == 0 && S_ISDIR(out_st.st_mode))
            return fail(texts::output_is_folder(output));

        std::string ext = paths::extension_of_name(*name).value_or("");
        if (sys::lossy_utf8(ext) != ext) ext.clear();
        ext = lower_ascii(std::move(ext));

        // A named pipe or a device never ends: the converter would wait on it
        // for good, and outlive the program.
        const bool never_ends = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
        if (listed_in(media_extensions, ext)) {
            if (!platform::is_command_available("ffmpeg")) return fail(ffmpeg_hint);
            if (never_ends) return fail("执行转换命令失败: " + texts::not_regular_file(input));
            if (!listed_in(media_extensions, target)) return fail(unsupported_target("媒体文件", target_format));
            if (!platform::can_confine()) return fail(media_confinement_hint);
            if (auto r = convert_media(*folder, *name, ext, target, to); !r) return r;
        } else if (listed_in(document_extensions, ext)) {
            if (!platform::is_command_available("pandoc")) return fail(pandoc_hint);
            if (never_ends) return fail("执行文档转换命令失败: " + texts::not_regular_file(input));
            if (!listed_in(document_targets, target)) return fail(unsupported_target("文档", target_format));
            if (!platform::can_confine()) return fail(confinement_hint);
            std::optional<std::string> pdf_engine;
            if (target == "pdf" && !(pdf_engine = platform::find_program("weasyprint"))) return fail(pdf_engine_hint);
            if (auto r = convert_document(input, *folder, *name, to, pdf_engine); !r) return r;
        } else {
            return fail("不支持的文件类型: " + ext);
        }
    }
    return {};
}

}  // namespace quillfen
