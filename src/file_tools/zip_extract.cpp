// Extracting a checked zip: each file written beside its target and named
// only once complete, links last, folders' times once all is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/diag.hpp"
#include "file_tools/archive.hpp"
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

// Opens (creating when missing) the folders of `parts[0..count)` below
// `root`, never following a link on the way.
std::expected<Fd, std::string> open_folders(int root, const std::vector<std::string>& parts, std::size_t count) {
    Fd cur(::dup(root));
    if (cur.get() < 0) return std::unexpected(last_os_error_text());
    for (std::size_t i = 0; i < count; ++i) {
        Fd next(sys::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0 && errno == ENOENT) {
            if (sys::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
                return std::unexpected(joined(parts, i + 1) + ": " + last_os_error_text());
            next = Fd(sys::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (next.get() < 0) return std::unexpected(joined(parts, i + 1) + ": " + last_os_error_text());
        cur = std::move(next);
    }
    return cur;
}

std::expected<void, std::string> write_entry(zip_t* za, int root, const Entry& e, std::vector<char>& buffer) {
    if (e.kind == Entry::folder) {
        auto dir = open_folders(root, e.parts, e.parts.size());
        if (!dir) return std::unexpected(dir.error());
        return {};  // its time is set once everything in it is written
    }
    auto dir = open_folders(root, e.parts, e.parts.size() - 1);
    if (!dir) return std::unexpected(dir.error());
    const std::string& leaf = e.parts.back();
    const std::string where = joined(e.parts, e.parts.size());
    if (e.kind == Entry::link) {
        sys::unlinkat(dir->get(), leaf.c_str(), 0);
        if (::symlinkat(e.link_target.c_str(), dir->get(), leaf.c_str()) != 0)
            return std::unexpected(where + ": " + last_os_error_text());
        set_time(dir->get(), leaf.c_str(), -1, e, where);
        return {};
    }
    mode_t mode = (e.mode & 0777) ? ((e.mode & 0777) | 0200) : 0644;
    // The entry is written beside its target and takes the target's name
    // only once complete: a file already there keeps its content when the
    // entry fails (a full disk, a damaged stream), and a link of that name
    // is replaced, never written through.
    auto pending = sys::PendingFile::create(dir->get(), mode);
    if (!pending) return std::unexpected(where + ": " + pending.error());
    ZipFile zf(zip_fopen_index(za, e.index, 0));
    if (!zf) return std::unexpected(where + ": " + zip_strerror(za));
    // An entry may not write more than it declares: a stream that inflates
    // beyond that is stopped at the first byte too many.
    std::uint64_t written = 0;
    while (true) {
        // One byte beyond what is left tells a stream that goes on.
        const std::uint64_t left = e.size - written;
        const std::uint64_t ask = left < buffer.size() ? left + 1 : buffer.size();
        zip_int64_t n = zip_fread(zf.get(), buffer.data(), ask);
        if (n < 0) return std::unexpected(where + ": " + zip_file_strerror(zf.get()));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        if (written > e.size) return std::unexpected(where + ": more data than the entry declares");
        if (auto w = sys::write_all(pending->fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w)
            return std::unexpected(where + ": " + w.error());
    }
    // Closing checks the entry's checksum: its answer counts.
    if (zip_fclose(zf.release()) != 0) return std::unexpected(where + ": damaged entry");
    sys::fchmod(pending->fd(), mode);
    set_time(-1, nullptr, pending->fd(), e, where);
    if (auto r = pending->commit(leaf); !r) return std::unexpected(where + ": " + r.error());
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
    std::vector<char> buffer(1 << 20);
    // Links last: no file of this archive is ever written through one.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& e : *entries) {
            if ((e.kind == Entry::link) != (pass == 1)) continue;
            if (auto r = write_entry(za.get(), root_fd.get(), e, buffer); !r) return std::unexpected(failed(r.error()));
        }
    }
    // Folders last, the deepest first: writing into a folder changes its time.
    std::vector<const Entry*> folders;
    for (const auto& e : *entries)
        if (e.kind == Entry::folder && e.mtime) folders.push_back(&e);
    std::stable_sort(folders.begin(), folders.end(),
                     [](const Entry* a, const Entry* b) { return a->parts.size() > b->parts.size(); });
    for (const Entry* e : folders) {
        auto dir = open_folders(root_fd.get(), e->parts, e->parts.size());
        if (!dir) return std::unexpected(failed(dir.error()));
        set_time(-1, nullptr, dir->get(), *e, joined(e->parts, e->parts.size()));
    }
    return {};
}

}  // namespace quillfen::archive
