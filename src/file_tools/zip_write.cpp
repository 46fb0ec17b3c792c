// Writing a zip: the entries' data read and deflated on worker threads as
// libzip pulls it, into an unnamed file named only once the archive is complete.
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
#include <string>
#include <vector>

#include "core/diag.hpp"
#include "file_tools/archive.hpp"
#include "file_tools/deflate_pool.hpp"
#include "file_tools/zip_archive_file.hpp"
#include "file_tools/zip_internal.hpp"

namespace quillfen::archive {
using namespace detail;
namespace {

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
// Files up to this size are read and deflated several to a job, on a
// worker, up to these bounds.
constexpr std::size_t kBatchFile = 64 << 10;
constexpr std::size_t kBatchBytes = 256 << 10;
constexpr std::size_t kBatchPieces = 128;
constexpr std::size_t kPieceWeight = 64;  // what a piece costs besides its bytes

// Reads `size` bytes at `pos` of `fd` into `into` from `at`; answers how
// many there were (fewer once the file ends), or the system's error text.
std::expected<std::size_t, std::string> read_bytes(int fd, Bytes& into, std::size_t at, std::uint64_t pos,
                                                   std::size_t size) {
    into.resize(at + size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = sys::pread(fd, into.data() + at + got, size - got, static_cast<off_t>(pos + got));
        if (n < 0) return std::unexpected(last_os_error_text());
        if (n == 0) break;  // the file shrank: its stream ends here
        got += static_cast<std::size_t>(n);
    }
    into.resize(at + got);
    return got;
}

// A job as read ahead. Reading may stop before the entry `stopped_at`
// (the job then holds the pieces before it): that entry could not be read
// (`error`), or, in a batch read on a worker, has grown since it was looked
// at beyond what a batch takes. Either is acted on only once every entry
// before it is written, so the error is always the first input's that
// failed, as when files were read one after another.
struct ReadJob : DeflateJob {
    std::optional<std::size_t> stopped_at;
    std::optional<ArchiveError> error;

    void reuse() {
        DeflateJob::reuse();
        stopped_at.reset();
        error.reset();
    }
};

// The entries' data as libzip pulls it, entry by entry in archive order.
// Every call comes from libzip on the calling thread. Small files are read
// on the workers, a batch at a time, where they are deflated: opening and
// reading them costs far more than deflating a few bytes. A larger file
// is read on the calling thread, chunk by chunk, so the workers only ever
// deflate it in memory.
//
// One source serves every file entry: a source of its own per entry costs
// some 90 bytes, a sixth of all that 100,000 small files may take. libzip writes the entries in
// order, and for each: looks at its source, opens, reads, closes, looks
// again. So a look after a close is at the entry just written, any other
// look at the one about to be; opening moves on to it. A call out of that
// order fails the archive, and a look answered for the wrong entry lacks
// the checksum libzip needs: neither can write a wrong entry.
class Deflated final : JobFiller {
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
    // gains nothing, and the file it is written into.
    void attach(zip_t* za, ArchiveFile& file) {
        za_ = za;
        file_ = &file;
    }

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
            deflated_size_ = 0;
            ended_ = false;
            data_begin_ = file_->position();  // libzip writes the entry's data from here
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
            // look, once a file deflated whole is: libzip reads the entry's
            // method right after that look. A file deflated in chunks is
            // written deflated and judged whole once written: libzip takes
            // the method of the last look for the entry's headers.
            auto* st = static_cast<zip_stat_t*>(data);
            if (phase_ == Phase::next && upcoming_ < inputs_.size() && !decide()) return -1;
            if (phase_ == Phase::written && ended_ && method_[entry_] == kChunked && !settle()) return -1;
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
        std::unique_ptr<ReadJob> job;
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

    // On a worker: opens and reads each file of a batch, after the bytes of
    // those before it. A file now larger than the batch can take stops it.
    void fill(DeflateJob& base) override {
        auto& job = static_cast<ReadJob&>(base);
        std::size_t kept = 0;
        for (; kept < job.pieces.size(); ++kept) {
            DeflateJob::Piece& p = job.pieces[kept];
            auto opened = open_(p.tag);
            if (!opened) {
                job.error = ArchiveError{false, opened.error(), p.tag};
                break;
            }
            const std::size_t begin = job.input.size();
            if (opened->size > kBatchFile || begin + opened->size > kBatchBytes + kBatchFile) break;
            auto got = read_bytes(opened->fd.get(), job.input, begin, 0, static_cast<std::size_t>(opened->size));
            if (!got) {
                job.error = ArchiveError{false, got.error(), p.tag};
                break;
            }
            p.begin = begin;
            p.size = *got;
        }
        if (kept < job.pieces.size()) {
            job.stopped_at = job.pieces[kept].tag;
            job.pieces.resize(kept);
        }
    }

    // The job holding the next piece, which must be of entry `tag`, once its
    // deflating is done; null on a failure, which is recorded.
    DeflateJob* next_job(zip_uint64_t tag) {
        for (;;) {
            if (!read_ahead()) return nullptr;
            const char* why = nullptr;
            ReadJob* job = ahead_.empty() ? nullptr : ahead_.front().job.get();
            if (job) {
                pool_.wait(job);
                if (job->failed) why = "out of memory while deflating";
            }
            if (!why && job && piece_ == job->pieces.size() && job->stopped_at == tag) {
                if (!take_stop(*job)) return nullptr;
                continue;
            }
            if (!why && (!job || piece_ >= job->pieces.size() || job->pieces[piece_].tag != tag))
                why = "entry data out of order";
            if (why) {
                fail_read(failed(why));
                return nullptr;
            }
            return job;
        }
    }

    // The front job stopped before entry `tag`, every piece before it
    // written: its error is the archive's, or the entry that grew and
    // everything after it are read again, that entry on this thread.
    bool take_stop(ReadJob& job) {
        if (job.error) return stop(std::move(*job.error));
        const std::size_t entry = *job.stopped_at;
        while (!ahead_.empty()) {
            pool_.drop(ahead_.back().job.get());
            if (spare_.size() < kSpareJobs) spare_.push_back(std::move(ahead_.back().job));
            ahead_.pop_back();
        }
        ahead_bytes_ = 0;
        piece_ = at_ = 0;
        reading_.reset();
        next_ = entry;
        read_here_ = entry;
        halted_ = false;
        return true;
    }

    // Decides how the upcoming entry is written, from its first piece: a
    // file deflated whole by whether that made it smaller; a larger one is
    // deflated, to be judged by `settle` once all of it is. False on a
    // failure.
    bool decide() {
        if (method_[upcoming_] != kUndecided) return true;
        DeflateJob* job = next_job(upcoming_);
        if (!job) return false;
        if (!job->whole) {
            method_[upcoming_] = kChunked;
            return true;
        }
        const DeflateJob::Piece& p = job->pieces[piece_];
        const bool store = job->stored || p.out_size >= p.size;
        method_[upcoming_] = store ? kStored : kDeflated;
        // libzip would deflate a stored source itself unless told not to.
        if (store && zip_set_file_compression(za_, upcoming_, ZIP_CM_STORE, 0) != 0)
            return stop(failed(zip_strerror(za_)));
        return true;
    }

    // A file deflated in chunks, now written: when the whole of its deflated
    // form is no smaller than the file, the entry is stored after all, as
    // Info-ZIP decides (a start that does not compress says nothing of the
    // rest). Its stored bytes are inflated in place from what was written,
    // so they are the bytes read, once, with the checksum already taken.
    bool settle() {
        method_[entry_] = kDeflated;
        if (deflated_size_ < size_) return true;
        const auto stored = file_->store_inflated(data_begin_);
        if (!stored) {
            // The archive file's own failure is told by its error.
            if (!file_->io_errno()) return stop(failed("stored copy of an entry could not be made"));
            fail_read();
            return false;
        }
        if (stored->size != size_ || stored->crc != crc_) return stop(failed("stored copy of an entry differs"));
        method_[entry_] = kStored;
        return true;
    }

    zip_int64_t read(unsigned char* out, zip_uint64_t len) {
        while (!ended_) {
            DeflateJob* job = next_job(entry_);
            if (!job) return -1;
            const DeflateJob::Piece& p = job->pieces[piece_];
            const bool stored = method_[entry_] == kStored;
            const std::size_t out_size = stored ? p.size : p.out_size;
            const unsigned char* from = stored ? job->input.data() + p.begin : job->output.data() + p.out_begin;
            const std::size_t n = static_cast<std::size_t>(std::min<zip_uint64_t>(out_size - at_, len));
            // An empty file alone in its job has no bytes at all: nothing to copy.
            if (n) std::memcpy(out, from + at_, n);
            at_ += n;
            if (at_ == out_size) {
                crc_ = crc32_joined(crc_, p.crc, p.size);
                size_ += p.size;
                deflated_size_ += out_size;
                ended_ = job->whole || job->last;
                at_ = 0;
                // A job that stopped early stays until its stop is taken.
                if (++piece_ == job->pieces.size() && !ahead_.front().job->stopped_at) {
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
            while (!error_ && !halted_ && next_ < inputs_.size() && ahead_.size() < kAheadJobs &&
                   ahead_bytes_ < kAheadBytes)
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
    ReadJob* new_job() {
        std::unique_ptr<ReadJob> job;
        if (spare_.empty()) {
            job = std::make_unique<ReadJob>();
        } else {
            job = std::move(spare_.back());
            spare_.pop_back();
            job->reuse();
        }
        ahead_.push_back(Ahead{std::move(job), 0});
        return ahead_.back().job.get();
    }

    // Input `next_` could not be read: nothing more is read ahead, and `job`
    // (a new one when null), never handed over, stands for the failure
    // where the input's data would have been.
    void halt(ReadJob* job, std::string text) {
        if (!job) {
            job = new_job();
            ahead_.back().weight = kPieceWeight;
            ahead_bytes_ += kPieceWeight;
        }
        job->pieces.clear();
        job->whole = job->stored = true;  // nothing to deflate, should it be waited for
        job->stopped_at = next_;
        job->error = ArchiveError{false, std::move(text), next_};
        halted_ = true;
        reading_.reset();
    }

    void read_one() {
        if (reading_.get() < 0) {
            next_ = file_after(next_);
            if (next_ == inputs_.size()) return;
            if (inputs_[next_].size <= kBatchFile && next_ != read_here_) {
                // A small file joins the batch being planned, to be read by
                // the worker that deflates it.
                if (!batch_) {
                    batch_ = new_job();
                    batch_->whole = true;
                    batch_->filler = this;
                    planned_bytes_ = 0;
                }
                const std::size_t planned = static_cast<std::size_t>(inputs_[next_].size);
                batch_->pieces.push_back(DeflateJob::Piece{next_, 0, planned});
                ahead_.back().weight += planned + kPieceWeight;
                ahead_bytes_ += planned + kPieceWeight;
                planned_bytes_ += planned;
                if (planned_bytes_ >= kBatchBytes || batch_->pieces.size() >= kBatchPieces) hand_over_batch();
                ++next_;
                return;
            }
            auto opened = open_(next_);
            if (!opened) return halt(nullptr, std::move(opened.error()));
            reading_ = std::move(opened->fd);
            file_size_ = opened->size;
            offset_ = 0;
            tail_.resize(0);
        }
        // A file read here, alone or in chunks, after whatever came before it.
        hand_over_batch();
        ReadJob* job = new_job();
        const bool alone = file_size_ <= kChunk;
        job->whole = alone;
        // The chunk is primed with the end of the one before, as it was read
        // then: a file written meanwhile must not give the stream other
        // history than the bytes it holds (and the checksum covers).
        const std::size_t history = alone ? 0 : tail_.size();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file_size_ - offset_));
        job->input.resize(history);
        if (history) std::memcpy(job->input.data(), tail_.data(), history);
        auto got = read_bytes(reading_.get(), job->input, history, offset_, want);
        if (!got) return halt(job, std::move(got.error()));
        const std::size_t own = *got;
        job->pieces.push_back(DeflateJob::Piece{next_, history, own});
        offset_ += own;
        if (!alone) {
            const std::size_t keep = std::min(kHistory, job->input.size());
            tail_.resize(keep);
            if (keep) std::memcpy(tail_.data(), job->input.data() + job->input.size() - keep, keep);
        }
        job->last = alone || own < want || offset_ >= file_size_;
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
    ArchiveFile* file_ = nullptr;
    // kChunked: deflated in chunks, judged once all of it is written.
    enum : unsigned char { kUndecided, kDeflated, kStored, kChunked };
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
    std::vector<std::unique_ptr<ReadJob>> spare_;
    ReadJob* batch_ = nullptr;  // being planned, not handed over yet
    std::size_t planned_bytes_ = 0;  // the batch's files' sizes as looked at
    bool halted_ = false;            // an input could not be read
    // A small file found grown: read on this thread when it comes again.
    std::size_t read_here_ = SIZE_MAX;

    // The entry libzip is writing, or has just written, or will write next.
    enum class Phase { next, open, written } phase_ = Phase::next;
    std::size_t upcoming_;
    std::size_t entry_ = 0;
    std::size_t piece_ = 0;  // of the first job
    std::size_t at_ = 0;     // in that piece's output
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t deflated_size_ = 0;  // of what was handed out
    std::uint64_t data_begin_ = 0;     // where the entry's data is in the archive
    bool ended_ = false;
};

zip_int64_t source_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<Deflated*>(userdata)->call(data, len, cmd);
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
    Deflated deflated(inputs, open, DeflatePool::shared());
    ArchiveFile file(pending->fd());
    zip_error_t ze;
    zip_error_init(&ze);
    const handle<zip_error_t, zip_error_fini> ze_owner(&ze);
    ZipSource target(zip_source_function_create(archive_file_callback, &file, &ze));
    if (!target) return std::unexpected(failed(zip_error_strerror(&ze)));
    Zip za(zip_open_from_source(target.get(), ZIP_CREATE | ZIP_TRUNCATE, &ze));
    if (!za) return std::unexpected(failed(zip_error_strerror(&ze)));
    zip_source_keep(target.get());  // the archive's reference; `target` keeps ours
    deflated.attach(za.get(), file);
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
        if (file.io_errno()) return std::unexpected(ArchiveError{true, os_error_text(file.io_errno())});
        return std::unexpected(from_zip_error(zip_get_error(za.get()), false));
    }
    (void)za.release();  // closed and freed by libzip
    if (auto r = pending->commit(leaf); !r) return std::unexpected(ArchiveError{true, r.error()});
    return {};
}

}  // namespace quillfen::archive
