// Extracting a checked zip: entries written on every core, each file beside
// its target and named only once complete, links last, folders' times once
// all is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/diag.hpp"
#include "file_tools/archive.hpp"
#include "file_tools/deflate_pool.hpp"
#include "file_tools/zip_internal.hpp"

namespace quillfen::archive {
using namespace detail;
namespace {

// Sets a file's, link's or folder's time; a failure only says so.
void set_time(int dir, const char* name, int fd, const Entry& e, const std::string& where) {
    if (!e.mtime) return;
    const timespec times[2] = {{static_cast<time_t>(*e.mtime), 0}, {static_cast<time_t>(*e.mtime), 0}};
    const int rc = fd >= 0 ? ::futimens(fd, times) : ::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) diag_err("zip: cannot set the time of " + where + ": " + last_os_error_text());
}

// Opens (creating when missing) the folders of `parts[from..count)` below
// `base`, which holds `parts[0..from)`, never following a link on the way.
std::expected<Fd, std::string> open_folders(int base, const std::vector<std::string>& parts, std::size_t from,
                                            std::size_t count) {
    Fd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0) return std::unexpected(last_os_error_text());
    for (std::size_t i = from; i < count; ++i) {
        Fd next(sys::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0 && errno == ENOENT) {
            // Another thread may make it first.
            if (sys::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
                return std::unexpected(joined(parts, i + 1) + ": " + last_os_error_text());
            next = Fd(sys::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (next.get() < 0) return std::unexpected(joined(parts, i + 1) + ": " + last_os_error_text());
        cur = std::move(next);
    }
    return cur;
}

// The last folder a thread wrote into, kept open: an archive lists a
// folder's entries one after another, and opening every folder on the way
// for each of them cost more than writing a small file.
class FolderCache {
public:
    explicit FolderCache(int root) : root_(root) {}

    // The folder of `parts[0..count)`, made when missing.
    std::expected<int, std::string> open(const std::vector<std::string>& parts, std::size_t count) {
        std::size_t shared = 0;
        while (shared < count && shared < parts_.size() && parts_[shared] == parts[shared]) ++shared;
        if (fd_.get() >= 0 && shared == parts_.size() && shared == count) return fd_.get();
        // Below the one kept open when it is on the way, else from the root.
        const bool below = fd_.get() >= 0 && shared == parts_.size();
        auto dir = open_folders(below ? fd_.get() : root_, parts, below ? shared : 0, count);
        if (!dir) {
            fd_.reset();
            parts_.clear();
            return std::unexpected(dir.error());
        }
        fd_ = std::move(*dir);
        parts_.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
        return fd_.get();
    }

private:
    int root_;
    Fd fd_;
    std::vector<std::string> parts_;
};

std::expected<void, std::string> write_link(int root, const Entry& e) {
    FolderCache folders(root);
    auto dir = folders.open(e.parts, e.parts.size() - 1);
    if (!dir) return std::unexpected(dir.error());
    const std::string& leaf = e.parts.back();
    const std::string where = joined(e.parts, e.parts.size());
    sys::unlinkat(*dir, leaf.c_str(), 0);
    if (::symlinkat(e.link_target.c_str(), *dir, leaf.c_str()) != 0)
        return std::unexpected(where + ": " + last_os_error_text());
    set_time(*dir, leaf.c_str(), -1, e, where);
    return {};
}

// A folder entry, or a file entry's content written beside its target and
// given the target's name only once complete: a file already there keeps
// its content when the entry fails (a full disk, a damaged stream), and a
// link of that name is replaced, never written through.
std::expected<void, std::string> write_entry(EntryWriter& writer, FolderCache& folders, const Entry& e) {
    const bool folder = e.kind == Entry::folder;
    auto dir = folders.open(e.parts, e.parts.size() - (folder ? 0 : 1));
    if (!dir) return std::unexpected(dir.error());
    if (folder) return {};  // its time is set once everything in it is written
    const std::string& leaf = e.parts.back();
    const std::string where = joined(e.parts, e.parts.size());
    const mode_t mode = (e.mode & 0777) ? ((e.mode & 0777) | 0200) : 0644;
    auto pending = sys::PendingFile::create(*dir, mode);
    if (!pending) return std::unexpected(where + ": " + pending.error());
    if (auto w = writer.write(e, pending->fd()); !w) return std::unexpected(where + ": " + w.error());
    sys::fchmod(pending->fd(), mode);
    set_time(-1, nullptr, pending->fd(), e, where);
    if (auto r = pending->commit(leaf); !r) return std::unexpected(where + ": " + r.error());
    return {};
}

// The file and folder entries in the order they are handed out, and in
// batches. Entries of one path form one item, written in the archive's
// order by one thread, so the last of them is the one that stays. Large
// items go first, the largest first, so that none is left to run alone at
// the end; the others keep the archive's order, whose neighbours share
// their folder.
struct Plan {
    std::vector<std::vector<const Entry*>> items;
    std::vector<std::pair<std::size_t, std::size_t>> batches;  // [begin, end) of `items`
};

Plan plan_of(const std::vector<Entry>& entries) {
    constexpr std::uint64_t kLarge = 4 << 20, kBatchBytes = 1 << 20;
    constexpr std::size_t kBatchItems = 64;
    std::vector<std::vector<const Entry*>> by_path;
    std::vector<std::uint64_t> sizes;
    std::unordered_map<std::string, std::size_t> index;
    for (const Entry& e : entries) {
        if (e.kind == Entry::link) continue;
        const auto [at, fresh] = index.try_emplace(joined(e.parts, e.parts.size()), by_path.size());
        if (fresh) {
            by_path.emplace_back();
            sizes.push_back(0);
        }
        by_path[at->second].push_back(&e);
        sizes[at->second] += e.size;
    }
    std::vector<std::size_t> order(by_path.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool large_a = sizes[a] >= kLarge, large_b = sizes[b] >= kLarge;
        return large_a != large_b ? large_a : large_a && sizes[a] > sizes[b];
    });
    Plan plan;
    std::uint64_t batch_bytes = 0;
    bool after_large = false;
    for (const std::size_t i : order) {
        const std::size_t at = plan.items.size();
        const bool large = sizes[i] >= kLarge;
        plan.items.push_back(std::move(by_path[i]));
        if (plan.batches.empty() || large || after_large || batch_bytes >= kBatchBytes ||
            at - plan.batches.back().first >= kBatchItems) {
            plan.batches.emplace_back(at, at);
            batch_bytes = 0;
        }
        plan.batches.back().second = at + 1;
        batch_bytes += sizes[i];
        after_large = large;
    }
    return plan;
}

// One extraction's files and folders, written by every thread that takes
// part: each takes the next batch until none is left or an entry failed.
class SideBySide {
public:
    SideBySide(const Plan& plan, int root, int archive_fd, zip_t* za)
        : plan_(plan), root_(root), archive_fd_(archive_fd), za_(za) {}

    void work() noexcept {
        try {
            EntryWriter writer(archive_fd_, za_, zip_mutex_, budget_);
            FolderCache folders(root_);
            for (std::size_t b; !stop_ && (b = next_++) < plan_.batches.size();) {
                for (std::size_t i = plan_.batches[b].first; i < plan_.batches[b].second; ++i) {
                    for (const Entry* e : plan_.items[i]) {
                        if (stop_) return;
                        if (auto r = write_entry(writer, folders, *e); !r) return fail(e->index, r.error());
                    }
                }
            }
        } catch (const std::bad_alloc&) {
            fail(0, "out of memory");
        }
    }

    // The failure of the first entry, in the archive's order, that failed.
    std::optional<std::string> error() const { return error_ ? std::optional(error_->second) : std::nullopt; }

private:
    void fail(zip_uint64_t index, const std::string& why) {
        stop_ = true;
        const std::lock_guard lock(error_mutex_);
        if (!error_ || index < error_->first) error_.emplace(index, why);
    }

    // What the entries being inflated at once may hold: room for a few
    // whole ones beside a streamed piece for every thread.
    static constexpr std::uint64_t kInFlight = 64 << 20;

    const Plan& plan_;
    const int root_, archive_fd_;
    zip_t* const za_;
    std::mutex zip_mutex_;
    ByteBudget budget_{kInFlight};
    std::atomic<std::size_t> next_ = 0;
    std::atomic<bool> stop_ = false;
    std::mutex error_mutex_;
    std::optional<std::pair<zip_uint64_t, std::string>> error_;
};

// Writes every file and folder entry on the archiver's worker threads and
// this one. The entries are independent but for their folders, which
// whichever thread comes first makes.
std::expected<void, std::string> unpack_side_by_side(const std::vector<Entry>& entries, int root, int archive_fd,
                                                     zip_t* za) {
    const Plan plan = plan_of(entries);
    SideBySide unpacking(plan, root, archive_fd, za);
    const std::size_t helpers =
        std::min<std::size_t>(DeflatePool::shared().threads(), plan.batches.empty() ? 0 : plan.batches.size() - 1);
    std::vector<std::unique_ptr<WorkerTask>> others;
    for (std::size_t k = 0; k < helpers; ++k)
        others.push_back(std::make_unique<WorkerTask>([&unpacking] { unpacking.work(); }));
    unpacking.work();
    for (auto& t : others) t->wait();
    if (auto why = unpacking.error()) return std::unexpected(*why);
    return {};
}

// Folders' times last, once everything is written: writing into a folder
// changes its time. Setting a folder's time leaves its parent's as it was,
// so they are set side by side, in any order.
std::expected<void, std::string> set_folder_times(const std::vector<Entry>& entries, int root) {
    std::vector<const Entry*> folders;
    for (const auto& e : entries)
        if (e.kind == Entry::folder && e.mtime) folders.push_back(&e);
    std::mutex error_mutex;
    std::optional<std::string> error;
    run_side_by_side(folders.size(), [&](std::size_t i) {
        const Entry& e = *folders[i];
        try {
            auto dir = open_folders(root, e.parts, 0, e.parts.size());
            if (dir) return set_time(-1, nullptr, dir->get(), e, joined(e.parts, e.parts.size()));
            const std::lock_guard lock(error_mutex);
            if (!error) error = dir.error();
        } catch (const std::bad_alloc&) {
            const std::lock_guard lock(error_mutex);
            if (!error) error = "out of memory";
        }
    });
    if (error) return std::unexpected(*error);
    return {};
}

}  // namespace

ArchiveResult extract_zip(const std::string& archive_path, const std::string& output_dir) {
    // The archive is opened once, by us: its identity and its central
    // directory are then those of the file libzip reads. O_NONBLOCK keeps a
    // named pipe from holding the open; only a regular file is read on.
    Fd fd(sys::open(archive_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(ArchiveError{true, last_os_error_text()});
    struct stat archive {};
    if (::fstat(fd.get(), &archive) != 0) return std::unexpected(ArchiveError{true, last_os_error_text()});
    if (S_ISDIR(archive.st_mode)) return std::unexpected(ArchiveError{true, os_error_text(EISDIR)});
    if (!S_ISREG(archive.st_mode)) return std::unexpected(failed("not a regular file"));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // libzip takes a descriptor of its own, and closes it, on success only.
    Fd for_zip(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (for_zip.get() < 0) return std::unexpected(ArchiveError{true, last_os_error_text()});
    int err = 0;
    const Zip za(zip_fdopen(for_zip.get(), 0, &err));
    if (!za) {
        for_zip.reset();
        return std::unexpected(from_zip_code(err, [&](zip_error_t* ze) {
            // A file the system will not let us read is a start error, not
            // a bad archive.
            char probe;
            return sys::pread(fd.get(), &probe, 1, 0) < 0 ? ArchiveError{true, last_os_error_text()}
                                                          : failed(zip_error_strerror(ze));
        }));
    }
    (void)for_zip.release();  // libzip's now
    auto records = check_entry_ranges(za.get(), fd.get(), static_cast<std::uint64_t>(archive.st_size));
    if (!records) return std::unexpected(failed(records.error()));
    auto entries = check_entries(za.get(), *records, output_dir, archive);
    if (!entries) return std::unexpected(failed(entries.error()));
    const Fd root_fd(sys::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) return std::unexpected(failed(last_os_error_text()));
    if (auto r = unpack_side_by_side(*entries, root_fd.get(), fd.get(), za.get()); !r)
        return std::unexpected(failed(r.error()));
    // Links last: no file of this archive is ever written through one.
    for (const auto& e : *entries) {
        if (e.kind != Entry::link) continue;
        if (auto r = write_link(root_fd.get(), e); !r) return std::unexpected(failed(r.error()));
    }
    if (auto r = set_folder_times(*entries, root_fd.get()); !r) return std::unexpected(failed(r.error()));
    return {};
}

}  // namespace quillfen::archive
