#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sys_io.hpp"

namespace quillfen::file_copy {

// Which side of a copy failed, and the system's code.
struct CopyError {
    bool reading;
    int code;
};

// Moves bytes from `in` (read at `pos`, which advances) to `out` (written at
// its own position) until `limit` bytes are done or `in` ends. The kernel
// copies where it can (copy_file_range: no trip through user memory); on any
// refusal the rest goes through `buffer`, whose failure then tells exactly
// which side broke. Answers the count moved.
class Copier {
public:
    explicit Copier(std::size_t buffer_size) : buffer_size_(buffer_size) {}
    std::expected<std::uint64_t, CopyError> copy(int in, std::uint64_t& pos, int out, std::uint64_t limit);
    // Reads at most `size` bytes at `pos` into the buffer (retrying EINTR).
    std::expected<std::size_t, CopyError> read_some(int in, std::uint64_t pos, std::size_t size);
    const char* data() const { return buffer_.data(); }

private:
    void ensure_buffer();
    std::size_t buffer_size_;
    std::vector<char> buffer_;
    bool kernel_copy_ = true;
};

// Opens `path` (links followed) for reading, but only a regular file: a
// named pipe would block the open or its reads for good, and a device may
// never end. `text` is the I/O error text or the not-a-regular-file text;
// `reading` tells a refusal that reading would have met (a folder answers
// EISDIR, as its first read would) from a failure to open.
struct OpenFailure {
    bool reading;
    std::string text;
};
std::expected<sys::Fd, OpenFailure> open_regular(const std::string& path);

// The platform's file copy: `to` is created or replaced with the bytes and
// permission bits of `from` (links followed),
// which must be a regular file. The error is the I/O error text.
Result<void> copy_file(const std::string& from, const std::string& to);

}  // namespace quillfen::file_copy
