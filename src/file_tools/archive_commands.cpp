#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string_view>

#include "core/diag.hpp"
#include "core/handle.hpp"
#include "core/sys_io.hpp"
#include "core/os_error.hpp"
#include "file_tools/file_copy.hpp"
#include "file_tools/file_tools.hpp"
#include "file_tools/paths.hpp"
#include "file_tools/texts.hpp"
#include "file_tools/archive.hpp"
#include "platform/known_folders.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// The archiver's own reason goes to standard error, never into the answer.
void diag_err_archive(const std::string& why) { diag_err("zip: " + why); }

// Inputs are read where they are, but refused exactly as the copy into a
// staging folder refused them, in the same order (the order a copy meets
// them: inputs as given, each folder's entries as the folder lists them).
// An input that changes after this look is judged again when it is opened.

// The path of `name` in the folder `from` as texts show it (the folder's
// path as given, then the name); `name` itself when there is no folder.
std::string path_in(const std::string& from, const char* name) {
    return from.empty() ? std::string(name) : (fs::path(from) / name).string();
}

// A failure of the walk, or of reading what it found, at `path`: every
// such text names the entry it met, as a tree of thousands of files would
// otherwise leave the user guessing which one.
std::string named(const std::string& why, const std::string& path) { return why + ": " + sys::lossy_utf8(path); }

// An entry deeper than any archive we write or unpack may hold.
std::string too_deep(const std::string& path) {
    return "文件夹层级超过 " + std::to_string(archive::kMaxDepth) + " 层: " + sys::lossy_utf8(path);
}

// Whether `name` in the open folder `dir` can be read: 0 or the error.
int read_access(int dir, const char* name) { return ::faccessat(dir, name, R_OK, AT_EACCESS) == 0 ? 0 : errno; }

// Only a regular file that can be read, as the copy would have opened it
// (links followed). `st` holds what the entry itself is (from lstat). It
// is `name` in the open folder `dir` (the path itself with AT_FDCWD and no
// `from`): a name looked up in its folder costs the system far less than
// a path from the root, with thousands of files. `access` is the answer
// of `read_access` for a regular file when already asked.
Result<void> check_file(int dir, const std::string& from, const char* name, struct stat& st,
                        std::optional<int> access = std::nullopt) {
    if (!S_ISREG(st.st_mode)) {
        if (::fstatat(dir, name, &st, 0) != 0) {
            const std::string why = last_os_error_text();
            return fail(named(why, path_in(from, name)));
        }
        access.reset();
    }
    if (S_ISDIR(st.st_mode)) return fail(named(os_error_text(EISDIR), path_in(from, name)));
    if (!S_ISREG(st.st_mode)) return fail(texts::not_regular_file(path_in(from, name)));
    if (const int code = access ? *access : read_access(dir, name)) return fail(named(os_error_text(code), path_in(from, name)));
    return {};
}

// Opens an input to read it, refusing what is no regular file by now. The
// file is looked at before it is opened, since opening some devices
// already acts, and opened without waiting, since a pipe put in its place
// meanwhile would hold the open; reading a regular file never waits anyway.
std::expected<archive::OpenedInput, std::string> open_input(const std::string& path) {
    struct stat st {};
    auto refused = [&] { return S_ISDIR(st.st_mode) ? named(os_error_text(EISDIR), path) : texts::not_regular_file(path); };
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::unexpected(refused());
    sys::Fd fd(sys::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::unexpected(named(last_os_error_text(), path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(refused());
    return archive::OpenedInput{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Folder entries carry the permission bits a folder made now gets (all
// but the umask's), as the staged copies they were made from had.
std::uint32_t folder_mode() {
    unsigned umask = 022;
    if (auto status = sys::read_text_file("/proc/self/status", 1 << 16)) {
        if (auto at = status->find("\nUmask:\t"); at != std::string::npos)
            umask = static_cast<unsigned>(std::strtoul(status->c_str() + at + 8, nullptr, 8));
    }
    return 0777 & ~umask;
}

// The entries in the order the walk meets them; with 100,000 small files
// every byte per entry counts, so the archive order is kept as positions.
struct Walk {
    std::vector<archive::ZipInput> entries;
    std::uint32_t dir_mode = 0755;
    // The archive this one replaces, when it lies in a folder being packed:
    // left out, as Info-ZIP leaves it out, or every run would nest the last.
    std::optional<std::pair<dev_t, ino_t>> replaced;
    bool is_replaced(const struct stat& st) const {
        return S_ISREG(st.st_mode) && replaced && *replaced == std::pair(st.st_dev, st.st_ino);
    }

    // A folder when `st` is one, else a file (or, with a target, a link).
    std::uint32_t add(std::string name, const struct stat& st, std::string link_target = {}) {
        archive::ZipInput e;
        e.name = std::move(name);
        e.folder = S_ISDIR(st.st_mode);
        e.mode = e.folder ? dir_mode : static_cast<std::uint32_t>(st.st_mode & 0777);
        e.size = e.folder || !link_target.empty() ? 0 : static_cast<std::uint64_t>(st.st_size);
        e.mtime = static_cast<std::int64_t>(st.st_mtime);
        e.link_target = std::move(link_target);
        entries.push_back(std::move(e));
        return static_cast<std::uint32_t>(entries.size() - 1);
    }
};

// Sibling entries, each with everything below it: in the archive they go in
// name order, so the same tree always gives the same archive.
struct Sibling {
    std::string_view name;
    std::size_t begin, end;  // in the positions of the subtree
};
std::vector<std::uint32_t> in_name_order(std::vector<Sibling>& siblings, const std::vector<std::uint32_t>& positions) {
    std::sort(siblings.begin(), siblings.end(), [](const Sibling& a, const Sibling& b) { return a.name < b.name; });
    std::vector<std::uint32_t> out;
    out.reserve(positions.size());
    for (const auto& s : siblings) out.insert(out.end(), positions.begin() + s.begin, positions.begin() + s.end);
    return out;
}

// `path` relative to the folder `from` (both resolved, `path` below `from`
// or `from` itself).
std::string relative_to(const fs::path& path, const fs::path& from) {
    std::string out = path.lexically_relative(from).string();
    return out.empty() ? "." : out;
}

using Listing = handle<DIR, closedir>;

// A folder's entry as listed and looked up: what it is (lstat) and, for a
// regular file, whether it can be read; 0 or each call's error.
struct Listed {
    std::string name;
    struct stat st {};
    int stat_error = 0;
    int access_error = 0;
};

void look_up(int dir, Listed& l) {
    if (::fstatat(dir, l.name.c_str(), &l.st, AT_SYMLINK_NOFOLLOW) != 0) l.stat_error = errno;
    else if (S_ISREG(l.st.st_mode)) l.access_error = read_access(dir, l.name.c_str());
}

// With thousands of small files the walk is mostly these two calls per
// file, which the system serves side by side: a folder's entries are
// listed up to this many at a time, then looked up on the archiver's
// workers when there are enough of them to be worth handing over, and the
// next few subfolders are listed and looked up on the workers while the
// walk is busy with those before them.
constexpr std::size_t kListedAtOnce = 1024;
constexpr std::size_t kSideBySide = 64;
constexpr std::size_t kFoldersAhead = 8;

bool is_dot(const char* leaf) { return leaf[0] == '.' && (leaf[1] == 0 || (leaf[1] == '.' && leaf[2] == 0)); }

// Lists the next entries of `listing` (of the open folder `dir`) into
// `listed`, looked up; false once it ends, with `error` set when the
// listing failed.
bool list_some(DIR* listing, int dir, std::vector<Listed>& listed, int& error) {
    listed.clear();
    bool more = true;
    while (listed.size() < kListedAtOnce) {
        errno = 0;
        const dirent* e = ::readdir(listing);
        if (!e) {
            error = errno;
            more = false;
            break;
        }
        if (!is_dot(e->d_name)) listed.push_back(Listed{e->d_name});
    }
    if (listed.size() >= kSideBySide) {
        archive::run_side_by_side(listed.size(), [&](std::size_t i) { look_up(dir, listed[i]); });
    } else {
        for (Listed& l : listed) look_up(dir, l);
    }
    return more;
}

// Folder `name` in the open folder `parent`, listed whole and looked up, on
// a worker; nothing when it could not be or holds more than is listed at
// once: the walk then lists it itself, meeting any error in its place.
std::optional<std::vector<Listed>> list_whole(int parent, const char* name) noexcept {
    try {
        const int fd = sys::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        const Listing listing(::fdopendir(fd));
        if (!listing) {
            sys::close(fd);
            return std::nullopt;
        }
        std::vector<Listed> listed;
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(listing.get());
            if (!e) {
                if (errno) return std::nullopt;
                break;
            }
            if (is_dot(e->d_name)) continue;
            if (listed.size() == kListedAtOnce) return std::nullopt;
            listed.push_back(Listed{e->d_name});
        }
        for (Listed& l : listed) look_up(::dirfd(listing.get()), l);
        return listed;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// The subfolders among `listed` (entries of the open folder `dir`), each
// listed ahead on a worker, a few at a time in their order. Whatever is
// still running when it is dropped is waited for, so the folder may be
// closed after it.
class FoldersAhead {
public:
    FoldersAhead(int dir, const std::vector<Listed>& listed) : dir_(dir), listed_(listed) {
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (!listed[i].stat_error && S_ISDIR(listed[i].st.st_mode)) folders_.push_back(i);
        while (started_ < folders_.size() && started_ < kFoldersAhead) start();
    }
    FoldersAhead(const FoldersAhead&) = delete;
    FoldersAhead& operator=(const FoldersAhead&) = delete;

    // The listing of `listed[i]`, the next subfolder in order, when made.
    std::optional<std::vector<Listed>> take(std::size_t i) {
        if (taken_ >= folders_.size() || folders_[taken_] != i) return std::nullopt;
        Slot& slot = slots_[taken_ % kFoldersAhead];
        slot.task->wait();
        slot.task.reset();
        ++taken_;
        std::optional<std::vector<Listed>> out = std::move(slot.listing);
        if (started_ < folders_.size()) start();
        return out;
    }

private:
    struct Slot {
        std::optional<std::vector<Listed>> listing;
        std::unique_ptr<archive::WorkerTask> task;
    };

    void start() {
        Slot& slot = slots_[started_ % kFoldersAhead];
        slot.listing.reset();
        const char* name = listed_[folders_[started_]].name.c_str();
        slot.task = std::make_unique<archive::WorkerTask>(
            [&slot, dir = dir_, name] { slot.listing = list_whole(dir, name); });
        ++started_;
    }

    int dir_;
    const std::vector<Listed>& listed_;
    std::vector<std::size_t> folders_;  // positions in `listed_`
    std::size_t started_ = 0, taken_ = 0;
    std::array<Slot, kFoldersAhead> slots_;  // last: its tasks end first
};

// What a link inside the folder being archived, `root`, becomes. One that
// leads (in the end) to something inside the folder is kept as a link, its
// target written relative to where it lies, so that it leads to the same
// place once unpacked and never outside; so is a dangling one whose target
// would lie inside, as `zip -y` keeps it. A link to a file outside is
// archived as that file. A link to a folder outside (which also keeps a loop
// out), or a dangling one that would lead outside, is left out with a line
// on standard error: extraction refuses a link that leads outside, and every
// archive written here must unpack. `l` is the link `path`, named `name`.
enum class LinkIs { kept, followed, left_out };
Result<LinkIs> take_link(const std::string& path, std::string name, const Listed& l, const fs::path& root,
                         Walk& walk, std::vector<std::uint32_t>& positions) {
    auto inside = [&](const fs::path& p) {
        auto [end_of_root, _] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
        return end_of_root == root.end();
    };
    std::error_code hec;
    const fs::path here = fs::canonical(fs::path(path).parent_path(), hec);
    if (hec) return fail(named(os_error_text(hec), path));
    auto keep = [&](const fs::path& target) {
        positions.push_back(walk.add(std::move(name), l.st, relative_to(target, here)));
        return LinkIs::kept;
    };
    std::error_code lec;
    const fs::path target = fs::canonical(path, lec);
    if (!lec) {
        if (inside(target)) return keep(target);
        struct stat to {};
        if (::stat(path.c_str(), &to) == 0 && S_ISDIR(to.st_mode)) {
            diag_err(texts::link_to_outside_folder_skipped(path));
            return LinkIs::left_out;
        }
        return LinkIs::followed;
    }
    // Dangling, or a loop: where its target would be, through as much of
    // it as exists.
    std::error_code rec;
    const fs::path text = fs::read_symlink(path, rec);
    if (rec) return fail(named(os_error_text(rec), path));
    std::error_code wec;
    fs::path would_be = fs::weakly_canonical(here / text, wec);
    if (wec) would_be = (here / text).lexically_normal();
    if (inside(would_be)) return keep(would_be);
    diag_err(texts::dangling_link_to_outside_skipped(path));
    return LinkIs::left_out;
}

// A folder being walked: its listing, a batch at a time, and the positions
// of what lies below it so far.
struct Frame {
    Listing listing;
    int dir = -1;
    std::string from;    // its path, as texts show it
    std::string prefix;  // of its entries' names in the archive
    std::size_t depth;   // the components of those names
    std::vector<Listed> listed;
    std::size_t next = 0;  // in `listed`
    bool more = false;
    int list_error = 0;
    std::optional<FoldersAhead> folders;  // of `listed`; after `listing`: it ends before the folder closes
    std::vector<std::uint32_t> positions;
    std::vector<Sibling> siblings;
    std::size_t begin = 0;  // where its own entry is in its parent's positions
};

// Opens folder `open_name` in the open folder `parent` (or a path, with
// AT_FDCWD), shown as `from`; `ahead` is its whole listing when already made.
Result<std::unique_ptr<Frame>> open_frame(int parent, const char* open_name, std::string from, std::string prefix,
                                          std::size_t depth, std::optional<std::vector<Listed>> ahead) {
    auto f = std::make_unique<Frame>();
    f->from = std::move(from);
    f->prefix = std::move(prefix);
    f->depth = depth;
    const int fd = sys::openat(parent, open_name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(named(last_os_error_text(), f->from));
    f->listing = Listing(::fdopendir(fd));
    if (!f->listing) {
        const std::string why = last_os_error_text();
        sys::close(fd);
        return fail(named(why, f->from));
    }
    f->dir = ::dirfd(f->listing.get());
    if (ahead) f->listed = std::move(*ahead);
    else f->more = list_some(f->listing.get(), f->dir, f->listed, f->list_error);
    f->folders.emplace(f->dir, f->listed);
    return f;
}

// The entries below the folder input `path` (named `name` in the archive),
// resolved as `root`, in archive order. Entries whose own type is folder
// are descended into, on a stack of open folders rather than the call
// stack, so no depth of tree can exhaust the thread's stack; nothing
// deeper than `archive::kMaxDepth` is taken, as extraction takes nothing
// deeper. Links are what `take_link` makes of them; all else must be a
// readable regular file. The first error ends the walk and names the entry.
Result<std::vector<std::uint32_t>> walk_folder(const std::string& path, const std::string& name, const fs::path& root,
                                               Walk& walk) {
    std::vector<std::unique_ptr<Frame>> stack;
    auto top = open_frame(AT_FDCWD, path.c_str(), path, name + "/", 2, std::nullopt);
    if (!top) return fail(top.error());
    stack.push_back(std::move(*top));
    for (;;) {
        Frame& f = *stack.back();
        if (f.next < f.listed.size()) {
            const std::size_t i = f.next++;
            Listed& l = f.listed[i];
            const char* leaf = l.name.c_str();
            const std::string where = path_in(f.from, leaf);
            if (l.stat_error) return fail(named(os_error_text(l.stat_error), where));
            if (f.depth > archive::kMaxDepth) return fail(too_deep(where));
            const std::size_t begin = f.positions.size();
            std::string entry = f.prefix + l.name;
            if (S_ISDIR(l.st.st_mode)) {
                f.positions.push_back(walk.add(entry, l.st));
                auto below = open_frame(f.dir, leaf, where, entry + "/", f.depth + 1, f.folders->take(i));
                if (!below) return fail(below.error());
                (*below)->begin = begin;
                stack.push_back(std::move(*below));
                continue;
            }
            if (S_ISLNK(l.st.st_mode)) {
                auto link = take_link(where, entry, l, root, walk, f.positions);
                if (!link) return fail(link.error());
                if (*link == LinkIs::left_out) continue;
                if (*link == LinkIs::kept) {
                    f.siblings.push_back(Sibling{{}, begin, f.positions.size()});
                    continue;
                }
            }
            if (walk.is_replaced(l.st)) continue;
            if (auto r = check_file(f.dir, f.from, leaf, l.st, l.access_error); !r) return fail(r.error());
            f.positions.push_back(walk.add(std::move(entry), l.st));
            f.siblings.push_back(Sibling{{}, begin, f.positions.size()});
            continue;
        }
        if (f.more) {
            // Every subfolder listed ahead was taken: the entries can go.
            f.folders.reset();
            f.more = list_some(f.listing.get(), f.dir, f.listed, f.list_error);
            f.next = 0;
            f.folders.emplace(f.dir, f.listed);
            continue;
        }
        if (f.list_error) return fail(named(os_error_text(f.list_error), f.from));
        for (auto& s : f.siblings)
            s.name = std::string_view(walk.entries[f.positions[s.begin]].name).substr(f.prefix.size());
        std::vector<std::uint32_t> below = in_name_order(f.siblings, f.positions);
        const std::size_t begin = f.begin;
        stack.pop_back();
        if (stack.empty()) return below;
        Frame& parent = *stack.back();
        parent.positions.insert(parent.positions.end(), below.begin(), below.end());
        parent.siblings.push_back(Sibling{{}, begin, parent.positions.size()});
    }
}

// Puts `entries[order[k]]` at `k`, moving each entry once.
void reorder(std::vector<archive::ZipInput>& entries, const std::vector<std::uint32_t>& order) {
    std::vector<bool> placed(entries.size());
    for (std::size_t start = 0; start < entries.size(); ++start) {
        if (placed[start]) continue;
        archive::ZipInput first = std::move(entries[start]);
        std::size_t at = start;
        while (order[at] != start) {
            entries[at] = std::move(entries[order[at]]);
            placed[at] = true;
            at = order[at];
        }
        entries[at] = std::move(first);
        placed[at] = true;
    }
}

// Every input's final name. Every input is looked at before anything is
// read: an archive that silently lost one of two same-named inputs is worse
// than a refusal.
Result<std::vector<std::string>> input_names(const std::vector<std::string>& files) {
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
    return names;
}

// The entries of the archive of `files` (named `names`), each input's in
// name order among its siblings.
Result<Walk> walk_inputs(const std::vector<std::string>& files, const std::vector<std::string>& names,
                         const std::optional<std::pair<dev_t, ino_t>>& replaced) {
    Walk walk;
    walk.dir_mode = folder_mode();
    walk.replaced = replaced;
    std::vector<std::uint32_t> positions;
    std::vector<Sibling> top;
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat st {};
        if (::stat(files[i].c_str(), &st) != 0) return fail(texts::file_not_found(files[i]));
        const std::size_t begin = positions.size();
        if (S_ISDIR(st.st_mode)) {
            positions.push_back(walk.add(names[i], st));
            std::error_code rec;
            const fs::path root = fs::canonical(files[i], rec);
            if (rec) return fail("复制目录失败: " + named(os_error_text(rec), files[i]));
            auto below = walk_folder(files[i], names[i], root, walk);
            if (!below) return fail("复制目录失败: " + below.error());
            positions.insert(positions.end(), below->begin(), below->end());
        } else {
            if (auto r = check_file(AT_FDCWD, {}, files[i].c_str(), st); !r) return fail("复制文件失败: " + r.error());
            positions.push_back(walk.add(names[i], st));
        }
        top.push_back(Sibling{names[i], begin, positions.size()});
    }
    reorder(walk.entries, in_name_order(top, positions));
    return walk;
}

}  // namespace

Result<void> compress_files(const std::vector<std::string>& files, const std::string& output_path,
                            const std::string& format) {
    auto checked_names = input_names(files);
    if (!checked_names) return fail(checked_names.error());
    const std::vector<std::string>& names = *checked_names;
    if (format == "tar") return fail("Windows 不支持直接创建 tar 文件");
    if (format != "zip") return fail("不支持的压缩格式: " + format);
    // The archive would take the place of what it is made of, or of a folder.
    std::optional<std::pair<dev_t, ino_t>> replaced;
    if (struct stat out {}; !paths::has_nul(output_path) && ::stat(output_path.c_str(), &out) == 0) {
        if (S_ISDIR(out.st_mode)) return fail(texts::output_is_folder(output_path));
        for (const auto& input : files) {
            struct stat in {};
            if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
                return fail(texts::output_is_input(output_path));
        }
        replaced.emplace(out.st_dev, out.st_ino);
    }

    // Nothing is staged any more, but the temporary folder is still made
    // when missing (with its parents), as it always was by this command.
    std::error_code ec;
    fs::create_directories(platform::temp_folder(), ec);
    if (ec) return fail("无法创建临时目录: " + os_error_text(ec));

    auto walked = walk_inputs(files, names, replaced);
    if (!walked) return fail(walked.error());
    const Walk& walk = *walked;
    // A missing folder for the archive is made with its parents, once the
    // inputs are known (one made inside an input would be packed too).
    const std::size_t slash = output_path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !paths::has_nul(output_path)) {
        if (const auto made = paths::make_folders(output_path.substr(0, slash)))
            return fail("无法创建输出目录: " + os_error_text(made));
    }

    // Where each entry is on disk, from its name: the input it lies in,
    // then the rest of the name below that input's path.
    std::map<std::string, std::size_t, std::less<>> input_of;
    for (std::size_t i = 0; i < names.size(); ++i) input_of.emplace(names[i], i);
    struct Found {
        std::string path;
        bool in_folder;
    };
    auto locate = [&](const std::string& name) -> Found {
        const std::size_t slash = name.find('/');
        const std::size_t input = input_of.find(std::string_view(name).substr(0, slash))->second;
        if (slash == std::string::npos) return Found{files[input], false};
        return Found{(fs::path(files[input]) / name.substr(slash + 1)).string(), true};
    };
    // The archive's name would end at the NUL: a file the user did not name.
    if (paths::has_nul(output_path)) return fail("执行压缩命令失败: " + os_error_text(EINVAL));
    auto open = [&](std::size_t i) { return open_input(locate(walk.entries[i].name).path); };
    if (auto r = archive::zip_inputs(walk.entries, open, output_path); !r) {
        if (r.error().input) {
            const bool in_folder = locate(walk.entries[*r.error().input].name).in_folder;
            return fail((in_folder ? "复制目录失败: " : "复制文件失败: ") + r.error().text);
        }
        if (r.error().start_error) return fail("执行压缩命令失败: " + r.error().text);
        diag_err_archive(r.error().text);
        return fail("压缩命令执行失败");
    }
    return {};
}

Result<void> extract_archive(const std::string& archive_path, const std::string& output_path) {
    struct stat st {};
    if (paths::has_nul(archive_path) || ::stat(archive_path.c_str(), &st) != 0)
        return fail("压缩文件不存在: " + archive_path);
    if (paths::has_nul(output_path)) return fail("无法创建输出目录: " + os_error_text(EINVAL));
    if (::stat(output_path.c_str(), &st) != 0) {
        if (const auto ec = paths::make_folders(output_path)) return fail("无法创建输出目录: " + os_error_text(ec));
    }
    auto name = paths::final_name(archive_path);
    auto ext = name ? paths::extension_of_name(*name) : std::nullopt;
    if (!ext || sys::lossy_utf8(*ext) != *ext) return fail("无法确定压缩文件类型");
    if (*ext == "tar") return fail("Windows 不支持直接解压 tar 文件");
    if (*ext != "zip") return fail("不支持的压缩格式: " + *ext);
    if (auto opened = file_copy::open_regular(archive_path); !opened && opened.error().reading)
        return fail("执行解压命令失败: " + opened.error().text);
    if (auto r = archive::extract_zip(archive_path, output_path); !r) {
        if (r.error().start_error) return fail("执行解压命令失败: " + r.error().text);
        diag_err_archive(r.error().text);
        return fail("解压命令执行失败");
    }
    return {};
}

}  // namespace quillfen
