#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace quillfen::sys {

// Every system call that touches a file's content or name goes through this
// table, so tests can make any of them fail (ENOSPC, EIO, EINTR, a short
// write) and reach the error paths that a healthy machine never shows. Code
// calls the functions below, not the table: they count the call for a
// `FailCall` guard and retry an interrupted call.
struct Ops {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*mkstemp)(char* templ);
    int (*fsync)(int fd);
    int (*openat)(int dir_fd, const char* path, int flags, mode_t mode);
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t pos);
    off_t (*lseek)(int fd, off_t pos, int whence);
    int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
    int (*unlink)(const char* path);
    int (*unlinkat)(int dir_fd, const char* path, int flags);
    int (*mkdir)(const char* path, mode_t mode);
    int (*mkdirat)(int dir_fd, const char* path, mode_t mode);
    int (*fchmod)(int fd, mode_t mode);
    int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
    ssize_t (*copy_file_range)(int in, off_t* in_pos, int out, off_t* out_pos, size_t size, unsigned flags);
    ssize_t (*readlink)(const char* path, char* buffer, size_t size);
    int (*ftruncate)(int fd, off_t size);
};

Ops& ops();
void reset_ops();

// The calls of the table, one name each, for the test guard below.
enum class Op {
    open, read, write, close, rename, mkstemp, fsync, openat, pread, lseek, renameat2, unlink, unlinkat, mkdir,
    mkdirat, fchmod, linkat, copy_file_range, readlink, ftruncate,
};
inline constexpr int op_count = static_cast<int>(Op::ftruncate) + 1;
const char* op_name(Op op);

// Calls `call` again for as long as it fails with EINTR: a signal that lands
// mid-call is no failure of the file.
template <typename Call>
auto retry_eintr(Call&& call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (r >= 0 || errno != EINTR) return r;
    }
}

// The system calls, through the table, each interrupted call retried (but
// close: the descriptor is gone even when close reports EINTR).
int open(const char* path, int flags, mode_t mode = 0);
int openat(int dir_fd, const char* path, int flags, mode_t mode = 0);
ssize_t read(int fd, void* buffer, size_t size);
ssize_t pread(int fd, void* buffer, size_t size, off_t pos);
ssize_t write(int fd, const void* buffer, size_t size);
off_t lseek(int fd, off_t pos, int whence);
int close(int fd);
int fsync(int fd);
int rename(const char* from, const char* to);
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int unlink(const char* path);
int unlinkat(int dir_fd, const char* path, int flags);
int mkdir(const char* path, mode_t mode);
int mkdirat(int dir_fd, const char* path, mode_t mode);
int fchmod(int fd, mode_t mode);
int mkstemp(char* templ);
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
ssize_t copy_file_range(int in, off_t* in_pos, int out, off_t* out_pos, size_t size, unsigned flags);
ssize_t readlink(const char* path, char* buffer, size_t size);
int ftruncate(int fd, off_t size);

// For tests: while the guard lives, the `nth` call (from 1) of `op` fails
// with `error` without reaching the system; every call is counted, so a
// guard with `nth` 0 fails nothing and tells how many calls a run makes.
// One guard at a time, on the thread that runs the code under test; the
// calls that code makes on worker threads count too (which of them is the
// `nth` then depends on how the threads ran).
class FailCall {
public:
    FailCall(Op op, int nth, int error);
    explicit FailCall() : FailCall(Op::open, 0, 0) {}
    FailCall(const FailCall&) = delete;
    FailCall& operator=(const FailCall&) = delete;
    ~FailCall();
    int calls(Op op) const { return counts_[static_cast<int>(op)].load(); }
    bool fired() const { return fired_.load(); }

private:
    friend bool fail_this_call(Op op);
    Op op_;
    int nth_;
    int error_;
    std::atomic<bool> fired_ = false;
    std::atomic<int> counts_[op_count] = {};
};

// Owns a file descriptor and closes it (through the table above) when
// dropped, so no early return leaks one.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Hands the descriptor over to an owner that closes it itself.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) sys::close(fd_);
        fd_ = -1;
    }
    // Closes now and reports the result: for an output, a failed close can be
    // a failed write.
    int close() { return sys::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// A file being written in a folder that takes its name only once complete.
// Where the file system allows it the file has no name at all until then
// (O_TMPFILE), so even a process killed midway leaves nothing behind; where
// it does not, the file has a hidden unique name, removed on every failure
// the process lives through. Dropping it uncommitted discards the file. It is
// open for reading as well as writing.
class PendingFile {
public:
    // `dir_fd` is duplicated; the caller keeps its own descriptor. The error
    // is the I/O error text.
    static Result<PendingFile> create(int dir_fd, mode_t mode);
    PendingFile(PendingFile&& o) noexcept
        : dir_(std::move(o.dir_)), fd_(std::move(o.fd_)), temp_name_(std::exchange(o.temp_name_, {})) {}
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile() { discard(); }

    int fd() const { return fd_.get(); }
    // Closes the file and gives it `name` in the folder, replacing a file of
    // that name. The error is the I/O error text; the file is gone then.
    Result<void> commit(const std::string& name);
    // Closes the complete file under a hidden unique name (see `hidden_name`)
    // and answers that name: from then on the file is the caller's, to rename
    // or remove. For outputs that must all be complete before any of them
    // takes its name. The error is the I/O error text; the file is gone then.
    Result<std::string> park();
    void discard();

private:
    PendingFile(Fd dir, Fd fd, std::string temp_name)
        : dir_(std::move(dir)), fd_(std::move(fd)), temp_name_(std::move(temp_name)) {}
    Fd dir_;
    Fd fd_;
    std::string temp_name_;  // empty while the file has no name
};

// A hidden name (".quillfen-<random>.tmp") no other file in a folder is
// likely to have: the name pending files have while they are not yet theirs.
std::string hidden_name();

// Writes all of `data`, retrying on EINTR and after short writes. The error is
// the I/O error text.
Result<void> write_all(int fd, std::string_view data);
// The same, answering 0 or the failure's code (EIO for a write that took nothing).
int write_all_or_errno(int fd, std::string_view data);

// Reads a whole file as UTF-8 text: the I/O error text on failure, or
// "stream did not contain valid UTF-8". Only a regular file is read (a FIFO
// or a device is refused without waiting on it), and at most `max_bytes` of
// it: a larger file is refused whole.
Result<std::string> read_text_file(const std::string& path, std::size_t max_bytes = SIZE_MAX);

bool is_valid_utf8(std::string_view text);
// Bytes shown as text: every maximal ill-formed sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Replaces `path` with `data` through a temporary file of a unique name in the
// same folder, renamed over it once complete, so a failed write never leaves a
// half-written file behind. A symbolic link at `path` is written through: its
// target is replaced and the link stays. The file keeps the mode it had;
// a new one gets `new_file_mode`. Temporaries of earlier writes that were
// interrupted (by a kill, a crash) are removed after a successful one.
struct AtomicWriteError {
    bool creating;     // true: the temporary file could not be created
    std::string text;  // the I/O error text
};
std::expected<void, AtomicWriteError> write_file_atomic(const std::string& path, std::string_view data,
                                                         mode_t new_file_mode = 0644);

}  // namespace quillfen::sys
