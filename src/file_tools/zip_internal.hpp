// What the zip writer, checker and extractor share: libzip's handles, the
// error helpers, and an entry of an archive being extracted.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle.hpp"
#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "file_tools/archive.hpp"

struct libdeflate_decompressor;

namespace quillfen::archive::detail {

using sys::Fd;
using Zip = handle<zip_t, zip_discard>;
using ZipFile = handle<zip_file_t, zip_fclose>;
using ZipSource = handle<zip_source_t, zip_source_free>;

inline ArchiveError failed(std::string why) { return ArchiveError{false, std::move(why)}; }

// A libzip error as a start error when the system refused the file itself.
inline ArchiveError from_zip_error(zip_error_t* ze, bool opening) {
    int sys = zip_error_code_system(ze);
    std::string text = zip_error_strerror(ze);
    int code = zip_error_code_zip(ze);
    bool system_side = zip_error_system_type(ze) == ZIP_ET_SYS && sys != 0;
    if (system_side && (opening || code == ZIP_ER_TMPOPEN)) return ArchiveError{true, os_error_text(sys)};
    return failed(text);
}

// The error of a failed open, as `judge` makes it of libzip's code.
template <typename Judge>
ArchiveError from_zip_code(int code, Judge judge) {
    zip_error_t storage;
    zip_error_init_with_code(&storage, code);
    const handle<zip_error_t, zip_error_fini> ze(&storage);
    return judge(ze.get());
}

// An entry of an archive to extract, as checked.
struct Entry {
    zip_uint64_t index;
    std::vector<std::string> parts;  // normalised components
    enum Kind { file, folder, link } kind;
    std::string link_target;
    zip_uint32_t mode;
    std::uint64_t size;  // the uncompressed size the entry declares
    std::optional<std::int64_t> mtime;  // seconds since 1970
    // Where its data lies and how it is packed, as libzip reads it: an entry
    // stored or deflated and not encrypted is read from the archive directly
    // (`direct`), any other through libzip.
    std::uint64_t data_offset = 0, comp_size = 0;
    std::uint32_t crc = 0;
    bool direct = false, deflated = false;
};

// The first `count` components joined by "/".
inline std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// What an entry's central record tells that libzip does not.
struct Record {
    // The name is UTF-8 by the archive's word: the UTF-8 flag, or the
    // Info-ZIP Unicode path field, from which libzip then takes the name.
    bool utf8_name = false;
    // Where the entry's data begins, past its local header.
    std::uint64_t data_offset = 0;
    // libzip's stat of the entry (each stat reads the time zone anew).
    zip_stat_t stat{};
};

// libzip reads each entry from where its central record points, so
// records pointing into one shared stream would unpack it once per record:
// a megabyte on disk writing gigabytes. The central directory is read here
// (libzip does not tell the offsets) and every entry's local header and
// data must lie apart from every other's. Answers each entry's record.
std::expected<std::vector<Record>, std::string> check_entry_ranges(zip_t* za, int fd, std::uint64_t file_size);

// Every entry of the archive (`records` its records), checked before
// anything is written: none may leave `output_dir`, replace the archive
// (`archive`), or be reached through a link.
std::expected<std::vector<Entry>, std::string> check_entries(zip_t* za, const std::vector<Record>& records,
                                                             const std::string& output_dir, const struct stat& archive);

// Bytes that entries being unpacked side by side may hold at once: each
// takes its share before it allocates and gives it back once written, so
// what the archive claims never decides how much memory is in use.
class ByteBudget {
public:
    explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
    // Waits until `bytes` (at most the limit) fit beside what others hold.
    void take(std::uint64_t bytes);
    void give(std::uint64_t bytes);
    std::uint64_t limit() const { return limit_; }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    const std::uint64_t limit_;
    std::uint64_t used_ = 0;
    std::uint64_t next_ticket_ = 0, serving_ = 0;
};

// Writes the content of file entries to descriptors, checking each against
// its record: no byte more or fewer than it declares, and its CRC-32. A
// direct entry whose data and content fit a bounded buffer is inflated at
// once by libdeflate, a larger one streamed through ISA-L, and any other
// entry read through libzip (which one thread at a time may use, under
// `zip_mutex`). One per thread: it keeps its inflaters.
class EntryWriter {
public:
    EntryWriter(int archive_fd, zip_t* za, std::mutex& zip_mutex, ByteBudget& budget);
    ~EntryWriter();
    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

    // The error names what went wrong, not the entry.
    std::expected<void, std::string> write(const Entry& e, int out);

    // An entry of data and content together no larger than this is
    // inflated whole.
    static constexpr std::uint64_t kWhole = 16 << 20;

private:
    std::expected<void, std::string> write_whole(const Entry& e, int out);
    std::expected<void, std::string> write_streamed(const Entry& e, int out);
    std::expected<void, std::string> write_through_libzip(const Entry& e, int out);

    int archive_fd_;
    zip_t* za_;
    std::mutex& zip_mutex_;
    ByteBudget& budget_;
    libdeflate_decompressor* whole_ = nullptr;
};

}  // namespace quillfen::archive::detail
