// Checking a zip before anything of it is written: where each entry's data
// lies, and where each entry and link would land.
#include <iconv.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "file_tools/zip_internal.hpp"

namespace quillfen::archive::detail {
namespace {

std::int64_t signed_le32(const zip_uint8_t* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                     static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

// An entry's modification time: the extended-timestamp field (Info-ZIP,
// bsdtar), else the NTFS field (7-Zip, Windows), else the DOS time, which
// libzip reads as local time (into `zs`, the entry's stat).
std::optional<std::int64_t> entry_mtime(zip_t* za, zip_uint64_t idx, const zip_stat_t& zs) {
    for (zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
        zip_uint16_t len = 0;
        const zip_uint8_t* f = zip_file_extra_field_get_by_id(za, idx, 0x5455, 0, &len, where);
        if (f && len >= 5 && (f[0] & 1)) return signed_le32(f + 1);
    }
    zip_uint16_t len = 0;
    if (const zip_uint8_t* f = zip_file_extra_field_get_by_id(za, idx, 0x000a, 0, &len, ZIP_FL_CENTRAL)) {
        for (std::size_t i = 4; i + 4 <= len;) {
            const std::size_t tag = f[i] | f[i + 1] << 8, size = f[i + 2] | f[i + 3] << 8;
            if (i + 4 + size > len) break;
            if (tag == 1 && size >= 8) {
                std::uint64_t ticks = 0;  // 100 ns since 1601
                for (int b = 7; b >= 0; --b) ticks = ticks << 8 | f[i + 4 + b];
                return static_cast<std::int64_t>(ticks / 10000000) - 11644473600;
            }
            i += 4 + size;
        }
    }
    if (zs.valid & ZIP_STAT_MTIME) return static_cast<std::int64_t>(zs.mtime);
    return std::nullopt;
}

// The components of `name` between any of `separators`, "." and empty ones
// left out.
std::vector<std::string_view> split(std::string_view name, std::string_view separators) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= name.size()) {
        const std::size_t j = std::min(name.find_first_of(separators, i), name.size());
        const std::string_view c = name.substr(i, j - i);
        if (!c.empty() && c != ".") parts.push_back(c);
        i = j + 1;
    }
    return parts;
}

// Whether a backslash separates the components of names made on `opsys`:
// on the systems whose own separator it is (Windows, DOS, OS/2), as
// Windows' extraction reads every name. Elsewhere it is a character of a
// name, which Linux names (and so our own archives) may hold.
bool backslash_separates(zip_uint8_t opsys) {
    return opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_OS_2 || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT;
}

// Splits an entry name into components; none when it could leave the
// folder. Whichever system made it, a name is refused when it could leave
// the folder read either way: a root or a drive ("C:") at its start, or a
// ".." between slashes or backslashes.
std::optional<std::vector<std::string>> safe_parts(std::string_view name, bool backslash_separates) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> windows_way = split(name, "/\\");
    if (std::find(windows_way.begin(), windows_way.end(), "..") != windows_way.end()) return std::nullopt;
    if (!windows_way.empty() && windows_way[0].size() == 2 && windows_way[0][1] == ':' &&
        std::isalpha(static_cast<unsigned char>(windows_way[0][0])))
        return std::nullopt;
    std::vector<std::string> parts;
    for (const std::string_view c : backslash_separates ? windows_way : split(name, "/")) parts.emplace_back(c);
    return parts;
}

// Entry names as the system's file names hold them. Windows' own zip writer
// on a Chinese system stores names in the system's code page (GBK) without
// the UTF-8 flag, and Windows' extraction reads them so: such a name, made on
// DOS or Windows and not valid UTF-8, is decoded as GB18030, which holds
// GBK. Every other name keeps its bytes: one the archive calls UTF-8, one
// that reads as UTF-8, one that is not GB18030 either, and any name made
// elsewhere, where a file name is bytes (a Linux name in no encoding comes
// back as it went in, as unzip gives it).
class NameDecoder {
public:
    NameDecoder() = default;
    NameDecoder(const NameDecoder&) = delete;
    NameDecoder& operator=(const NameDecoder&) = delete;
    ~NameDecoder() {
        if (gb18030_ != kNone) ::iconv_close(gb18030_);
    }

    // `as_is`: the name is to keep its bytes, whatever they read as.
    std::string decoded(std::string raw, bool as_is) {
        if (as_is || sys::is_valid_utf8(raw)) return raw;
        // Opened once, for the first name that needs it.
        if (!tried_) {
            tried_ = true;
            gb18030_ = ::iconv_open("UTF-8", "GB18030");
        }
        if (gb18030_ == kNone) return raw;
        ::iconv(gb18030_, nullptr, nullptr, nullptr, nullptr);  // a fresh start
        // A GB18030 character of one to four bytes is at most four of UTF-8.
        std::string out(raw.size() * 3 + 4, '\0');
        char* in = raw.data();
        std::size_t in_left = raw.size();
        char* to = out.data();
        std::size_t to_left = out.size();
        if (::iconv(gb18030_, &in, &in_left, &to, &to_left) == static_cast<std::size_t>(-1) || in_left != 0) return raw;
        out.resize(out.size() - to_left);
        return sys::is_valid_utf8(out) ? out : raw;
    }

private:
    static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
    iconv_t gb18030_ = kNone;
    bool tried_ = false;
};

// Where a link's target points, relative to the output folder; none when it
// leads outside it.
std::optional<std::vector<std::string>> resolve_link(const std::vector<std::string>& link_parts, std::string_view target) {
    // The system reads a target only up to a NUL, so what was judged here
    // would not be what the link points at.
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> at(link_parts.begin(), link_parts.end() - 1);
    std::size_t i = 0;
    while (i <= target.size()) {
        std::size_t j = std::min(target.find('/', i), target.size());
        std::string_view c = target.substr(i, j - i);
        if (c == "..") {
            if (at.empty()) return std::nullopt;
            at.pop_back();
        } else if (!c.empty() && c != ".") {
            at.emplace_back(c);
        }
        i = j + 1;
    }
    return at;
}

std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool read_at(int fd, std::uint64_t pos, void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        ssize_t n = sys::pread(fd, p, size, static_cast<off_t>(pos));
        if (n <= 0) return false;
        p += n;
        pos += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// What lies at the paths below the output folder, each looked at once:
// entries share their folders, and looking at each folder again for every
// entry in it cost more than unpacking the entries.
class OutputFolder {
public:
    explicit OutputFolder(const std::string& dir) : dir_(dir) {}
    enum class Kind { missing, link, other };

    // What lies at the first `count` components of `parts` (from 1).
    Kind at(const std::vector<std::string>& parts, std::size_t count) {
        std::string prefix = joined(parts, count);
        if (const auto it = seen_.find(prefix); it != seen_.end()) return it->second;
        Kind kind = Kind::missing;  // as everything below a missing folder is
        if (count == 1 || at(parts, count - 1) != Kind::missing) {
            struct stat st {};
            if (::lstat((dir_ + "/" + prefix).c_str(), &st) == 0) kind = S_ISLNK(st.st_mode) ? Kind::link : Kind::other;
            else if (errno != ENOENT) kind = Kind::other;
        }
        seen_.emplace(std::move(prefix), kind);
        return kind;
    }

    // Whether the entry at `parts` would be the archive itself, as a name
    // or through a link.
    bool is_archive(const std::vector<std::string>& parts, const struct stat& archive) {
        if (parts.size() > 1 && at(parts, parts.size() - 1) == Kind::missing) return false;
        const std::string path = dir_ + "/" + joined(parts, parts.size());
        struct stat st {};
        auto same = [&] { return st.st_dev == archive.st_dev && st.st_ino == archive.st_ino; };
        return (::lstat(path.c_str(), &st) == 0 && same()) || (::stat(path.c_str(), &st) == 0 && same());
    }

private:
    const std::string& dir_;
    std::unordered_map<std::string, Kind> seen_;
};

}  // namespace

namespace {

std::unexpected<std::string> damaged(const char* why) { return std::unexpected(std::string("damaged archive: ") + why); }

// The central directory as the end record (or its zip64 form) places it.
struct CentralDirectory {
    std::uint64_t count;
    std::vector<unsigned char> bytes;
};

std::expected<CentralDirectory, std::string> read_central_directory(int fd, std::uint64_t file_size) {
    constexpr std::uint64_t eocd_size = 22;
    if (file_size < eocd_size) return damaged("too short");
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, eocd_size + 0xFFFF);
    std::vector<unsigned char> tail(tail_size);
    if (!read_at(fd, file_size - tail_size, tail.data(), tail.size())) return damaged("unreadable end");
    // More than one end record would leave open which directory libzip
    // reads; an honest archive has one.
    std::optional<std::uint64_t> eocd;
    for (std::uint64_t i = tail_size - eocd_size + 1; i-- > 0;) {
        const unsigned char* p = tail.data() + i;
        if (le(p, 4) == 0x06054b50 && i + eocd_size + le(p + 20, 2) <= tail_size) {
            if (eocd) return damaged("two ends of central directory");
            eocd = i;
        }
    }
    if (!eocd) return damaged("no end of central directory");
    const unsigned char* e = tail.data() + *eocd;
    std::uint64_t count = le(e + 10, 2), cd_size = le(e + 12, 4), cd_offset = le(e + 16, 4);
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
        const std::uint64_t eocd_pos = file_size - tail_size + *eocd;
        unsigned char loc[20], z64[56];
        if (eocd_pos < sizeof loc || !read_at(fd, eocd_pos - sizeof loc, loc, sizeof loc) || le(loc, 4) != 0x07064b50 ||
            !read_at(fd, le(loc + 8, 8), z64, sizeof z64) || le(z64, 4) != 0x06064b50)
            return damaged("zip64 end of central directory");
        count = le(z64 + 32, 8);
        cd_size = le(z64 + 40, 8);
        cd_offset = le(z64 + 48, 8);
    }
    if (cd_offset > file_size || cd_size > file_size - cd_offset) return damaged("central directory outside the file");
    std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
    if (!read_at(fd, cd_offset, cd.data(), cd.size())) return damaged("unreadable central directory");
    return CentralDirectory{count, std::move(cd)};
}

// The zip64 field holds, in this order, whichever sizes and offset did not
// fit in the central record `c`.
void take_zip64_sizes(const unsigned char* c, const unsigned char* x, std::size_t extra_len, std::uint64_t& comp,
                      std::uint64_t& offset) {
    for (std::size_t i = 0; i + 4 <= extra_len;) {
        const std::size_t id = le(x + i, 2), len = le(x + i + 2, 2);
        if (i + 4 + len > extra_len) break;
        if (id == 0x0001) {
            const unsigned char* f = x + i + 4;
            std::size_t used = 0;
            auto take = [&](std::uint64_t& v) {
                if (v != 0xFFFFFFFF) return;
                if (used + 8 <= len) v = le(f + used, 8);
                used += 8;
            };
            std::uint64_t uncompressed = le(c + 24, 4);
            take(uncompressed);
            take(comp);
            take(offset);
        }
        i += 4 + len;
    }
}

// The name in the Info-ZIP Unicode path field of a central record's extra
// fields `x`, as libzip takes it in place of the stored `name`: the first
// such field, when its checksum is that of the stored name and it holds
// UTF-8 (WinRAR, for one, stores the code page's name and this field).
std::optional<std::string_view> unicode_path(std::string_view name, const unsigned char* x, std::size_t extra_len) {
    for (std::size_t i = 0; i + 4 <= extra_len;) {
        const std::size_t id = le(x + i, 2), len = le(x + i + 2, 2);
        if (i + 4 + len > extra_len) break;
        if (id == 0x7075) {
            const unsigned char* f = x + i + 4;
            const auto crc = crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
            if (len < 6 || f[0] != 1 || le(f + 1, 4) != crc) return std::nullopt;
            const std::string_view text(reinterpret_cast<const char*>(f + 5), len - 5);
            if (!sys::is_valid_utf8(text)) return std::nullopt;
            return text;
        }
        i += 4 + len;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<Record>, std::string> check_entry_ranges(zip_t* za, int fd, std::uint64_t file_size) {
    auto directory = read_central_directory(fd, file_size);
    if (!directory) return std::unexpected(directory.error());
    const std::uint64_t count = directory->count;
    const std::vector<unsigned char>& cd = directory->bytes;
    if (count != static_cast<std::uint64_t>(zip_get_num_entries(za, ZIP_FL_UNCHANGED)))
        return damaged("entry count differs from libzip's");
    struct Range {
        std::uint64_t begin, end;
    };
    std::vector<Range> ranges;
    std::vector<Record> records;
    std::size_t at = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (at + 46 > cd.size() || le(&cd[at], 4) != 0x02014b50) return damaged("central record");
        const unsigned char* c = &cd[at];
        std::uint64_t comp = le(c + 20, 4), offset = le(c + 42, 4);
        const std::size_t name_len = le(c + 28, 2), extra_len = le(c + 30, 2), comment_len = le(c + 32, 2);
        if (at + 46 + name_len + extra_len + comment_len > cd.size()) return damaged("central record");
        take_zip64_sizes(c, c + 46 + name_len, extra_len, comp, offset);
        // The same records libzip reads: name and compressed size agree.
        zip_stat_t zs;
        const char* zname = zip_get_name(za, k, ZIP_FL_ENC_RAW);
        const std::string_view stored(reinterpret_cast<const char*>(c + 46), name_len);
        const auto unicode = unicode_path(stored, c + 46 + name_len, extra_len);
        if (zip_stat_index(za, k, 0, &zs) != 0 || !(zs.valid & ZIP_STAT_COMP_SIZE) || zs.comp_size != comp || !zname ||
            (std::string_view(zname) != stored && std::string_view(zname) != unicode))
            return damaged("central record differs from libzip's");
        const bool utf8_flag = le(c + 8, 2) & 0x0800;
        unsigned char local[30];
        if (!read_at(fd, offset, local, sizeof local) || le(local, 4) != 0x04034b50) return damaged("local header");
        const std::uint64_t data = offset + 30 + le(local + 26, 2) + le(local + 28, 2);
        if (data > file_size || comp > file_size - data) return damaged("entry data outside the file");
        records.push_back(Record{utf8_flag || (unicode && std::string_view(zname) == *unicode), data, zs});
        ranges.push_back({offset, data + comp});
        at += 46 + name_len + extra_len + comment_len;
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end) return std::unexpected(std::string("entries share their data"));
    }
    return records;
}

namespace {

// Entry `idx` as checked on its own; none for the "./" that names the output
// folder itself.
std::expected<std::optional<Entry>, std::string> checked_entry(zip_t* za, zip_uint64_t idx, const Record& record,
                                                               NameDecoder& names, OutputFolder& output,
                                                               const struct stat& archive) {
    const char* raw = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    if (!raw) return std::unexpected(std::string("unreadable entry name"));
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_uint32_t mode = 0;
    const bool have_attributes = zip_file_get_external_attributes(za, idx, 0, &opsys, &attr) == 0;
    if (have_attributes && opsys == ZIP_OPSYS_UNIX) mode = attr >> 16;
    // Made on DOS or Windows: its backslashes separate, and a name in no
    // declared encoding is in the system's code page.
    const bool backslash = have_attributes && backslash_separates(opsys);
    const std::string name = names.decoded(raw, record.utf8_name || !backslash);
    auto parts = safe_parts(name, backslash);
    if (!parts) return std::unexpected("entry leaves the output folder: " + name);
    // No deeper than compression takes a tree: what we unpack we can pack again.
    if (parts->size() > kMaxDepth)
        return std::unexpected("entry lies deeper than " + std::to_string(kMaxDepth) + " levels: " + name);
    const zip_stat_t& zs = record.stat;
    if (!(zs.valid & ZIP_STAT_SIZE)) return std::unexpected("entry without a size: " + name);
    // "./" names the output folder itself, which exists; "." holding
    // data has nowhere to go, and dropping it would lose it silently.
    if (parts->empty()) {
        if (zs.size == 0) return std::nullopt;
        return std::unexpected("entry with data names the output folder: " + name);
    }
    Entry e{idx, std::move(*parts), Entry::file, {}, mode, zs.size, entry_mtime(za, idx, zs)};
    e.data_offset = record.data_offset;
    e.comp_size = zs.comp_size;  // the directory's, as checked against libzip's
    constexpr zip_uint64_t packing = ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((zs.valid & packing) == packing && zs.encryption_method == ZIP_EM_NONE &&
        (zs.comp_method == ZIP_CM_STORE || zs.comp_method == ZIP_CM_DEFLATE)) {
        e.direct = true;
        e.deflated = zs.comp_method == ZIP_CM_DEFLATE;
        e.crc = zs.crc;
    }
    if (name.back() == '/' || (backslash && name.back() == '\\')) e.kind = Entry::folder;
    else if ((e.mode & S_IFMT) == S_IFLNK) e.kind = Entry::link;
    if (e.kind == Entry::link) {
        if (zs.size > 4096) return std::unexpected("unusable link entry: " + name);
        zip_int64_t n = -1;
        std::string target(static_cast<std::size_t>(zs.size), '\0');
        if (const ZipFile zf(zip_fopen_index(za, idx, 0)); zf) n = zip_fread(zf.get(), target.data(), target.size());
        if (n != static_cast<zip_int64_t>(target.size())) return std::unexpected("unusable link entry: " + name);
        if (!resolve_link(e.parts, target)) return std::unexpected("link leads outside the output folder: " + name);
        e.link_target = std::move(target);
    }
    // The archive may not be written over while it is read, by whatever
    // name or link its own entry reaches it.
    if (e.kind != Entry::folder && output.is_archive(e.parts, archive))
        return std::unexpected("entry would overwrite the archive itself: " + name);
    return e;
}

std::expected<void, std::string> check_links(const std::vector<Entry>& entries, OutputFolder& output) {
    // Nothing may be reached through a link: not another entry, not a link's
    // own target (whose ".." would then climb from wherever that link points),
    // and not through a link that already sits in the output folder.
    std::set<std::string> links;
    for (const auto& e : entries)
        if (e.kind == Entry::link) links.insert(joined(e.parts, e.parts.size()));
    auto through_link = [&](const std::vector<std::string>& parts, std::size_t count) -> bool {
        for (std::size_t k = 1; k <= count; ++k) {
            std::string prefix = joined(parts, k);
            if (links.count(prefix) || output.at(parts, k) == OutputFolder::Kind::link) return true;
        }
        return false;
    };
    for (const auto& e : entries) {
        if (through_link(e.parts, e.parts.size() - 1))
            return std::unexpected("entry lies behind a link: " + joined(e.parts, e.parts.size()));
        if (e.kind == Entry::link) {
            // Walk the target step by step: each folder it passes must not be a link.
            std::vector<std::string> at(e.parts.begin(), e.parts.end() - 1);
            std::string_view t = e.link_target;
            std::size_t i = 0;
            while (i <= t.size()) {
                std::size_t j = std::min(t.find('/', i), t.size());
                std::string_view c = t.substr(i, j - i);
                bool last = j >= t.size();
                if (c == "..") at.pop_back();
                else if (!c.empty() && c != ".") at.emplace_back(c);
                if (!last && !at.empty() && through_link(at, at.size()))
                    return std::unexpected("link leads through a link: " + joined(e.parts, e.parts.size()));
                i = j + 1;
            }
        }
    }
    return {};
}

}  // namespace

std::expected<std::vector<Entry>, std::string> check_entries(zip_t* za, const std::vector<Record>& records,
                                                             const std::string& output_dir, const struct stat& archive) {
    std::vector<Entry> entries;
    NameDecoder names;
    OutputFolder output(output_dir);
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) != records.size())
        return std::unexpected(std::string("damaged archive: entry count differs from libzip's"));
    for (zip_int64_t i = 0; i < count; ++i) {
        auto e = checked_entry(za, static_cast<zip_uint64_t>(i), records[static_cast<std::size_t>(i)], names, output,
                               archive);
        if (!e) return std::unexpected(e.error());
        if (*e) entries.push_back(std::move(**e));
    }
    if (auto r = check_links(entries, output); !r) return std::unexpected(r.error());
    return entries;
}

}  // namespace quillfen::archive::detail
