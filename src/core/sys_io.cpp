#include "core/sys_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/os_error.hpp"

namespace quillfen::sys {
namespace {
int default_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

Ops make_default_ops() {
    return Ops{default_open, ::read, ::write, ::close, ::rename, ::mkstemp, ::fsync};
}

Ops g_ops = make_default_ops();

// A hidden name no other file in the folder is likely to have.
std::string random_temp_name() {
    unsigned char random[8] = {};
    ssize_t got = ::getrandom(random, sizeof random, 0);
    static unsigned counter = 0;
    if (got != static_cast<ssize_t>(sizeof random)) random[0] ^= static_cast<unsigned char>(++counter);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = ".quillfen-";
    for (unsigned char b : random) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return name + ".tmp";
}
}  // namespace

Ops& ops() { return g_ops; }
void reset_ops() { g_ops = make_default_ops(); }

Result<PendingFile> PendingFile::create(int dir_fd, mode_t mode) {
    Fd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return fail(last_os_error_text());
    int fd = ::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) return PendingFile(std::move(dir), Fd(fd), {});
    // Refused by the file system (or a kernel without unnamed files, which
    // reads the flag as a request for a folder): fall back to a hidden name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(last_os_error_text());
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = random_temp_name();
        fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return PendingFile(std::move(dir), Fd(fd), std::move(name));
        if (errno != EEXIST) return fail(last_os_error_text());
    }
    return fail(os_error_text(EEXIST));
}

void PendingFile::discard() {
    fd_.reset();
    if (!temp_name_.empty() && dir_.get() >= 0) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    temp_name_.clear();
}

Result<void> PendingFile::commit(const std::string& name) {
    if (temp_name_.empty()) {
        // An unnamed file can only be linked to a name that is free, so it
        // gets a hidden one first and is renamed over `name` from there.
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
        for (int attempt = 0; temp_name_.empty(); ++attempt) {
            std::string temp = random_temp_name();
            int rc = ::linkat(fd_.get(), "", dir_.get(), temp.c_str(), AT_EMPTY_PATH);
            // Linking by descriptor needs a privilege; the descriptor's
            // entry under /proc does the same for anyone.
            if (rc != 0 && (errno == ENOENT || errno == EPERM))
                rc = ::linkat(AT_FDCWD, proc.c_str(), dir_.get(), temp.c_str(), AT_SYMLINK_FOLLOW);
            if (rc == 0) temp_name_ = std::move(temp);
            else if (errno != EEXIST || attempt >= 16) {
                std::string text = last_os_error_text();
                discard();
                return fail(text);
            }
        }
    }
    if (fd_.close() != 0) {
        std::string text = last_os_error_text();
        discard();
        return fail(text);
    }
    if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), name.c_str()) != 0) {
        std::string text = last_os_error_text();
        discard();
        return fail(text);
    }
    temp_name_.clear();
    return {};
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = g_ops.write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (n == 0) return fail(os_error_text(EIO));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned int cp;
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = cont(i + 1) ? 2 : 0;
        else if (c >= 0xE0 && c <= 0xEF) {
            unsigned char d = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
            bool ok = cont(i + 1) && !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d > 0x9F);
            len = ok ? (cont(i + 2) ? 3 : 0) : 0;
            // A valid start followed by a cut-off sequence is one bad unit.
            if (ok && len == 0) { out += replacement; i += 2; continue; }
        } else if (c >= 0xF0 && c <= 0xF4) {
            unsigned char d = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
            bool ok = cont(i + 1) && !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d > 0x8F);
            if (ok) {
                if (cont(i + 2) && cont(i + 3)) len = 4;
                else { out += replacement; i += cont(i + 2) ? 3 : 2; continue; }
            }
        }
        if (len == 0) { out += replacement; ++i; continue; }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

Result<std::string> read_text_file(const std::string& path) {
    int fd = g_ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_error_text());
    std::string content;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = g_ops.read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string text = last_os_error_text();
            g_ops.close(fd);
            return fail(text);
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<size_t>(n));
    }
    g_ops.close(fd);
    if (!is_valid_utf8(content)) return fail(io_kind_text_invalid_utf8());
    return content;
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
    std::string folder;
    std::string name = path;
    if (auto slash = path.rfind('/'); slash != std::string::npos) {
        folder = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
    std::string temp = folder + "." + name + ".XXXXXX";
    int fd = g_ops.mkstemp(temp.data());
    if (fd < 0) return std::unexpected(AtomicWriteError{true, last_os_error_text()});
    auto cleanup_fail = [&](std::string text) {
        ::unlink(temp.c_str());
        return std::unexpected(AtomicWriteError{false, std::move(text)});
    };
    ::fchmod(fd, mode);
    if (auto r = write_all(fd, data); !r) {
        g_ops.close(fd);
        return cleanup_fail(r.error());
    }
    if (g_ops.fsync(fd) != 0) {
        std::string text = last_os_error_text();
        g_ops.close(fd);
        return cleanup_fail(text);
    }
    if (g_ops.close(fd) != 0) return cleanup_fail(last_os_error_text());
    if (g_ops.rename(temp.c_str(), path.c_str()) != 0) return cleanup_fail(last_os_error_text());
    return {};
}

}  // namespace quillfen::sys
