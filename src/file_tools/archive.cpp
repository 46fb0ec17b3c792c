#include "file_tools/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/diag.hpp"
#include "core/handle.hpp"
#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "file_tools/deflate_pool.hpp"

namespace quillfen::platform {
namespace {

using sys::Fd;
using Zip = handle<zip_t, zip_discard>;
using ZipFile = handle<zip_file_t, zip_fclose>;
using ZipSource = handle<zip_source_t, zip_source_free>;

ArchiveError failed(std::string why) { return ArchiveError{false, std::move(why)}; }

// A libzip error as a start error when the system refused the file itself.
ArchiveError from_zip_error(zip_error_t* ze, bool opening) {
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

// ---- compression -----------------------------------------------------------

// A file up to this size is deflated whole by one worker; a larger one in
// chunks of this size, each primed with the 32 KiB before it.
constexpr std::size_t kChunk = 512 << 10;
constexpr std::size_t kHistory = 32 << 10;
// What may be read ahead of the entry libzip is writing: the inputs held,
// and as much again for their outputs (deflate never grows data by more
// than a few bytes per block), plus one set of compressors per thread.
constexpr std::size_t kAheadBytes = 8 << 20;
constexpr std::size_t kAheadJobs = 256;
constexpr std::size_t kSpareJobs = 8;
// Files up to this size are deflated several to a job, up to these bounds.
constexpr std::size_t kBatchFile = 64 << 10;
constexpr std::size_t kBatchBytes = 256 << 10;
constexpr std::size_t kBatchPieces = 128;
constexpr std::size_t kPieceWeight = 64;  // what a piece costs besides its bytes
constexpr unsigned kMaxThreads = 8;

// The entries' data as libzip pulls it, entry by entry in archive order.
// Every call comes from libzip on the calling thread; reading ahead happens
// there too, so the workers only ever deflate bytes in memory.
//
// One source serves every file entry: a source of its own per entry costs
// some 90 bytes, a sixth of all that 100,000 small files may take. libzip writes the entries in
// order, and for each: looks at its source, opens, reads, closes, looks
// again. So a look after a close is at the entry just written, any other
// look at the one about to be; opening moves on to it. A call out of that
// order fails the archive, and a look answered for the wrong entry lacks
// the checksum libzip needs: neither can write a wrong entry.
class Deflated {
public:
    Deflated(const std::vector<ZipInput>& inputs, const OpenInput& open, DeflatePool& pool)
        : inputs_(inputs), open_(open), pool_(pool), method_(inputs.size()), upcoming_(file_after(0)) {
        zip_error_init(&zip_error_);
    }
    ~Deflated() {
        for (auto& p : ahead_) pool_.drop(p.job.get());
        zip_error_fini(&zip_error_);
    }
    Deflated(const Deflated&) = delete;
    Deflated& operator=(const Deflated&) = delete;

    // The first input that could not be read, or a job that failed.
    const std::optional<ArchiveError>& error() const { return error_; }
    // The archive whose entries are set to be stored when deflating them
    // gains nothing.
    void attach(zip_t* za) { za_ = za; }

    zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        case ZIP_SOURCE_OPEN:
            if (phase_ != Phase::next || upcoming_ >= inputs_.size()) return fail_read(failed("entries out of order"));
            entry_ = upcoming_;
            phase_ = Phase::open;
            crc_ = 0;
            size_ = 0;
            ended_ = false;
            return read_ahead() ? 0 : -1;
        case ZIP_SOURCE_READ:
            if (phase_ != Phase::open) return fail_read(failed("entries out of order"));
            return read(static_cast<unsigned char*>(data), len);
        case ZIP_SOURCE_CLOSE:
            if (phase_ == Phase::open) phase_ = Phase::written;
            return 0;
        case ZIP_SOURCE_STAT: {
            // The data is deflate already: libzip writes it as it is. Before
            // it is read, the size is the one the file had when looked at
            // (which decides whether the entry needs zip64, as it did when
            // libzip deflated); once written, the real size and checksum.
            // Whether the entry is deflated or stored is decided at the first
            // look, once its first piece is deflated: libzip reads the
            // entry's method right after that look.
            auto* st = static_cast<zip_stat_t*>(data);
            if (phase_ == Phase::next && upcoming_ < inputs_.size() && !decide()) return -1;
            zip_stat_init(st);
            st->valid = ZIP_STAT_COMP_METHOD | ZIP_STAT_SIZE;
            const std::size_t which = phase_ == Phase::next ? upcoming_ : entry_;
            st->comp_method = which < inputs_.size() && method_[which] == kStored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
            if (phase_ == Phase::written && ended_) {
                st->size = size_;
                st->valid |= ZIP_STAT_CRC;
                st->crc = crc_;
                phase_ = Phase::next;
                upcoming_ = file_after(entry_ + 1);
            } else {
                const std::size_t at = phase_ == Phase::next ? upcoming_ : entry_;
                st->size = at < inputs_.size() ? inputs_[at].size : 0;
            }
            return sizeof(*st);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
            if (len < sizeof(zip_file_attributes_t)) return -1;
            auto* a = static_cast<zip_file_attributes_t*>(data);
            a->valid |= ZIP_FILE_ATTRIBUTES_VERSION_NEEDED;
            const std::size_t which = phase_ == Phase::next ? upcoming_ : entry_;
            a->version_needed = which < inputs_.size() && method_[which] == kStored ? 10 : 20;
            return sizeof(*a);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&zip_error_, data, len);
        case ZIP_SOURCE_FREE:
            return 0;
        default:
            zip_error_set(&zip_error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

private:
    struct Ahead {
        std::unique_ptr<DeflateJob> job;
        std::size_t weight;
    };

    zip_int64_t fail_read(std::optional<ArchiveError> e = std::nullopt) {
        if (e && !error_) error_ = std::move(e);
        zip_error_set(&zip_error_, ZIP_ER_READ, 0);
        return -1;
    }

    bool stop(ArchiveError e) {
        fail_read(std::move(e));
        return false;
    }

    std::size_t file_after(std::size_t i) const {
        while (i < inputs_.size() && (inputs_[i].folder || !inputs_[i].link_target.empty())) ++i;
        return i;
    }

    // Decides how the upcoming entry is written, from its first piece: a
    // small file by its whole deflated form, a larger one by its first
    // chunk's. False on a failure.
    bool decide() {
        if (method_[upcoming_] != kUndecided) return true;
        if (!read_ahead()) return false;
        if (ahead_.empty()) return stop(failed("entry data out of order"));
        DeflateJob* job = ahead_.front().job.get();
        if (piece_ >= job->pieces.size() || job->pieces[piece_].tag != upcoming_)
            return stop(failed("entry data out of order"));
        pool_.wait(job);
        if (job->failed) return stop(failed("out of memory while deflating"));
        const DeflateJob::Piece& p = job->pieces[piece_];
        const bool store = job->stored || p.out_size >= p.size;
        method_[upcoming_] = store ? kStored : kDeflated;
        // libzip would deflate a stored source itself unless told not to.
        if (store && zip_set_file_compression(za_, upcoming_, ZIP_CM_STORE, 0) != 0)
            return stop(failed(zip_strerror(za_)));
        return true;
    }

    zip_int64_t read(unsigned char* out, zip_uint64_t len) {
        while (!ended_) {
            if (!read_ahead()) return -1;
            if (ahead_.empty()) return fail_read(failed("entry data out of order"));
            DeflateJob* job = ahead_.front().job.get();
            if (piece_ >= job->pieces.size() || job->pieces[piece_].tag != entry_)
                return fail_read(failed("entry data out of order"));
            pool_.wait(job);
            if (job->failed) return fail_read(failed("out of memory while deflating"));
            const DeflateJob::Piece& p = job->pieces[piece_];
            const bool stored = method_[entry_] == kStored;
            const std::size_t out_size = stored ? p.size : p.out_size;
            const unsigned char* from = stored ? job->input.data() + p.begin : job->output.data() + p.out_begin;
            const std::size_t n = static_cast<std::size_t>(std::min<zip_uint64_t>(out_size - at_, len));
            std::memcpy(out, from + at_, n);
            at_ += n;
            if (at_ == out_size) {
                crc_ = crc32_joined(crc_, p.crc, p.size);
                size_ += p.size;
                ended_ = job->whole || job->last;
                at_ = 0;
                if (++piece_ == job->pieces.size()) {
                    piece_ = 0;
                    ahead_bytes_ -= ahead_.front().weight;
                    // A few jobs are kept with their buffers for the next reads.
                    if (spare_.size() < kSpareJobs) spare_.push_back(std::move(ahead_.front().job));
                    ahead_.pop_front();
                }
            }
            if (n > 0) return static_cast<zip_int64_t>(n);
        }
        return 0;
    }

    // Reads and hands out work until enough is ahead; false on a failure.
    bool read_ahead() {
        try {
            while (!error_ && next_ < inputs_.size() && ahead_.size() < kAheadJobs && ahead_bytes_ < kAheadBytes)
                read_one();
        } catch (const std::bad_alloc&) {
            error_ = failed("out of memory while reading ahead");
        }
        hand_over_batch();
        if (error_) {
            fail_read();
            return false;
        }
        return true;
    }

    void hand_over_batch() {
        if (!batch_) return;
        pool_.submit(batch_);
        batch_ = nullptr;
    }

    // A job, with the buffers of one done before when there is one; queued
    // in reading order, to be handed to the pool once filled.
    DeflateJob* new_job() {
        std::unique_ptr<DeflateJob> job;
        if (spare_.empty()) {
            job = std::make_unique<DeflateJob>();
        } else {
            job = std::move(spare_.back());
            spare_.pop_back();
            job->reuse();
        }
        ahead_.push_back(Ahead{std::move(job), 0});
        return ahead_.back().job.get();
    }

    // Reads `size` bytes at `pos` of the open input into `into` from `at`;
    // answers how many there were (fewer once the file ends), or none.
    std::optional<std::size_t> read_bytes(Bytes& into, std::size_t at, std::uint64_t pos, std::size_t size) {
        into.resize(at + size);
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = sys::pread(reading_.get(), into.data() + at + got, size - got, static_cast<off_t>(pos + got));
            if (n < 0) {
                error_ = ArchiveError{false, last_os_error_text(), next_};
                return std::nullopt;
            }
            if (n == 0) break;  // the file shrank: its stream ends here
            got += static_cast<std::size_t>(n);
        }
        into.resize(at + got);
        return got;
    }

    void read_one() {
        if (reading_.get() < 0) {
            next_ = file_after(next_);
            if (next_ == inputs_.size()) return;
            auto opened = open_(next_);
            if (!opened) {
                error_ = ArchiveError{false, opened.error(), next_};
                return;
            }
            reading_ = std::move(opened->fd);
            file_size_ = opened->size;
            offset_ = 0;
            tail_.resize(0);
        }
        if (file_size_ <= kBatchFile) {
            // A small file joins the batch being filled.
            if (!batch_) {
                batch_ = new_job();
                batch_->whole = true;
            }
            const std::size_t begin = batch_->input.size();
            auto got = read_bytes(batch_->input, begin, 0, static_cast<std::size_t>(file_size_));
            if (!got) return;
            batch_->pieces.push_back(DeflateJob::Piece{next_, begin, *got});
            ahead_.back().weight += *got + kPieceWeight;
            ahead_bytes_ += *got + kPieceWeight;
            if (batch_->input.size() >= kBatchBytes || batch_->pieces.size() >= kBatchPieces) hand_over_batch();
            reading_.reset();
            ++next_;
            return;
        }
        // A larger file alone or in chunks, after whatever came before it.
        hand_over_batch();
        DeflateJob* job = new_job();
        const bool alone = file_size_ <= kChunk;
        job->whole = alone;
        // The chunk is primed with the end of the one before, as it was read
        // then: a file written meanwhile must not give the stream other
        // history than the bytes it holds (and the checksum covers).
        const std::size_t history = alone ? 0 : tail_.size();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file_size_ - offset_));
        job->input.resize(history);
        if (history) std::memcpy(job->input.data(), tail_.data(), history);
        auto got = read_bytes(job->input, history, offset_, want);
        if (!got) return;
        const std::size_t own = *got;
        job->pieces.push_back(DeflateJob::Piece{next_, history, own});
        offset_ += own;
        if (!alone) {
            const std::size_t keep = std::min(kHistory, job->input.size());
            tail_.resize(keep);
            std::memcpy(tail_.data(), job->input.data() + job->input.size() - keep, keep);
        }
        job->last = alone || own < want || offset_ >= file_size_;
        // The rest of a file already found not to shrink needs no deflating.
        job->stored = method_[next_] == kStored;
        ahead_.back().weight = job->input.size() + kPieceWeight;
        ahead_bytes_ += ahead_.back().weight;
        pool_.submit(job);
        if (job->last) {
            reading_.reset();
            ++next_;
        }
    }

    const std::vector<ZipInput>& inputs_;
    const OpenInput& open_;
    DeflatePool& pool_;
    zip_t* za_ = nullptr;
    enum : unsigned char { kUndecided, kDeflated, kStored };
    std::vector<unsigned char> method_;  // of each entry
    zip_error_t zip_error_;
    std::optional<ArchiveError> error_;

    // Reading ahead: the next input to read, open while its chunks are read.
    std::size_t next_ = 0;
    sys::Fd reading_;
    std::uint64_t file_size_ = 0, offset_ = 0;
    Bytes tail_;  // the last 32 KiB read of that file, for its next chunk
    std::deque<Ahead> ahead_;
    std::size_t ahead_bytes_ = 0;
    std::vector<std::unique_ptr<DeflateJob>> spare_;
    DeflateJob* batch_ = nullptr;  // being filled, not handed over yet

    // The entry libzip is writing, or has just written, or will write next.
    enum class Phase { next, open, written } phase_ = Phase::next;
    std::size_t upcoming_;
    std::size_t entry_ = 0;
    std::size_t piece_ = 0;  // of the first job
    std::size_t at_ = 0;     // in that piece's output
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    bool ended_ = false;
};

zip_int64_t source_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<Deflated*>(userdata)->call(data, len, cmd);
}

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

    // The system's error of the first failed write, if any.
    int write_errno() const { return write_errno_; }

    zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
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
            return flush() ? 0 : -1;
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

private:
    static constexpr std::size_t kWindow = 1 << 20;

    bool failed_write(int code) {
        if (!write_errno_) write_errno_ = code;
        zip_error_set(&error_, ZIP_ER_WRITE, code);
        return false;
    }

    bool write_at(std::uint64_t at, const unsigned char* p, std::size_t n) {
        if (sys::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0) return failed_write(errno);
        if (const int code = sys::write_all_or_errno(fd_, std::string_view(reinterpret_cast<const char*>(p), n)))
            return failed_write(code);
        return true;
    }

    bool flush() {
        if (window_.empty()) return true;
        const bool ok = write_at(base_, window_.data(), window_.size());
        window_.clear();
        return ok;
    }

    bool write(const unsigned char* p, std::size_t n) {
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
            std::memcpy(window_.data() + at, p, n);
        }
        pos_ += n;
        end_ = std::max(end_, pos_);
        return true;
    }

    int fd_;
    zip_error_t error_;
    int write_errno_ = 0;
    std::uint64_t pos_ = 0, end_ = 0;
    std::uint64_t base_ = 0;              // where the window begins in the file
    std::vector<unsigned char> window_;
};

zip_int64_t archive_file_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<ArchiveFile*>(userdata)->call(data, len, cmd);
}

// The extended-timestamp field as Info-ZIP writes it, with only the
// modification time (the same in the local and the central header); none
// for a time the field cannot hold.
bool set_times(zip_t* za, zip_uint64_t idx, std::int64_t mtime) {
    if (zip_file_set_mtime(za, idx, static_cast<time_t>(mtime), 0) != 0) return false;
    if (mtime < INT32_MIN || mtime > INT32_MAX) return true;
    const auto t = static_cast<std::uint32_t>(static_cast<std::int32_t>(mtime));
    const zip_uint8_t field[5] = {1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                  static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
    return zip_file_extra_field_set(za, idx, 0x5455, ZIP_EXTRA_FIELD_NEW, field, sizeof field,
                                    ZIP_FL_LOCAL | ZIP_FL_CENTRAL) == 0;
}

unsigned worker_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, kMaxThreads);
}

// ---- extraction ------------------------------------------------------------

struct Entry {
    zip_uint64_t index;
    std::vector<std::string> parts;  // normalised components
    enum Kind { file, folder, link } kind;
    std::string link_target;
    zip_uint32_t mode;
    std::uint64_t size;  // the uncompressed size the entry declares
    std::optional<std::int64_t> mtime;  // seconds since 1970
};

std::int64_t signed_le32(const zip_uint8_t* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                     static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

// An entry's modification time: the extended-timestamp field (Info-ZIP,
// bsdtar), else the NTFS field (7-Zip, Windows), else the DOS time, which
// libzip reads as local time.
std::optional<std::int64_t> entry_mtime(zip_t* za, zip_uint64_t idx) {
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
    zip_stat_t zs;
    if (zip_stat_index(za, idx, 0, &zs) == 0 && (zs.valid & ZIP_STAT_MTIME)) return static_cast<std::int64_t>(zs.mtime);
    return std::nullopt;
}

// Sets a file's, link's or folder's time; a failure only says so.
void set_time(int dir, const char* name, int fd, const Entry& e, const std::string& where) {
    if (!e.mtime) return;
    const timespec times[2] = {{static_cast<time_t>(*e.mtime), 0}, {static_cast<time_t>(*e.mtime), 0}};
    const int rc = fd >= 0 ? ::futimens(fd, times) : ::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) diag_err("zip: cannot set the time of " + where + ": " + last_os_error_text());
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// Splits an entry name into components; none when it could leave the folder.
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
    // A backslash is an ordinary character of a Linux name (our own archives
    // hold such names); only "/" separates components here.
    if (name.empty() || name.front() == '/') return std::nullopt;
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t j = std::min(name.find('/', i), name.size());
        std::string_view c = name.substr(i, j - i);
        if (c == "..") return std::nullopt;
        if (!c.empty() && c != ".") parts.emplace_back(c);
        i = j + 1;
    }
    // A drive prefix ("C:") is absolute for the Windows tool.
    if (!parts.empty() && parts[0].size() == 2 && parts[0][1] == ':' && std::isalpha(static_cast<unsigned char>(parts[0][0])))
        return std::nullopt;
    return parts;
}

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

// Opens (creating when missing) the folders of `parts[0..count)` below
// `root`, never following a link on the way.
std::expected<Fd, std::string> open_folders(int root, const std::vector<std::string>& parts, std::size_t count) {
    Fd cur(::dup(root));
    if (cur.get() < 0) return std::unexpected(last_os_error_text());
    for (std::size_t i = 0; i < count; ++i) {
        Fd next(sys::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0 && errno == ENOENT) {
            if (sys::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
                return std::unexpected(joined(parts, i + 1) + ": " + last_os_error_text());
            next = Fd(sys::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (next.get() < 0) return std::unexpected(joined(parts, i + 1) + ": " + last_os_error_text());
        cur = std::move(next);
    }
    return cur;
}

std::expected<void, std::string> write_entry(zip_t* za, int root, const Entry& e, std::vector<char>& buffer) {
    if (e.kind == Entry::folder) {
        auto dir = open_folders(root, e.parts, e.parts.size());
        if (!dir) return std::unexpected(dir.error());
        return {};  // its time is set once everything in it is written
    }
    auto dir = open_folders(root, e.parts, e.parts.size() - 1);
    if (!dir) return std::unexpected(dir.error());
    const std::string& leaf = e.parts.back();
    const std::string where = joined(e.parts, e.parts.size());
    if (e.kind == Entry::link) {
        sys::unlinkat(dir->get(), leaf.c_str(), 0);
        if (::symlinkat(e.link_target.c_str(), dir->get(), leaf.c_str()) != 0)
            return std::unexpected(where + ": " + last_os_error_text());
        set_time(dir->get(), leaf.c_str(), -1, e, where);
        return {};
    }
    mode_t mode = (e.mode & 0777) ? ((e.mode & 0777) | 0200) : 0644;
    // The entry is written beside its target and takes the target's name
    // only once complete: a file already there keeps its content when the
    // entry fails (a full disk, a damaged stream), and a link of that name
    // is replaced, never written through.
    auto pending = sys::PendingFile::create(dir->get(), mode);
    if (!pending) return std::unexpected(where + ": " + pending.error());
    ZipFile zf(zip_fopen_index(za, e.index, 0));
    if (!zf) return std::unexpected(where + ": " + zip_strerror(za));
    // An entry may not write more than it declares: a stream that inflates
    // beyond that is stopped at the first byte too many.
    std::uint64_t written = 0;
    while (true) {
        // One byte beyond what is left tells a stream that goes on.
        const std::uint64_t left = e.size - written;
        const std::uint64_t ask = left < buffer.size() ? left + 1 : buffer.size();
        zip_int64_t n = zip_fread(zf.get(), buffer.data(), ask);
        if (n < 0) return std::unexpected(where + ": " + zip_file_strerror(zf.get()));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        if (written > e.size) return std::unexpected(where + ": more data than the entry declares");
        if (auto w = sys::write_all(pending->fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w)
            return std::unexpected(where + ": " + w.error());
    }
    // Closing checks the entry's checksum: its answer counts.
    if (zip_fclose(zf.release()) != 0) return std::unexpected(where + ": damaged entry");
    sys::fchmod(pending->fd(), mode);
    set_time(-1, nullptr, pending->fd(), e, where);
    if (auto r = pending->commit(leaf); !r) return std::unexpected(where + ": " + r.error());
    return {};
}

// ---- where each entry's data lies ------------------------------------------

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

// libzip reads each entry from where its central record points, so
// records pointing into one shared stream would unpack it once per record:
// a megabyte on disk writing gigabytes. The central directory is read here
// (libzip does not tell the offsets) and every entry's local header and
// data must lie apart from every other's.
std::expected<void, std::string> check_entry_ranges(zip_t* za, int fd, std::uint64_t file_size) {
    auto damaged = [](const char* why) { return std::unexpected(std::string("damaged archive: ") + why); };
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

    if (count != static_cast<std::uint64_t>(zip_get_num_entries(za, ZIP_FL_UNCHANGED)))
        return damaged("entry count differs from libzip's");
    struct Range {
        std::uint64_t begin, end;
    };
    std::vector<Range> ranges;
    std::size_t at = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (at + 46 > cd.size() || le(&cd[at], 4) != 0x02014b50) return damaged("central record");
        const unsigned char* c = &cd[at];
        std::uint64_t comp = le(c + 20, 4), offset = le(c + 42, 4);
        const std::size_t name_len = le(c + 28, 2), extra_len = le(c + 30, 2), comment_len = le(c + 32, 2);
        if (at + 46 + name_len + extra_len + comment_len > cd.size()) return damaged("central record");
        // The zip64 field holds, in this order, whichever sizes and offset
        // did not fit.
        const unsigned char* x = c + 46 + name_len;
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
        // The same records libzip reads: name and compressed size agree.
        zip_stat_t zs;
        const char* zname = zip_get_name(za, k, ZIP_FL_ENC_RAW);
        if (zip_stat_index(za, k, 0, &zs) != 0 || !(zs.valid & ZIP_STAT_COMP_SIZE) || zs.comp_size != comp || !zname ||
            std::string_view(zname) != std::string_view(reinterpret_cast<const char*>(c + 46), name_len))
            return damaged("central record differs from libzip's");
        unsigned char local[30];
        if (!read_at(fd, offset, local, sizeof local) || le(local, 4) != 0x04034b50) return damaged("local header");
        const std::uint64_t data = offset + 30 + le(local + 26, 2) + le(local + 28, 2);
        if (data > file_size || comp > file_size - data) return damaged("entry data outside the file");
        ranges.push_back({offset, data + comp});
        at += 46 + name_len + extra_len + comment_len;
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end) return std::unexpected(std::string("entries share their data"));
    }
    return {};
}

// Whether `path` is the archive itself, as a name or through a link.
bool is_archive(const std::string& path, const struct stat& archive) {
    struct stat st {};
    auto same = [&] { return st.st_dev == archive.st_dev && st.st_ino == archive.st_ino; };
    return (::lstat(path.c_str(), &st) == 0 && same()) || (::stat(path.c_str(), &st) == 0 && same());
}

std::expected<std::vector<Entry>, std::string> check_entries(zip_t* za, const std::string& output_dir,
                                                             const struct stat& archive) {
    std::vector<Entry> entries;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto idx = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
        if (!raw) return std::unexpected(std::string("unreadable entry name"));
        std::string name(raw);
        auto parts = safe_parts(name);
        if (!parts) return std::unexpected("entry leaves the output folder: " + name);
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        zip_uint32_t mode = 0;
        if (zip_file_get_external_attributes(za, idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX)
            mode = attr >> 16;
        zip_stat_t zs;
        if (zip_stat_index(za, idx, 0, &zs) != 0 || !(zs.valid & ZIP_STAT_SIZE))
            return std::unexpected("entry without a size: " + name);
        // "./" names the output folder itself, which exists; "." holding
        // data has nowhere to go, and dropping it would lose it silently.
        if (parts->empty()) {
            if (zs.size == 0) continue;
            return std::unexpected("entry with data names the output folder: " + name);
        }
        Entry e{idx, std::move(*parts), Entry::file, {}, mode, zs.size, entry_mtime(za, idx)};
        if (name.back() == '/') e.kind = Entry::folder;
        else if ((e.mode & S_IFMT) == S_IFLNK) e.kind = Entry::link;
        if (e.kind == Entry::link) {
            zip_stat_t st;
            if (zip_stat_index(za, idx, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > 4096)
                return std::unexpected("unusable link entry: " + name);
            zip_int64_t n = -1;
            std::string target(static_cast<std::size_t>(st.size), '\0');
            if (const ZipFile zf(zip_fopen_index(za, idx, 0)); zf) n = zip_fread(zf.get(), target.data(), target.size());
            if (n != static_cast<zip_int64_t>(target.size())) return std::unexpected("unusable link entry: " + name);
            if (!resolve_link(e.parts, target)) return std::unexpected("link leads outside the output folder: " + name);
            e.link_target = std::move(target);
        }
        // The archive may not be written over while it is read, by whatever
        // name or link its own entry reaches it.
        if (e.kind != Entry::folder && is_archive(output_dir + "/" + joined(e.parts, e.parts.size()), archive))
            return std::unexpected("entry would overwrite the archive itself: " + name);
        entries.push_back(std::move(e));
    }
    // Nothing may be reached through a link: not another entry, not a link's
    // own target (whose ".." would then climb from wherever that link points),
    // and not through a link that already sits in the output folder.
    std::set<std::string> links;
    for (const auto& e : entries)
        if (e.kind == Entry::link) links.insert(joined(e.parts, e.parts.size()));
    auto through_link = [&](const std::vector<std::string>& parts, std::size_t count) -> bool {
        for (std::size_t k = 1; k <= count; ++k) {
            std::string prefix = joined(parts, k);
            if (links.count(prefix)) return true;
            struct stat st {};
            if (::lstat((output_dir + "/" + prefix).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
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
    return entries;
}

}  // namespace

ArchiveResult zip_inputs(const std::vector<ZipInput>& inputs, const OpenInput& open, const std::string& output_path) {
    if (inputs.empty()) return std::unexpected(failed("nothing to compress"));
    // The archive is written as an unnamed file in the destination's folder
    // and takes its name only once complete: a run that is killed leaves
    // nothing, one that fails leaves the old archive as it was.
    const std::size_t slash = output_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : output_path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? output_path : output_path.substr(slash + 1);
    struct stat old {};
    const bool exists = ::stat(output_path.c_str(), &old) == 0;
    if (leaf.empty() || leaf == "." || leaf == ".." || (exists && S_ISDIR(old.st_mode)))
        return std::unexpected(ArchiveError{true, os_error_text(EISDIR)});
    const Fd dir(sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(ArchiveError{true, last_os_error_text()});
    auto pending = sys::PendingFile::create(dir.get(), 0666);
    if (!pending) return std::unexpected(ArchiveError{true, pending.error()});
    // An archive replaced keeps its permissions; a new one gets the umask's.
    if (exists && S_ISREG(old.st_mode) && sys::fchmod(pending->fd(), old.st_mode & 07777) != 0)
        return std::unexpected(ArchiveError{true, last_os_error_text()});

    // Declared before the archive: libzip calls into them until it is gone.
    DeflatePool pool(worker_count());
    Deflated deflated(inputs, open, pool);
    ArchiveFile file(pending->fd());
    zip_error_t ze;
    zip_error_init(&ze);
    const handle<zip_error_t, zip_error_fini> ze_owner(&ze);
    ZipSource target(zip_source_function_create(archive_file_callback, &file, &ze));
    if (!target) return std::unexpected(failed(zip_error_strerror(&ze)));
    Zip za(zip_open_from_source(target.get(), ZIP_CREATE | ZIP_TRUNCATE, &ze));
    if (!za) return std::unexpected(failed(zip_error_strerror(&ze)));
    zip_source_keep(target.get());  // the archive's reference; `target` keeps ours
    deflated.attach(za.get());
    // Each entry holds a reference; this one is dropped when libzip is done.
    ZipSource shared(zip_source_function(za.get(), source_callback, &deflated));
    if (!shared) return std::unexpected(failed(zip_strerror(za.get())));
    for (const ZipInput& in : inputs) {
        zip_int64_t idx;
        zip_uint32_t type;
        const bool link = !in.link_target.empty();
        if (in.folder) {
            idx = zip_dir_add(za.get(), in.name.c_str(), ZIP_FL_ENC_GUESS);
            type = S_IFDIR;
        } else if (link) {
            // A link is stored as its target's text, as Info-ZIP's -y does.
            zip_source_t* text = zip_source_buffer(za.get(), in.link_target.data(), in.link_target.size(), 0);
            idx = text ? zip_file_add(za.get(), in.name.c_str(), text, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE) : -1;
            if (idx < 0 && text) zip_source_free(text);
            if (idx >= 0 && zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) != 0)
                return std::unexpected(failed(zip_strerror(za.get())));
            type = S_IFLNK;
        } else {
            zip_source_keep(shared.get());
            idx = zip_file_add(za.get(), in.name.c_str(), shared.get(), ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
            if (idx < 0) zip_source_free(shared.get());  // the reference it did not take
            type = S_IFREG;
        }
        if (idx < 0) return std::unexpected(failed(zip_strerror(za.get())));
        const auto at = static_cast<zip_uint64_t>(idx);
        zip_file_set_external_attributes(za.get(), at, 0, ZIP_OPSYS_UNIX,
                                         (type | (link ? 0777 : in.mode & 0777)) << 16);
        if (!set_times(za.get(), at, in.mtime)) return std::unexpected(failed(zip_strerror(za.get())));
    }
    if (zip_close(za.get()) != 0) {
        if (deflated.error()) return std::unexpected(*deflated.error());
        // The archive could not be written (a full disk): the system's reason.
        if (file.write_errno()) return std::unexpected(ArchiveError{true, os_error_text(file.write_errno())});
        return std::unexpected(from_zip_error(zip_get_error(za.get()), false));
    }
    (void)za.release();  // closed and freed by libzip
    if (auto r = pending->commit(leaf); !r) return std::unexpected(ArchiveError{true, r.error()});
    return {};
}

ArchiveResult extract_zip(const std::string& archive_path, const std::string& output_dir) {
    // The archive is opened once, by us: its identity and its central
    // directory are then those of the file libzip reads. O_NONBLOCK keeps a
    // named pipe from holding the open; only a regular file is read on.
    Fd fd(sys::open(archive_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(ArchiveError{true, last_os_error_text()});
    struct stat archive {};
    if (::fstat(fd.get(), &archive) != 0) return std::unexpected(ArchiveError{true, last_os_error_text()});
    if (S_ISDIR(archive.st_mode)) return std::unexpected(ArchiveError{true, os_error_text(EISDIR)});
    if (!S_ISREG(archive.st_mode)) return std::unexpected(failed("not a regular file"));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // libzip takes a descriptor of its own, and closes it, on success only.
    Fd for_zip(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (for_zip.get() < 0) return std::unexpected(ArchiveError{true, last_os_error_text()});
    int err = 0;
    const Zip za(zip_fdopen(for_zip.get(), 0, &err));
    if (!za) {
        for_zip.reset();
        return std::unexpected(from_zip_code(err, [&](zip_error_t* ze) {
            // A file the system will not let us read is a start error, not
            // a bad archive.
            char probe;
            return sys::pread(fd.get(), &probe, 1, 0) < 0 ? ArchiveError{true, last_os_error_text()}
                                                          : failed(zip_error_strerror(ze));
        }));
    }
    (void)for_zip.release();  // libzip's now
    if (auto r = check_entry_ranges(za.get(), fd.get(), static_cast<std::uint64_t>(archive.st_size)); !r)
        return std::unexpected(failed(r.error()));
    auto entries = check_entries(za.get(), output_dir, archive);
    if (!entries) return std::unexpected(failed(entries.error()));
    const Fd root_fd(sys::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) return std::unexpected(failed(last_os_error_text()));
    std::vector<char> buffer(1 << 20);
    // Links last: no file of this archive is ever written through one.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& e : *entries) {
            if ((e.kind == Entry::link) != (pass == 1)) continue;
            if (auto r = write_entry(za.get(), root_fd.get(), e, buffer); !r) return std::unexpected(failed(r.error()));
        }
    }
    // Folders last, the deepest first: writing into a folder changes its time.
    std::vector<const Entry*> folders;
    for (const auto& e : *entries)
        if (e.kind == Entry::folder && e.mtime) folders.push_back(&e);
    std::stable_sort(folders.begin(), folders.end(),
                     [](const Entry* a, const Entry* b) { return a->parts.size() > b->parts.size(); });
    for (const Entry* e : folders) {
        auto dir = open_folders(root_fd.get(), e->parts, e->parts.size());
        if (!dir) return std::unexpected(failed(dir.error()));
        set_time(-1, nullptr, dir->get(), *e, joined(e->parts, e->parts.size()));
    }
    return {};
}

std::string powershell_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string compress_archive_script(std::string_view staging_dir, std::string_view output_path) {
    // The staging folder's children are handed over by -LiteralPath rather
    // than as "<folder>\*", which -Path would read as a wildcard pattern.
    return "$ErrorActionPreference = 'Stop'; Compress-Archive -LiteralPath (Get-ChildItem -LiteralPath " +
           powershell_literal(staging_dir) + " -Force | ForEach-Object { $_.FullName }) -DestinationPath " +
           powershell_literal(output_path) + " -Force";
}

std::string expand_archive_script(std::string_view archive_path, std::string_view output_dir) {
    return "$ErrorActionPreference = 'Stop'; Expand-Archive -LiteralPath " + powershell_literal(archive_path) +
           " -DestinationPath " + powershell_literal(output_dir) + " -Force";
}

}  // namespace quillfen::platform
