#include "file_tools/zip_archive_file.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/handle.hpp"
#include "core/sys_io.hpp"

namespace quillfen::archive::detail {

zip_int64_t ArchiveFile::call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT:
        // No archive to read: a new one is made.
        zip_error_set(&error_, ZIP_ER_READ, ENOENT);
        return -1;
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
        return 0;
    case ZIP_SOURCE_COMMIT_WRITE:
        return flush() && trim() ? 0 : -1;
    case ZIP_SOURCE_WRITE:
        return write(static_cast<const unsigned char*>(data), static_cast<std::size_t>(len)) ? static_cast<zip_int64_t>(len)
                                                                                             : -1;
    case ZIP_SOURCE_SEEK_WRITE: {
        const zip_int64_t to = zip_source_seek_compute_offset(pos_, end_, data, len, &error_);
        if (to < 0) return -1;
        pos_ = static_cast<std::uint64_t>(to);
        return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(pos_);
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
    default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

bool ArchiveFile::failed_io(int code) {
    if (!io_errno_) io_errno_ = code;
    zip_error_set(&error_, ZIP_ER_WRITE, code);
    return false;
}

bool ArchiveFile::read_at(std::uint64_t at, unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = sys::pread(fd_, p, n, static_cast<off_t>(at));
        if (got < 0) return failed_io(errno);
        if (got == 0) return failed_io(EIO);  // what was written is not there
        p += got;
        at += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool ArchiveFile::write_at(std::uint64_t at, const unsigned char* p, std::size_t n) {
    if (sys::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0) return failed_io(errno);
    if (const int code = sys::write_all_or_errno(fd_, std::string_view(reinterpret_cast<const char*>(p), n)))
        return failed_io(code);
    written_end_ = std::max(written_end_, at + n);
    return true;
}

bool ArchiveFile::flush() {
    if (window_.empty()) return true;
    const bool ok = write_at(base_, window_.data(), window_.size());
    window_.clear();
    return ok;
}

bool ArchiveFile::write(const unsigned char* p, std::size_t n) {
    // Outside the window, or beyond its room: what it holds goes out first.
    if (!window_.empty() && (pos_ < base_ || pos_ > base_ + window_.size() || pos_ + n > base_ + kWindow)) {
        if (!flush()) return false;
    }
    if (window_.empty()) base_ = pos_;
    if (n > kWindow) {
        if (!write_at(pos_, p, n)) return false;
    } else {
        const std::size_t at = static_cast<std::size_t>(pos_ - base_);
        if (window_.size() < at + n) window_.resize(at + n);
        if (n) std::memcpy(window_.data() + at, p, n);
    }
    pos_ += n;
    end_ = std::max(end_, pos_);
    return true;
}

// What lies beyond the archive's end (the tail of a deflated form that was
// stored smaller, when nothing after it covered it) is cut off.
bool ArchiveFile::trim() {
    if (written_end_ <= end_) return true;
    if (sys::ftruncate(fd_, static_cast<off_t>(end_)) != 0) return failed_io(errno);
    written_end_ = end_;
    return true;
}

std::optional<ArchiveFile::Stored> ArchiveFile::store_inflated(std::uint64_t begin) {
    if (!flush()) return std::nullopt;
    const std::uint64_t end = pos_;
    z_stream z{};
    // Raw deflate (negative window bits), as the entry's data is.
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    const handle<z_stream, inflateEnd> inflater(&z);
    std::vector<unsigned char> in, out(kWindow);
    std::uint64_t read_to = begin, write_to = begin;
    // Reads more of the stream after what inflate has not taken yet.
    auto more = [&] {
        const std::size_t left = z.avail_in;
        if (left) std::memmove(in.data(), z.next_in, left);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, end - read_to));
        in.resize(left + want);
        if (!read_at(read_to, in.data() + left, want)) return false;
        read_to += want;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(left + want);
        return true;
    };
    Stored stored{0, static_cast<std::uint32_t>(crc32(0, nullptr, 0))};
    for (;;) {
        if (z.avail_in == 0 && read_to < end && !more()) return std::nullopt;
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::nullopt;
        const std::size_t n = out.size() - z.avail_out;
        // The stored bytes run behind the deflated ones, all but the few
        // that deflating saved where something compressed: whatever of the
        // stream they would cover is read before they are written.
        while (write_to + n > read_to && read_to < end)
            if (!more()) return std::nullopt;
        if (n && !write_at(write_to, out.data(), n)) return std::nullopt;
        stored.crc = static_cast<std::uint32_t>(crc32(stored.crc, out.data(), static_cast<uInt>(n)));
        stored.size += n;
        write_to += n;
        if (rc == Z_STREAM_END) break;
        if (n == 0 && z.avail_in == 0 && read_to >= end) return std::nullopt;  // the stream ends early
    }
    pos_ = end_ = write_to;
    return stored;
}

zip_int64_t archive_file_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<ArchiveFile*>(userdata)->call(data, len, cmd);
}

}  // namespace quillfen::archive::detail
