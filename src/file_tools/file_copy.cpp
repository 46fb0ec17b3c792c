/*
 * Copies file bytes between descriptors and opens inputs only when they are regular files. A
 * Copier tries copy_file_range first and falls back to pread and write through its own buffer;
 * open_regular checks the file type both before and after opening; copy_file joins the two to
 * replace one file with another's bytes and permission bits.
 */
#include "file_tools/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "file_tools/texts.hpp"

namespace quillfen::file_copy {

// The buffer is made on first read, not at construction, and never grows past buffer_size_.
void Copier::ensure_buffer() {
    if (buffer_.size() < buffer_size_) buffer_.resize(buffer_size_);
}

std::expected<std::size_t, CopyError> Copier::read_some(int in, std::uint64_t pos, std::size_t size) {
    ensure_buffer();
    // Clamped so pread never writes past the buffer, even when a caller asks for more than
    // buffer_size_.
    size = std::min(size, buffer_.size());
    ssize_t n = sys::pread(in, buffer_.data(), size, static_cast<off_t>(pos));
    if (n < 0) return std::unexpected(CopyError{true, errno});
    return static_cast<std::size_t>(n);
}

std::expected<std::uint64_t, CopyError> Copier::copy(int in, std::uint64_t& pos, int out, std::uint64_t limit) {
    std::uint64_t done = 0;
    while (done < limit && kernel_copy_) {
        // Each kernel request is capped at 1 GiB, so a limit of UINT64_MAX is asked for one GiB at
        // a time and always fits a size_t.
        std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(limit - done, 1u << 30));
        off_t off = static_cast<off_t>(pos);
        // The output offset is null, so the kernel writes at and advances out's own file position;
        // only the input offset is passed explicitly.
        ssize_t n = sys::copy_file_range(in, &off, out, nullptr, ask, 0);
        if (n > 0) {
            pos += static_cast<std::uint64_t>(n);
            done += static_cast<std::uint64_t>(n);
            continue;
        }
        // Zero means the input ended, so the count moved so far is the answer.
        if (n == 0) return done;
        // Not offered for these files (another file system, a device, an
        // old kernel) or a real failure: the plain loop below either does
        // the work or reports the failing side precisely.
        kernel_copy_ = false;
    }
    // kernel_copy_ stays false for this Copier, so its later calls go straight to this loop.
    while (done < limit) {
        auto got = read_some(in, pos, static_cast<std::size_t>(std::min<std::uint64_t>(limit - done, buffer_size_)));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        if (int code = sys::write_all_or_errno(out, std::string_view(buffer_.data(), *got)))
            return std::unexpected(CopyError{false, code});
        pos += *got;
        done += *got;
    }
    return done;
}

std::expected<sys::Fd, OpenFailure> open_regular(const std::string& path) {
    auto refuse = [&](const struct stat& st) -> std::optional<OpenFailure> {
        if (S_ISDIR(st.st_mode)) return OpenFailure{true, os_error_text(EISDIR)};
        if (!S_ISREG(st.st_mode)) return OpenFailure{true, texts::not_regular_file(path)};
        return std::nullopt;
    };
    // Looked at before opening, since opening some devices already acts.
    struct stat st {};
    // A failing stat is no refusal here; the open below reports that error itself.
    if (::stat(path.c_str(), &st) == 0) {
        if (auto r = refuse(st)) return std::unexpected(*r);
    }
    // Without O_NONBLOCK a pipe put in the file's place meanwhile would
    // hold the open until someone writes to it.
    sys::Fd fd(sys::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(OpenFailure{false, last_os_error_text()});
    // The type is checked again on the open descriptor, since the path may have been replaced
    // after the stat.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenFailure{false, last_os_error_text()});
    if (auto r = refuse(st)) return std::unexpected(*r);
    int flags = ::fcntl(fd.get(), F_GETFL);
    // With the file known to be regular, blocking reads are restored.
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<void> copy_file(const std::string& from, const std::string& to) {
    auto opened = open_regular(from);
    if (!opened) return fail(opened.error().text);
    sys::Fd in = std::move(*opened);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(last_os_error_text());
    sys::Fd out(sys::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
    if (out.get() < 0) return fail(last_os_error_text());
    Copier copier(1 << 20);
    std::uint64_t pos = 0;
    auto r = copier.copy(in.get(), pos, out.get(), UINT64_MAX);
    // The mode given to open applies only to a newly created file, so an existing target gets the
    // source's bits here.
    sys::fchmod(out.get(), st.st_mode & 0777);
    // errno is saved right after close; a copy error is reported before a close error.
    int close_err = out.close() == 0 ? 0 : errno;
    if (!r) return fail(os_error_text(r.error().code));
    if (close_err) return fail(os_error_text(close_err));
    return {};
}

}  // namespace quillfen::file_copy
