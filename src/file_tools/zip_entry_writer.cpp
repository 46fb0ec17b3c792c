// Writing a checked entry's content: inflated whole by libdeflate where it
// fits a bounded buffer, streamed through ISA-L's inflate where it does not,
// read through libzip where libzip alone knows the method.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "file_tools/zip_internal.hpp"

namespace quillfen::archive::detail {
namespace {

// A piece of an entry streamed: big enough that the calls are few.
constexpr std::size_t kPiece = 256 << 10;

// A share of the budget, given back however the entry ends.
class EntryShare {
public:
    EntryShare(ByteBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) { budget_.take(bytes_); }
    ~EntryShare() { budget_.give(bytes_); }
    EntryShare(const EntryShare&) = delete;
    EntryShare& operator=(const EntryShare&) = delete;

private:
    ByteBudget& budget_;
    std::uint64_t bytes_;
};

std::unexpected<std::string> too_much() { return std::unexpected(std::string("more data than the entry declares")); }
std::unexpected<std::string> damaged_entry() { return std::unexpected(std::string("damaged entry")); }

// Reads `size` bytes of the archive at `pos`; the error says why not.
std::expected<void, std::string> read_archive(int fd, std::uint64_t pos, unsigned char* p, std::size_t size) {
    while (size > 0) {
        const ssize_t n = sys::pread(fd, p, size, static_cast<off_t>(pos));
        if (n < 0) return std::unexpected("cannot read the archive: " + last_os_error_text());
        if (n == 0) return std::unexpected(std::string("the archive ends early"));
        p += n;
        pos += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> write_out(int out, const unsigned char* p, std::size_t size) {
    return sys::write_all(out, std::string_view(reinterpret_cast<const char*>(p), size));
}

std::uint32_t crc_of(std::uint32_t crc, const unsigned char* p, std::size_t size) {
    return static_cast<std::uint32_t>(libdeflate_crc32(crc, p, size));
}

}  // namespace

void ByteBudget::take(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    bytes = std::min(bytes, limit_);
    // In turn: a large share is not passed over by small ones for ever.
    const std::uint64_t ticket = next_ticket_++;
    freed_.wait(lock, [&] { return ticket == serving_ && used_ + bytes <= limit_; });
    used_ += bytes;
    ++serving_;
    freed_.notify_all();  // the next in line may fit beside this one
}

void ByteBudget::give(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        used_ -= std::min(bytes, limit_);
    }
    freed_.notify_all();
}

EntryWriter::EntryWriter(int archive_fd, zip_t* za, std::mutex& zip_mutex, ByteBudget& budget)
    : archive_fd_(archive_fd), za_(za), zip_mutex_(zip_mutex), budget_(budget) {}

EntryWriter::~EntryWriter() {
    if (whole_) libdeflate_free_decompressor(whole_);
}

std::expected<void, std::string> EntryWriter::write(const Entry& e, int out) {
    if (!e.direct) return write_through_libzip(e, out);
    if (e.size <= kWhole && e.comp_size <= kWhole - e.size) return write_whole(e, out);
    return write_streamed(e, out);
}

std::expected<void, std::string> EntryWriter::write_whole(const Entry& e, int out) {
    // A stored entry's data is its content; one that holds more or less
    // than it declares is wrong either way.
    if (!e.deflated && e.comp_size != e.size) return e.comp_size > e.size ? too_much() : damaged_entry();
    const std::uint64_t bytes = e.deflated ? e.comp_size + e.size : e.size;
    const EntryShare share(budget_, bytes);
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[std::max<std::uint64_t>(bytes, 1)]);
    unsigned char* const content = buffer.get() + (e.deflated ? e.comp_size : 0);
    const auto size = static_cast<std::size_t>(e.size);
    if (auto r = read_archive(archive_fd_, e.data_offset, buffer.get(), static_cast<std::size_t>(e.comp_size)); !r)
        return r;
    if (e.deflated) {
        if (!whole_ && !(whole_ = libdeflate_alloc_decompressor())) return std::unexpected(std::string("out of memory"));
        std::size_t got = 0;
        // Room for exactly what the entry declares: a stream that goes on
        // past it runs out of room.
        const auto rc = libdeflate_deflate_decompress_ex(whole_, buffer.get(), static_cast<std::size_t>(e.comp_size),
                                                         content, size, nullptr, &got);
        if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return too_much();
        if (rc != LIBDEFLATE_SUCCESS || got != size) return damaged_entry();
    }
    if (crc_of(0, content, size) != e.crc) return damaged_entry();
    return write_out(out, content, size);
}

std::expected<void, std::string> EntryWriter::write_streamed(const Entry& e, int out) {
    if (!e.deflated && e.comp_size != e.size) return e.comp_size > e.size ? too_much() : damaged_entry();
    const EntryShare share(budget_, 2 * kPiece);
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[2 * kPiece]);
    unsigned char* const in = buffer.get();
    unsigned char* const piece = in + kPiece;
    std::uint32_t crc = 0;
    if (!e.deflated) {
        for (std::uint64_t at = 0; at < e.size;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, e.size - at));
            if (auto r = read_archive(archive_fd_, e.data_offset + at, piece, n); !r) return r;
            crc = crc_of(crc, piece, n);
            if (auto w = write_out(out, piece, n); !w) return w;
            at += n;
        }
        return crc == e.crc ? std::expected<void, std::string>{} : damaged_entry();
    }
    // ISA-L inflates about twice as fast as zlib, in the same bounded memory.
    const std::unique_ptr<inflate_state> z(new inflate_state);
    isal_inflate_init(z.get());
    z->crc_flag = ISAL_DEFLATE;  // raw: the archive has its own framing
    std::uint64_t read_to = e.data_offset, written = 0;
    const std::uint64_t data_end = e.data_offset + e.comp_size;
    while (z->block_state != ISAL_BLOCK_FINISH) {
        if (z->avail_in == 0 && read_to < data_end) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, data_end - read_to));
            if (auto r = read_archive(archive_fd_, read_to, in, n); !r) return r;
            read_to += n;
            z->next_in = in;
            z->avail_in = static_cast<std::uint32_t>(n);
        }
        // One byte beyond what is left tells a stream that goes on.
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, e.size - written + 1));
        z->next_out = piece;
        z->avail_out = static_cast<std::uint32_t>(room);
        const bool input_left = z->avail_in > 0 || read_to < data_end;
        if (isal_inflate(z.get()) != ISAL_DECOMP_OK) return damaged_entry();
        const std::size_t produced = room - z->avail_out;
        // All of the data taken, and the stream not ended.
        if (produced == 0 && !input_left && z->block_state != ISAL_BLOCK_FINISH) return damaged_entry();
        written += produced;
        if (written > e.size) return too_much();
        crc = crc_of(crc, piece, produced);
        if (auto w = write_out(out, piece, produced); !w) return w;
    }
    if (written != e.size || crc != e.crc) return damaged_entry();
    return {};
}

// Methods libzip alone reads (bzip2, encryption it then refuses for want of
// a password): one entry at a time, as libzip reads one archive so.
std::expected<void, std::string> EntryWriter::write_through_libzip(const Entry& e, int out) {
    const EntryShare share(budget_, kPiece);
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kPiece]);
    const std::lock_guard lock(zip_mutex_);
    ZipFile zf(zip_fopen_index(za_, e.index, 0));
    if (!zf) return std::unexpected(std::string(zip_strerror(za_)));
    std::uint64_t written = 0;
    while (true) {
        const std::uint64_t left = e.size - written;
        const std::uint64_t ask = left < kPiece ? left + 1 : kPiece;
        const zip_int64_t n = zip_fread(zf.get(), buffer.get(), ask);
        if (n < 0) return std::unexpected(std::string(zip_file_strerror(zf.get())));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        if (written > e.size) return too_much();
        if (auto w = write_out(out, buffer.get(), static_cast<std::size_t>(n)); !w) return w;
    }
    // Closing checks the entry's checksum: its answer counts. libzip lets
    // an entry end short of its declared size; the other ways do not.
    if (zip_fclose(zf.release()) != 0 || written != e.size) return damaged_entry();
    return {};
}

}  // namespace quillfen::archive::detail
