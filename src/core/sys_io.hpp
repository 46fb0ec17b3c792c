#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace quillfen::sys {

// The system calls that can fail on a full disk or a dying device go through
// this table, so tests can make them fail (ENOSPC, EINTR, a short write) and
// reach the error paths that a healthy machine never shows.
struct Ops {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*mkstemp)(char* templ);
    int (*fsync)(int fd);
};

Ops& ops();
void reset_ops();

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
    void reset() {
        if (fd_ >= 0) ops().close(fd_);
        fd_ = -1;
    }
    // Closes now and reports the result: for an output, a failed close can be
    // a failed write.
    int close() { return ops().close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// A file being written in a folder that takes its name only once complete.
// Where the file system allows it the file has no name at all until then
// (O_TMPFILE), so even a process killed midway leaves nothing behind; where
// it does not, the file has a hidden unique name, removed on every failure
// the process lives through. Dropping it uncommitted discards the file.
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
    void discard();

private:
    PendingFile(Fd dir, Fd fd, std::string temp_name)
        : dir_(std::move(dir)), fd_(std::move(fd)), temp_name_(std::move(temp_name)) {}
    Fd dir_;
    Fd fd_;
    std::string temp_name_;  // empty while the file has no name
};

// Writes all of `data`, retrying on EINTR and after short writes. The error is
// the I/O error text.
Result<void> write_all(int fd, std::string_view data);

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
