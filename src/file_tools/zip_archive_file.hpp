// The file a zip is written into, as libzip's target: writes gathered in a
// window of memory, and the one rewrite libzip cannot do, an entry whose
// deflated data turned out no smaller than the file stored instead.
#pragma once

#include <zip.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quillfen::archive::detail {

// The archive as libzip writes it: an unnamed file in the destination's
// folder (see `sys::PendingFile`), named only once complete. libzip writes
// in small pieces and goes back to each entry's header once its data is
// written; a window of the file kept in memory takes both, so the file
// sees few, large writes.
class ArchiveFile {
public:
    explicit ArchiveFile(int fd) : fd_(fd) { zip_error_init(&error_); }
    ~ArchiveFile() { zip_error_fini(&error_); }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    // The system's error of the first failed read or write of the file, if any.
    int io_errno() const { return io_errno_; }
    // Where the next byte goes.
    std::uint64_t position() const { return pos_; }

    // The raw deflate stream from `begin` up to here (an entry's data, just
    // written) is replaced by the bytes it holds, inflated in place, and the
    // archive goes on after them: the entry is stored after all. Answers
    // their count and CRC-32; none on a failure (with `io_errno` set when
    // the file could not be read or written).
    struct Stored {
        std::uint64_t size;
        std::uint32_t crc;
    };
    std::optional<Stored> store_inflated(std::uint64_t begin);

    zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd);

private:
    static constexpr std::size_t kWindow = 1 << 20;

    bool failed_io(int code);
    bool read_at(std::uint64_t at, unsigned char* p, std::size_t n);
    bool write_at(std::uint64_t at, const unsigned char* p, std::size_t n);
    bool flush();
    bool write(const unsigned char* p, std::size_t n);
    bool trim();

    int fd_;
    zip_error_t error_;
    int io_errno_ = 0;
    std::uint64_t pos_ = 0, end_ = 0;
    std::uint64_t base_ = 0;         // where the window begins in the file
    std::uint64_t written_end_ = 0;  // the file's length, which may pass `end_` once an entry shrank
    std::vector<unsigned char> window_;
};

zip_int64_t archive_file_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd);

}  // namespace quillfen::archive::detail
