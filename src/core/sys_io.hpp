#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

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

// Writes all of `data`, retrying on EINTR and after short writes. The error is
// the I/O error text.
Result<void> write_all(int fd, std::string_view data);

// Reads a whole file as UTF-8 text: the I/O error text on failure, or
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::string& path);

bool is_valid_utf8(std::string_view text);

// Replaces `path` with `data` through a temporary file of a unique name in the
// same folder, renamed over it once complete, so a failed write never leaves a
// half-written file behind.
struct AtomicWriteError {
    bool creating;     // true: the temporary file could not be created
    std::string text;  // the I/O error text
};
std::expected<void, AtomicWriteError> write_file_atomic(const std::string& path, std::string_view data,
                                                         mode_t mode = 0644);

}  // namespace quillfen::sys
