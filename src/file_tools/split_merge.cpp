#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "core/handle.hpp"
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
    if (const auto ec = paths::make_folders(dir)) return fail("无法创建输出目录: " + os_error_text(ec));
    return {};
}

// The parts of a name "<stem>_<digits>.part" (any number of digits).
struct ChunkParts {
    std::string_view stem;
    std::string_view digits;
};

std::optional<ChunkParts> chunk_parts(std::string_view n) {
    constexpr std::string_view suffix = ".part";
    if (n.size() <= suffix.size() || !n.ends_with(suffix)) return std::nullopt;
    const std::size_t end = n.size() - suffix.size();
    std::size_t start = end;
    while (start > 0 && n[start - 1] >= '0' && n[start - 1] <= '9') --start;
    if (start == end || start == 0 || n[start - 1] != '_') return std::nullopt;
    return ChunkParts{n.substr(0, start - 1), n.substr(start, end - start)};
}

// The merge order key of one name: a chunk name counts by its number among
// names with the same stem; every other name stands as itself.
struct OrderKey {
    std::string stem;        // the name itself, or the part before "_<digits>.part"
    bool chunk = false;
    std::string digits;      // without leading zeros
};

OrderKey order_key(std::string name) {
    OrderKey k;
    if (auto parts = chunk_parts(name)) {
        std::string digits(parts->digits);
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        k.digits = std::move(digits);
        k.chunk = true;
        k.stem = std::string(parts->stem);
    } else {
        k.stem = std::move(name);
    }
    return k;
}

std::string name_text(const std::string& path) { return sys::lossy_utf8(paths::final_name(path).value_or("")); }

bool key_less(const OrderKey& a, const OrderKey& b) {
    if (a.stem != b.stem) return a.stem < b.stem;
    if (a.chunk != b.chunk) return !a.chunk;
    if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size();
    return a.digits < b.digits;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Up to ten items of a list for a message, then "…": a merge of hundreds of
// foreign chunks should still answer a line.
std::string listed(const std::vector<std::string>& items) {
    constexpr std::size_t shown = 10;
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < shown; ++i) text += (i ? ", " : "") + items[i];
    if (items.size() > shown) text += ", …";
    return text;
}

// The merge's refusals of a set of chunks that is not one whole split.
std::string chunks_of_several_files_text(const std::vector<std::string>& names) {
    return "分片来自不同的文件: " + listed(names);
}
std::string repeated_chunks_text(const std::vector<std::string>& numbers) { return "分片编号重复: " + listed(numbers); }
std::string missing_chunks_text(const std::vector<std::string>& numbers) { return "缺少分片: " + listed(numbers); }

// The number of a chunk name as a split writes it: at least three digits,
// counted from 1.
std::optional<std::uint64_t> split_chunk_number(std::string_view digits) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.size() < 3 || ec != std::errc{} || end != digits.data() + digits.size() || n == 0) return std::nullopt;
    return n;
}

// A merge of chunks answers the split file only when every chunk of one
// split is there, once: a missing chunk or one of another file would give a
// file of the right look and the wrong bytes. The names do not tell how many
// chunks the split had, so the count given is taken for it, and numbers
// beyond it name the ones missing below them. Inputs that do not all carry
// a chunk name are files the user joins as they please.
Result<void> check_whole_split(const std::vector<std::string>& inputs) {
    std::vector<std::string> stems;
    std::vector<std::uint64_t> numbers;
    for (const auto& p : inputs) {
        const std::string name = name_text(p);
        auto parts = chunk_parts(name);
        auto number = parts ? split_chunk_number(parts->digits) : std::nullopt;
        if (!number) return {};
        // Enough names for the message; a longer list is cut there anyway.
        if (stems.size() <= 10 && std::find(stems.begin(), stems.end(), parts->stem) == stems.end())
            stems.emplace_back(parts->stem);
        numbers.push_back(*number);
    }
    if (stems.size() > 1) return fail(chunks_of_several_files_text(stems));
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::string> repeated;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        if (numbers[i] == numbers[i - 1] && (repeated.empty() || repeated.back() != std::to_string(numbers[i])))
            repeated.push_back(std::to_string(numbers[i]));
    }
    if (!repeated.empty()) return fail(repeated_chunks_text(repeated));
    // Distinct numbers from 1 are 1 to the count exactly when the largest is
    // the count; otherwise the gaps below the largest are what is missing.
    if (numbers.empty() || numbers.back() == numbers.size()) return {};
    std::vector<std::string> missing;
    std::uint64_t next = 1;
    for (std::uint64_t n : numbers) {
        if (n > next) missing.push_back(n - 1 == next ? std::to_string(next) : std::to_string(next) + "-" + std::to_string(n - 1));
        next = n + 1;
    }
    return fail(missing_chunks_text(missing));
}

// The entries of `name`'s chunks in the output folder before a split:
// every "<name>_<digits>.part" that is a file or a link, in chunk order.
// They all go once the new chunks have their names, so the folder then
// holds this split alone. A chunk name that is the input itself (a link to
// it, another hard link) would lose the input; a pipe or a device in the
// place of a chunk this split writes is not ours to replace. Both are
// refused before anything is written.
Result<std::vector<std::string>> old_chunks(int dir, const std::string& output_dir, const std::string& name,
                                            std::uint64_t count, const struct stat& input) {
    std::vector<std::string> found;
    {
        Fd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        const handle<DIR, ::closedir> listing(copy.get() < 0 ? nullptr : ::fdopendir(copy.get()));
        if (!listing) return fail("创建分片文件失败: " + last_os_error_text());
        (void)copy.release();  // the listing closes it
        while (const dirent* entry = ::readdir(listing.get())) {
            auto parts = chunk_parts(entry->d_name);
            if (parts && parts->stem == name) found.emplace_back(entry->d_name);
        }
    }
    std::vector<std::string> old;
    for (const auto& chunk : merge_order(found)) {
        const std::string chunk_path = paths::join(output_dir, chunk);
        struct stat own {}, target {};
        if (::fstatat(dir, chunk.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only a link needs a second look to reach what it names.
        target = own;
        const bool reached = !S_ISLNK(own.st_mode) || ::fstatat(dir, chunk.c_str(), &target, 0) == 0;
        if (reached && same_file(target, input)) return fail(texts::output_is_input(chunk_path));
        auto number = split_chunk_number(chunk_parts(chunk)->digits);
        const bool written_here = number && *number <= count && chunk == chunk_file_name(name, *number);
        if (written_here && reached && S_ISDIR(target.st_mode)) return fail("创建分片文件失败: " + os_error_text(EISDIR));
        if (written_here && reached && !S_ISREG(target.st_mode))
            return fail("创建分片文件失败: " + texts::not_regular_file(chunk_path));
        // A folder or a pipe under a chunk's name beyond this split is no
        // chunk a merge would take; it stays.
        if (S_ISREG(own.st_mode) || S_ISLNK(own.st_mode)) old.push_back(chunk);
    }
    return old;
}

// Gives the complete chunks `parked` (hidden names, chunk 1 first) their
// chunk names and removes the `old` chunks of the name. The old ones first
// move aside under hidden names, from chunk 1 up, and the new ones take
// their names from the last down: whatever step fails or is killed, the
// folder never holds a first chunk with chunks that do not belong to it,
// so no merge of what it holds answers a wrong file. A failure puts the old
// ones back.
Result<void> name_chunks(int dir, const std::string& name, const std::vector<std::string>& parked,
                         const std::vector<std::string>& old) {
    std::vector<std::pair<std::string, std::string>> aside;  // chunk name, hidden name
    std::size_t unnamed = parked.size();                      // parked[unnamed..] have their names
    auto put_back = [&](std::string text) -> Result<void> {
        for (std::size_t i = unnamed; i < parked.size(); ++i)
            sys::unlinkat(dir, chunk_file_name(name, i + 1).c_str(), 0);
        for (auto it = aside.rbegin(); it != aside.rend(); ++it)
            sys::renameat2(dir, it->second.c_str(), dir, it->first.c_str(), 0);
        for (std::size_t i = 0; i < unnamed; ++i) sys::unlinkat(dir, parked[i].c_str(), 0);
        return fail(std::move(text));
    };
    for (const auto& chunk : old) {
        std::string hidden = sys::hidden_name();
        if (sys::renameat2(dir, chunk.c_str(), dir, hidden.c_str(), 0) == 0) aside.emplace_back(chunk, std::move(hidden));
        else if (errno != ENOENT) return put_back("写入分片文件失败: " + last_os_error_text());
    }
    for (; unnamed > 0; --unnamed) {
        if (sys::renameat2(dir, parked[unnamed - 1].c_str(), dir, chunk_file_name(name, unnamed).c_str(), 0) != 0)
            return put_back("写入分片文件失败: " + last_os_error_text());
    }
    // The split is done; an old chunk that cannot be removed now only
    // takes room under a hidden name.
    for (const auto& [chunk, hidden] : aside) sys::unlinkat(dir, hidden.c_str(), 0);
    return {};
}

}  // namespace

std::string chunk_file_name(const std::string& name, std::uint64_t number) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%03llu", static_cast<unsigned long long>(number));
    return name + "_" + digits + ".part";
}

std::vector<std::string> merge_order(const std::vector<std::string>& paths_in) {
    std::vector<std::pair<OrderKey, std::string>> keyed;
    keyed.reserve(paths_in.size());
    for (const auto& p : paths_in) keyed.emplace_back(order_key(name_text(p)), p);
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
    // The output folder is made first, as for every other refusal that
    // comes after it.
    if (auto r = create_folder_if_missing(output_dir); !r) return r;
    if (chunk_size == 0) return fail("分片大小必须大于 0");

    file_copy::Copier copier(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, block_size)));
    if (read_refusal) return fail(*read_refusal);
    auto opened = file_copy::open_regular(file_path);
    if (!opened) return fail((opened.error().reading ? "读取文件失败: " : "无法打开文件: ") + opened.error().text);
    Fd in = std::move(*opened);
    if (::fstat(in.get(), &st) != 0) return fail("无法获取文件元数据: " + last_os_error_text());

    // The count is fixed now: bytes appended while splitting make no extra chunk.
    const std::uint64_t count = size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
    Fd dir(sys::open(output_dir.empty() ? "." : output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail("创建分片文件失败: " + last_os_error_text());
    auto old = old_chunks(dir.get(), output_dir, name, count, st);
    if (!old) return fail(old.error());

    // Each chunk is written into a file of no name and, once complete, kept
    // under a hidden one; the chunks take their names only when all of them
    // are complete. A failure removes them and leaves the older chunks as
    // they were, so no half of a new split ever sits among the old one.
    std::vector<std::string> parked;
    auto discard = [&](std::string text) -> Result<void> {
        for (const auto& p : parked) sys::unlinkat(dir.get(), p.c_str(), 0);
        return fail(std::move(text));
    };
    std::uint64_t pos = 0;
    while (parked.size() < count) {
        auto probe = copier.read_some(in.get(), pos, static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, probe_size)));
        if (!probe) return discard("读取文件失败: " + os_error_text(probe.error().code));
        // The file ended early (it shrank): the chunks so far are the split.
        if (*probe == 0) break;
        auto out = sys::PendingFile::create(dir.get(), 0644);
        if (!out) return discard("创建分片文件失败: " + out.error());
        if (auto w = sys::write_all(out->fd(), std::string_view(copier.data(), *probe)); !w)
            return discard("写入分片文件失败: " + w.error());
        pos += *probe;
        auto rest = copier.copy(in.get(), pos, out->fd(), chunk_size - *probe);
        if (!rest) {
            const auto& e = rest.error();
            return discard((e.reading ? "读取文件失败: " : "写入分片文件失败: ") + os_error_text(e.code));
        }
        auto hidden = out->park();
        if (!hidden) return discard("写入分片文件失败: " + hidden.error());
        parked.push_back(std::move(*hidden));
    }
    return name_chunks(dir.get(), name, parked, *old);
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
    if (auto r = check_whole_split(inputs); !r) return r;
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
