#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sys_io.hpp"

namespace quillfen::archive {

// The archiver behind compress and extract: libzip, in process. A call ends
// in one of three ways: done, could not start (the archive cannot be opened
// or created at all; `text` is the I/O error text), or failed (`text` is
// only for the diagnostic line). When
// compressing, a failure to read one of the inputs names it: `input` is its
// index and `text` the opener's text or the I/O error text.
struct ArchiveError {
    bool start_error;
    std::string text;
    std::optional<std::size_t> input = std::nullopt;
};
using ArchiveResult = std::expected<void, ArchiveError>;

// The deepest an entry may lie in an archive, counted in the components of
// its name (an input of its own is 1): a deeper tree is refused when
// compressing and a deeper entry when extracting, so that what one accepts
// the other does too. Far beyond the trees people have, and it bounds the
// folders a walk holds open at once.
inline constexpr std::size_t kMaxDepth = 256;

// One entry of an archive to write: a folder, a file or a link. `name` is
// the path inside the archive (a folder's without its final "/"), `mode`
// the permission bits, `size` the file's size when it was looked at,
// `mtime` its modification time (seconds since 1970). A link entry holds
// the link's target text and no file is opened for it.
struct ZipInput {
    std::string name;
    std::uint32_t mode = 0;
    bool folder = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::string link_target;
};
// Opens file input `index` for reading, telling its size now; the error is
// the text to answer. Called on several threads at once.
struct OpenedInput {
    sys::Fd fd;
    std::uint64_t size = 0;
};
using OpenInput = std::function<std::expected<OpenedInput, std::string>(std::size_t index)>;

// Writes a zip at `output_path` holding `inputs` in the order given,
// replacing an existing file only once the new archive is complete: until
// then it is an unnamed file in the destination's folder, so a killed run
// leaves nothing behind. Each entry carries its time as DOS time and as the
// extended-timestamp field; a file whose deflated form is not smaller than
// itself is stored (a large one judged once all of it is deflated). Small files are
// opened, read and deflated on worker threads, several at once; a larger
// one is read on the calling thread, one at a time in order, and deflated
// on worker threads; all of it in bounded memory, whatever their number and
// size. A file is read up to the size it has when opened, and the error of
// a failed call is that of the first input, in order, that could not be
// read. No inputs make no archive and fail.
ArchiveResult zip_inputs(const std::vector<ZipInput>& inputs, const OpenInput& open, const std::string& output_path);

// Runs `task(i)` for each `i` below `count` on the archiver's worker
// threads and the calling one, side by side, and returns once every call is
// done: for looking at many files, which the system serves side by side.
// `task` must not throw.
void run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& task);

// A task run ahead on the archiver's worker threads while the caller goes
// on: on a worker, or on the caller in `wait` when no worker has started it
// by then. Dropped unwaited, it is taken back, and waited for only when it
// is running. `task` must not throw.
class WorkerTask {
public:
    explicit WorkerTask(std::function<void()> task);
    ~WorkerTask();
    WorkerTask(const WorkerTask&) = delete;
    WorkerTask& operator=(const WorkerTask&) = delete;
    void wait();

private:
    struct Job;
    std::unique_ptr<Job> job_;
};

// Unpacks the zip at `archive_path` into the existing folder `output_dir`,
// replacing files of the same names, each only once its entry is complete.
// Every entry is checked before anything is written: an absolute name, a
// ".." component, a name deeper than `kMaxDepth`, a link whose target lies
// outside the folder, an entry that would replace the archive itself, or
// entries sharing their data fail the whole call; an entry that inflates
// beyond its declared size, ends short of it or fails its CRC-32 fails the
// call once it gets there (what was written by then stays, each entry
// whole). Entries are unpacked on the archiver's worker threads and
// the calling one, in bounded memory whatever sizes they claim; entries of
// one name are written in the archive's order, so the last one stays. A
// name made on DOS or Windows, neither flagged nor valid as UTF-8, is read
// as GB18030 (Windows' own writer on a Chinese system stores names in its
// code page), and its backslashes separate components; a name made
// elsewhere keeps its bytes, and a backslash is a character of it. A
// backslash never climbs in either. Nothing is ever written through a
// link. Files, links and folders get the entry's time (the
// extended-timestamp field, else the NTFS one, else the DOS time), folders
// once everything in them is written.
ArchiveResult extract_zip(const std::string& archive_path, const std::string& output_dir);

}  // namespace quillfen::archive
