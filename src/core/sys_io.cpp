#include "core/sys_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/handle.hpp"
#include "core/os_error.hpp"

namespace quillfen::sys {
namespace {
int default_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int default_openat(int dir_fd, const char* path, int flags, mode_t mode) { return ::openat(dir_fd, path, flags, mode); }
ssize_t default_copy_file_range(int in, off_t* in_pos, int out, off_t* out_pos, size_t size, unsigned flags) {
    return ::copy_file_range(in, in_pos, out, out_pos, size, flags);
}

Ops make_default_ops() {
    return Ops{default_open, ::read,   ::write,    ::close,  ::rename,  ::mkstemp,  ::fsync,
               default_openat, ::pread, ::lseek,   ::renameat2, ::unlink, ::unlinkat, ::mkdir,
               ::mkdirat, ::fchmod, ::linkat, default_copy_file_range, ::readlink, ::ftruncate};
}

Ops g_ops = make_default_ops();
std::atomic<FailCall*> g_guard = nullptr;

}  // namespace

std::string hidden_name() {
    unsigned char random[8] = {};
    ssize_t got = ::getrandom(random, sizeof random, 0);
    static std::atomic<unsigned> counter = 0;  // workers name files at the same time
    if (got != static_cast<ssize_t>(sizeof random)) random[0] ^= static_cast<unsigned char>(++counter);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = ".quillfen-";
    for (unsigned char b : random) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return name + ".tmp";
}

Ops& ops() { return g_ops; }
void reset_ops() { g_ops = make_default_ops(); }

const char* op_name(Op op) {
    static constexpr const char* names[op_count] = {
        "open",  "read",   "write",  "close",    "rename", "mkstemp", "fsync",  "openat", "pread",
        "lseek", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat", "fchmod", "linkat", "copy_file_range",
        "readlink", "ftruncate",
    };
    return names[static_cast<int>(op)];
}

FailCall::FailCall(Op op, int nth, int error) : op_(op), nth_(nth), error_(error) { g_guard = this; }
FailCall::~FailCall() { g_guard = nullptr; }

bool fail_this_call(Op op) {
    FailCall* guard = g_guard.load();
    if (!guard) return false;
    const int n = ++guard->counts_[static_cast<int>(op)];
    if (op != guard->op_ || n != guard->nth_) return false;
    guard->fired_ = true;
    errno = guard->error_;
    return true;
}

// Each call: the guard's failure, or the table's call, retried while interrupted.
#define QUILLFEN_SYS_CALL(op, ...)                                     \
    retry_eintr([&] {                                                  \
        return fail_this_call(Op::op) ? -1 : g_ops.op(__VA_ARGS__);    \
    })

int open(const char* path, int flags, mode_t mode) { return QUILLFEN_SYS_CALL(open, path, flags, mode); }
int openat(int dir_fd, const char* path, int flags, mode_t mode) {
    return QUILLFEN_SYS_CALL(openat, dir_fd, path, flags, mode);
}
ssize_t read(int fd, void* buffer, size_t size) { return QUILLFEN_SYS_CALL(read, fd, buffer, size); }
ssize_t pread(int fd, void* buffer, size_t size, off_t pos) { return QUILLFEN_SYS_CALL(pread, fd, buffer, size, pos); }
ssize_t write(int fd, const void* buffer, size_t size) { return QUILLFEN_SYS_CALL(write, fd, buffer, size); }
off_t lseek(int fd, off_t pos, int whence) { return QUILLFEN_SYS_CALL(lseek, fd, pos, whence); }
int close(int fd) { return fail_this_call(Op::close) ? -1 : g_ops.close(fd); }
int fsync(int fd) { return QUILLFEN_SYS_CALL(fsync, fd); }
int rename(const char* from, const char* to) { return QUILLFEN_SYS_CALL(rename, from, to); }
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return QUILLFEN_SYS_CALL(renameat2, from_dir, from, to_dir, to, flags);
}
int unlink(const char* path) { return QUILLFEN_SYS_CALL(unlink, path); }
int unlinkat(int dir_fd, const char* path, int flags) { return QUILLFEN_SYS_CALL(unlinkat, dir_fd, path, flags); }
int mkdir(const char* path, mode_t mode) { return QUILLFEN_SYS_CALL(mkdir, path, mode); }
int mkdirat(int dir_fd, const char* path, mode_t mode) { return QUILLFEN_SYS_CALL(mkdirat, dir_fd, path, mode); }
int fchmod(int fd, mode_t mode) { return QUILLFEN_SYS_CALL(fchmod, fd, mode); }
int mkstemp(char* templ) { return QUILLFEN_SYS_CALL(mkstemp, templ); }
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return QUILLFEN_SYS_CALL(linkat, from_dir, from, to_dir, to, flags);
}
ssize_t copy_file_range(int in, off_t* in_pos, int out, off_t* out_pos, size_t size, unsigned flags) {
    return QUILLFEN_SYS_CALL(copy_file_range, in, in_pos, out, out_pos, size, flags);
}
ssize_t readlink(const char* path, char* buffer, size_t size) { return QUILLFEN_SYS_CALL(readlink, path, buffer, size); }

int ftruncate(int fd, off_t size) { return QUILLFEN_SYS_CALL(ftruncate, fd, size); }

#undef QUILLFEN_SYS_CALL

Result<PendingFile> PendingFile::create(int dir_fd, mode_t mode) {
    Fd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return fail(last_os_error_text());
    // Open for reading too: a writer may read back what it wrote (an
    // archive's entry stored after all is inflated from its deflated form).
    Fd file(openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (file.get() >= 0) return PendingFile(std::move(dir), std::move(file), {});
    // Refused by the file system (or a kernel without unnamed files, which
    // reads the flag as a request for a folder): fall back to a hidden name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(last_os_error_text());
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = hidden_name();
        file = Fd(openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (file.get() >= 0) return PendingFile(std::move(dir), std::move(file), std::move(name));
        if (errno != EEXIST) return fail(last_os_error_text());
    }
    return fail(os_error_text(EEXIST));
}

void PendingFile::discard() {
    fd_.reset();
    if (!temp_name_.empty() && dir_.get() >= 0) unlinkat(dir_.get(), temp_name_.c_str(), 0);
    temp_name_.clear();
}

Result<std::string> PendingFile::park() {
    if (temp_name_.empty()) {
        // An unnamed file can only be linked to a name that is free, so it
        // gets a hidden one (and is renamed from there when committed).
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
        for (int attempt = 0; temp_name_.empty(); ++attempt) {
            std::string temp = hidden_name();
            int rc = linkat(fd_.get(), "", dir_.get(), temp.c_str(), AT_EMPTY_PATH);
            // Linking by descriptor needs a privilege; the descriptor's
            // entry under /proc does the same for anyone.
            if (rc != 0 && (errno == ENOENT || errno == EPERM))
                rc = linkat(AT_FDCWD, proc.c_str(), dir_.get(), temp.c_str(), AT_SYMLINK_FOLLOW);
            if (rc == 0) temp_name_ = std::move(temp);
            else if (errno != EEXIST || attempt >= 16) {
                std::string text = last_os_error_text();
                discard();
                return fail(text);
            }
        }
    }
    if (fd_.close() != 0) {
        std::string text = last_os_error_text();
        discard();
        return fail(text);
    }
    return std::exchange(temp_name_, {});
}

Result<void> PendingFile::commit(const std::string& name) {
    auto parked = park();
    if (!parked) return fail(parked.error());
    if (renameat2(dir_.get(), parked->c_str(), dir_.get(), name.c_str(), 0) != 0) {
        std::string text = last_os_error_text();
        unlinkat(dir_.get(), parked->c_str(), 0);
        return fail(text);
    }
    return {};
}

int write_all_or_errno(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) return errno;
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

Result<void> write_all(int fd, std::string_view data) {
    if (int code = write_all_or_errno(fd, data)) return fail(os_error_text(code));
    return {};
}

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned int cp;
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = cont(i + 1) ? 2 : 0;
        else if (c >= 0xE0 && c <= 0xEF) {
            unsigned char d = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
            bool ok = cont(i + 1) && !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d > 0x9F);
            len = ok ? (cont(i + 2) ? 3 : 0) : 0;
            // A valid start followed by a cut-off sequence is one bad unit.
            if (ok && len == 0) { out += replacement; i += 2; continue; }
        } else if (c >= 0xF0 && c <= 0xF4) {
            unsigned char d = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
            bool ok = cont(i + 1) && !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d > 0x8F);
            if (ok) {
                if (cont(i + 2) && cont(i + 3)) len = 4;
                else { out += replacement; i += cont(i + 2) ? 3 : 2; continue; }
            }
        }
        if (len == 0) { out += replacement; ++i; continue; }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

Result<std::string> read_text_file(const std::string& path, std::size_t max_bytes) {
    // Looked at before it is opened: opening a FIFO for reading waits for a
    // writer, and a device may do something of its own when opened.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error_text());
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(io_kind_text_not_regular_file());
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return fail(last_os_error_text());
    // And once more on what was opened, which may not be what was looked at.
    if (::fstat(fd.get(), &st) != 0) return fail(last_os_error_text());
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(io_kind_text_not_regular_file());
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(io_kind_text_file_too_large(max_bytes));
    std::string content;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EAGAIN) continue;
            return fail(last_os_error_text());
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (static_cast<std::size_t>(n) > max_bytes - content.size()) return fail(io_kind_text_file_too_large(max_bytes));
        content.append(buffer.data(), static_cast<size_t>(n));
    }
    if (!is_valid_utf8(content)) return fail(io_kind_text_invalid_utf8());
    return content;
}

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit for a path

std::pair<std::string, std::string> split_folder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The file a write of `path` replaces: `path` itself, or the end of the
// chain of symbolic links that starts there (which need not exist yet).
Result<std::string> final_target(std::string path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string link(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return fail(last_os_error_text());
        if (static_cast<std::size_t>(n) >= link.size()) continue;  // changed meanwhile: look again
        link.resize(static_cast<std::size_t>(n));
        path = link.starts_with('/') ? link : split_folder(path).first + link;
    }
    return fail(os_error_text(ELOOP));
}

// Our temporaries are "." + name + "." + six letters or digits (mkstemp's).
bool is_our_temporary(std::string_view entry, std::string_view name) {
    if (entry.size() != name.size() + 8 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
        entry[name.size() + 1] != '.') {
        return false;
    }
    for (char c : entry.substr(name.size() + 2)) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Removes the temporaries that earlier writes of `name` left behind in
// `folder`. A write in progress (here or in another process) holds a lock on
// its temporary, so only abandoned ones can be locked and are removed.
void remove_stale_temporaries(const std::string& folder, const std::string& name) {
    const std::string dir = folder.empty() ? "." : folder;
    const handle<DIR, ::closedir> listing(::opendir(dir.c_str()));
    if (!listing) return;
    const int dir_fd = ::dirfd(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        if (!is_our_temporary(entry->d_name, name)) continue;
        Fd fd(openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat opened, named;
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            opened.st_uid != ::geteuid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        // Still the file that was locked under that name.
        if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == opened.st_ino &&
            named.st_dev == opened.st_dev) {
            unlinkat(dir_fd, entry->d_name, 0);
        }
    }
}

// A new temporary beside the target, locked for as long as `lock` stays open.
// A cleaner may have removed it between its creation and the lock; then
// another is made.
Result<std::pair<std::string, Fd>> make_locked_temporary(const std::string& folder, const std::string& name,
                                                         Fd& lock) {
    for (int attempt = 0;; ++attempt) {
        std::string temp = folder + "." + name + ".XXXXXX";
        Fd file(mkstemp(temp.data()));
        if (file.get() < 0) return fail(last_os_error_text());
        // The lock only keeps cleaners away; a write goes ahead without it.
        lock = Fd(::dup(file.get()));
        if (lock.get() >= 0) (void)::flock(lock.get(), LOCK_EX);
        struct stat st;
        if (attempt < 3 && ::fstat(file.get(), &st) == 0 && st.st_nlink == 0) {
            lock.reset();
            continue;
        }
        return std::pair<std::string, Fd>(std::move(temp), std::move(file));
    }
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomic(const std::string& path, std::string_view data,
                                                         mode_t new_file_mode) {
    auto target = final_target(path);
    if (!target) return std::unexpected(AtomicWriteError{true, target.error()});
    const auto [folder, name] = split_folder(*target);
    struct stat existing;
    const bool exists = ::stat(target->c_str(), &existing) == 0;
    // A folder in the file's place cannot be opened for writing: that is the
    // failure, not the rename that would come after a temporary was written.
    if (exists && S_ISDIR(existing.st_mode)) return std::unexpected(AtomicWriteError{true, os_error_text(EISDIR)});
    const mode_t mode = exists && S_ISREG(existing.st_mode) ? (existing.st_mode & 07777) : new_file_mode;

    Fd lock;  // keeps the temporary locked until it has its final name
    auto made = make_locked_temporary(folder, name, lock);
    if (!made) return std::unexpected(AtomicWriteError{true, made.error()});
    const std::string& temp = made->first;
    Fd& file = made->second;
    auto cleanup_fail = [&](std::string text) {
        unlink(temp.c_str());
        return std::unexpected(AtomicWriteError{false, std::move(text)});
    };
    if (fchmod(file.get(), mode) != 0) return cleanup_fail(last_os_error_text());
    if (auto r = write_all(file.get(), data); !r) return cleanup_fail(r.error());
    if (fsync(file.get()) != 0) return cleanup_fail(last_os_error_text());
    if (file.close() != 0) return cleanup_fail(last_os_error_text());
    if (rename(temp.c_str(), target->c_str()) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        // A folder made in its place meanwhile: as above.
        return std::unexpected(AtomicWriteError{error == EISDIR, os_error_text(error)});
    }
    lock.reset();
    remove_stale_temporaries(folder, name);
    return {};
}

}  // namespace quillfen::sys
