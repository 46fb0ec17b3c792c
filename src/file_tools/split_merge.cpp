#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "file_tools/file_copy.hpp"
#include "file_tools/file_tools.hpp"
#include "file_tools/paths.hpp"
#include "file_tools/texts.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using sys::Fd;

// Chunks move in blocks of at most this many bytes, so memory stays bounded
// whatever the chunk size asked for.
constexpr std::size_t block_size = 8u << 20;
// The first read of a chunk only proves that the chunk has bytes at all; the
// rest goes through the kernel's copy where it can.
constexpr std::size_t probe_size = 64u << 10;

Result<void> create_folder_if_missing(const std::string& dir) {
    if (paths::has_nul(dir)) return fail("无法创建输出目录: " + os_error_text(EINVAL));
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("无法创建输出目录: " + os_error_text(ec));
    return {};
}

// The merge order key of one name: a chunk name counts by its number among
// names with the same stem; every other name stands as itself.
struct OrderKey {
    std::string stem;        // the name itself, or the part before "_<digits>.part"
    bool chunk = false;
    std::string digits;      // without leading zeros
};

OrderKey order_key(const std::string& path) {
    OrderKey k;
    k.stem = sys::lossy_utf8(paths::final_name(path).value_or(""));
    const std::string& n = k.stem;
    constexpr std::string_view suffix = ".part";
    if (n.size() > suffix.size() && n.ends_with(suffix)) {
        std::size_t end = n.size() - suffix.size();
        std::size_t start = end;
        while (start > 0 && n[start - 1] >= '0' && n[start - 1] <= '9') --start;
        if (start < end && start > 0 && n[start - 1] == '_') {
            std::string digits = n.substr(start, end - start);
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
            k.digits = std::move(digits);
            k.chunk = true;
            k.stem = n.substr(0, start - 1);
        }
    }
    return k;
}

bool key_less(const OrderKey& a, const OrderKey& b) {
    if (a.stem != b.stem) return a.stem < b.stem;
    if (a.chunk != b.chunk) return !a.chunk;
    if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size();
    return a.digits < b.digits;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string chunk_file_name(const std::string& name, std::uint64_t number) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%03llu", static_cast<unsigned long long>(number));
    return name + "_" + digits + ".part";
}

std::vector<std::string> merge_order(const std::vector<std::string>& paths_in) {
    std::vector<std::pair<OrderKey, std::string>> keyed;
    keyed.reserve(paths_in.size());
    for (const auto& p : paths_in) keyed.emplace_back(order_key(p), p);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& [k, p] : keyed) out.push_back(std::move(p));
    return out;
}

Result<void> split_file(const std::string& file_path, const std::string& output_dir, std::uint64_t chunk_size) {
    struct stat st {};
    if (paths::has_nul(file_path) || ::stat(file_path.c_str(), &st) != 0) return fail(texts::file_not_found(file_path));
    // A folder, a pipe or a device is refused where its first read would
    // fail, after the output folder is made, as a failed read always was.
    std::optional<std::string> read_refusal;
    {
        auto first = file_copy::open_regular(file_path);
        if (!first && !first.error().reading) return fail("无法打开文件: " + first.error().text);
        if (!first) read_refusal = "读取文件失败: " + first.error().text;
        else if (::fstat(first->get(), &st) != 0) return fail("无法获取文件元数据: " + last_os_error_text());
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::string name = sys::lossy_utf8(paths::final_name(file_path).value_or(""));
    if (chunk_size == 0) return fail("分片大小必须大于 0");
    if (auto r = create_folder_if_missing(output_dir); !r) return r;

    file_copy::Copier copier(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, block_size)));
    if (read_refusal) return fail(*read_refusal);
    auto opened = file_copy::open_regular(file_path);
    if (!opened) return fail((opened.error().reading ? "读取文件失败: " : "无法打开文件: ") + opened.error().text);
    Fd in = std::move(*opened);
    if (::fstat(in.get(), &st) != 0) return fail("无法获取文件元数据: " + last_os_error_text());

    // The count is fixed now: bytes appended while splitting make no extra chunk.
    const std::uint64_t count = size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
    // Every chunk name is looked at before anything is written. A chunk that
    // is the input itself (a link to it, another hard link) would be read
    // while it is replaced; a pipe or a device in a chunk's place is not
    // ours to replace.
    for (std::uint64_t n = 1; n <= count; ++n) {
        const std::string chunk_path = paths::join(output_dir, chunk_file_name(name, n));
        struct stat chunk {};
        if (::stat(chunk_path.c_str(), &chunk) != 0) continue;
        if (same_file(chunk, st)) return fail(texts::output_is_input(chunk_path));
        if (S_ISDIR(chunk.st_mode)) return fail("创建分片文件失败: " + os_error_text(EISDIR));
        if (!S_ISREG(chunk.st_mode)) return fail("创建分片文件失败: " + texts::not_regular_file(chunk_path));
    }
    Fd dir(count == 0 ? -1 : sys::open(output_dir.empty() ? "." : output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (count > 0 && dir.get() < 0) return fail("创建分片文件失败: " + last_os_error_text());

    // Each chunk is written into a file of no name that then replaces the
    // chunk's name: an existing link there is replaced, never written
    // through. A failure removes the chunks this split made, so no
    // half-split stays that a later merge would take for a whole one.
    std::vector<std::string> made;
    auto undo = [&](std::string text) -> Result<void> {
        for (const auto& chunk : made) sys::unlinkat(dir.get(), chunk.c_str(), 0);
        return fail(std::move(text));
    };
    std::uint64_t pos = 0;
    for (std::uint64_t n = 0; n < count;) {
        auto probe = copier.read_some(in.get(), pos, static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, probe_size)));
        if (!probe) return undo("读取文件失败: " + os_error_text(probe.error().code));
        // The file ended early (it shrank): the chunks so far are the split.
        if (*probe == 0) break;
        ++n;
        const std::string chunk_name = chunk_file_name(name, n);
        auto out = sys::PendingFile::create(dir.get(), 0644);
        if (!out) return undo("创建分片文件失败: " + out.error());
        if (auto w = sys::write_all(out->fd(), std::string_view(copier.data(), *probe)); !w)
            return undo("写入分片文件失败: " + w.error());
        pos += *probe;
        auto rest = copier.copy(in.get(), pos, out->fd(), chunk_size - *probe);
        if (!rest) {
            const auto& e = rest.error();
            return undo((e.reading ? "读取文件失败: " : "写入分片文件失败: ") + os_error_text(e.code));
        }
        if (auto c = out->commit(chunk_name); !c) return undo("写入分片文件失败: " + c.error());
        made.push_back(chunk_name);
    }
    return {};
}

Result<void> merge_files(const std::vector<std::string>& file_paths, const std::string& output_path) {
    auto folder = paths::parent_part(output_path);
    auto name = paths::final_name(output_path);
    if (!folder || !name || paths::has_nul(output_path)) return fail("无效的输出路径");

    // Every input is looked at before the output is touched, so a missing
    // or unreadable one leaves the user's old output as it was.
    const std::vector<std::string> inputs = merge_order(file_paths);
    std::vector<struct stat> input_stats;
    input_stats.reserve(inputs.size());
    for (const auto& p : inputs) {
        struct stat st {};
        if (paths::has_nul(p) || ::stat(p.c_str(), &st) != 0) return fail(texts::file_not_found(p));
        if (S_ISDIR(st.st_mode)) return fail("合并文件失败: " + os_error_text(EISDIR));
        if (!S_ISREG(st.st_mode)) return fail("合并文件失败: " + texts::not_regular_file(p));
        input_stats.push_back(st);
    }
    if (auto r = create_folder_if_missing(*folder); !r) return r;

    struct stat out_st {};
    std::optional<mode_t> kept_mode;
    if (::stat(output_path.c_str(), &out_st) == 0) {
        for (const auto& in_st : input_stats) {
            if (same_file(in_st, out_st)) return fail(texts::output_is_input(output_path));
        }
        if (S_ISDIR(out_st.st_mode)) return fail("创建输出文件失败: " + os_error_text(EISDIR));
        // A pipe would hold the merge until someone reads it; a device is
        // not a file to replace.
        if (!S_ISREG(out_st.st_mode)) return fail("创建输出文件失败: " + texts::not_regular_file(output_path));
        // The replaced file's permissions stay, as they did when it was
        // written in place (which also dropped set-user-ID and set-group-ID).
        kept_mode = out_st.st_mode & 0777;
    }
    // The merge goes into a file of no name, which takes the output's name
    // only once complete: until then the old output stays whole, and a
    // killed merge leaves nothing behind.
    Fd dir(sys::open(folder->empty() ? "." : folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail("创建输出文件失败: " + last_os_error_text());
    auto out = sys::PendingFile::create(dir.get(), 0644);
    if (!out) return fail("创建输出文件失败: " + out.error());
    if (kept_mode && sys::fchmod(out->fd(), *kept_mode) != 0) return fail("创建输出文件失败: " + last_os_error_text());

    file_copy::Copier copier(1u << 20);
    for (const auto& p : inputs) {
        auto opened = file_copy::open_regular(p);
        if (!opened) return fail((opened.error().reading ? "合并文件失败: " : "无法打开文件: ") + opened.error().text);
        Fd in = std::move(*opened);
        std::uint64_t pos = 0;
        if (auto r = copier.copy(in.get(), pos, out->fd(), UINT64_MAX); !r)
            return fail("合并文件失败: " + os_error_text(r.error().code));
    }
    if (auto r = out->commit(*name); !r) return fail("合并文件失败: " + r.error());
    return {};
}

}  // namespace quillfen
