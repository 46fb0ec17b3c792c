#include "file_tools/crypt.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "file_tools/crypt_format.hpp"
#include "file_tools/paths.hpp"

namespace quillfen {
namespace {

namespace fmt = crypt_format;
using sys::Fd;

std::string output_dir_error(const std::string& text) { return "无法创建输出目录: " + text; }
std::string missing_source_error(const std::string& path) { return "文件不存在: " + path; }
std::string read_error(const std::string& text) { return "读取文件失败: " + text; }
std::string encrypted_write_error(const std::string& text) { return "写入加密文件失败: " + text; }
std::string decrypted_write_error(const std::string& text) { return "写入解密文件失败: " + text; }
std::string unsupported_algorithm_error(const std::string& algorithm) { return "不支持的加密算法: " + algorithm; }
std::string wrong_password_error(const std::string& path) { return "密码错误或文件已损坏: " + path; }
std::string empty_password_error() { return "密码不能为空"; }

// Enough of the source to hold any header we accept, read before anything
// is created in the output folder.
constexpr std::size_t prefetch_size = fmt::max_header_size + fmt::plain_chunk_size;

std::optional<fmt::PayloadCipher> cipher_named(const std::string& algorithm) {
    if (algorithm == "chacha20") return fmt::PayloadCipher::chacha20_poly1305;
    if (algorithm == "aes256") return fmt::PayloadCipher::aes_256_gcm;
    if (algorithm == "aes128") return fmt::PayloadCipher::aes_128_gcm;
    return std::nullopt;
}

bool exists_following_links(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Result<void> ensure_output_dir(const std::string& output_dir) {
    if (output_dir.empty() || exists_following_links(output_dir)) return {};
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) return fail(output_dir_error(os_error_text(ec)));
    return {};
}

// The output goes to a temporary file beside its final name and takes that
// name only once every chunk has been written (and, when decrypting, has
// checked), so a failure never leaves a partial or unauthenticated file.
class PendingOutput {
public:
    static Result<PendingOutput> create(const std::string& folder) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            unsigned char random[8];
            if (RAND_bytes(random, sizeof random) != 1) return fail(os_error_text(EIO));
            std::string name = ".quillfen-";
            static constexpr char hex[] = "0123456789abcdef";
            for (unsigned char b : random) {
                name += hex[b >> 4];
                name += hex[b & 15];
            }
            name += ".tmp";
            std::string path = paths::join(folder, name);
            // 0666 under the umask, like any newly created file.
            int fd = sys::ops().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) return PendingOutput(std::move(path), fd);
            if (errno != EEXIST) return fail(last_os_error_text());
        }
        return fail(os_error_text(EEXIST));
    }

    PendingOutput(PendingOutput&& other) noexcept
        : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
    PendingOutput& operator=(PendingOutput&&) = delete;
    ~PendingOutput() { discard(); }

    int fd() const { return fd_.get(); }

    Result<void> commit(const std::string& final_path) {
        if (fd_.close() != 0) {
            std::string text = last_os_error_text();
            discard();
            return fail(text);
        }
        // A folder in the way answers what creating a file there would, not
        // rename's "directory not empty".
        struct stat st;
        if (::stat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            discard();
            return fail(os_error_text(EISDIR));
        }
        if (sys::ops().rename(path_.c_str(), final_path.c_str()) != 0) {
            std::string text = last_os_error_text();
            discard();
            return fail(text);
        }
        path_.clear();
        return {};
    }

private:
    PendingOutput(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

    void discard() {
        fd_.reset();
        if (!path_.empty()) {
            ::unlink(path_.c_str());
            path_.clear();
        }
    }

    std::string path_;
    Fd fd_;
};

enum class Direction { encrypt, decrypt };

// One source file, start to end: the texts of each step are made here.
Result<void> transform_file(const std::string& path, const std::string& output_dir, const std::string& password,
                            Direction direction, fmt::PayloadCipher cipher) {
    if (!exists_following_links(path)) return fail(missing_source_error(path));
    const std::string name = source_file_name(path);
    const std::string output_path =
        paths::join(output_dir, direction == Direction::encrypt ? encrypted_file_name(name) : decrypted_file_name(name));
    auto write_error = [&](const std::string& text) {
        return direction == Direction::encrypt ? encrypted_write_error(text) : decrypted_write_error(text);
    };
    auto stream_error = [&](const fmt::Failure& f) {
        switch (f.kind) {
            case fmt::FailureKind::read: return read_error(f.text);
            case fmt::FailureKind::write: return write_error(f.text);
            case fmt::FailureKind::content: break;
        }
        return wrong_password_error(path);
    };

    Fd source(sys::ops().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (source.get() < 0) return fail(read_error(last_os_error_text()));
    ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto first = fmt::prefetch(source.get(), prefetch_size);
    if (!first) return fail(stream_error(first.error()));

    std::optional<fmt::OpenedFile> opened;
    if (direction == Direction::decrypt) {
        std::string_view head(reinterpret_cast<const char*>(first->bytes.data()), first->bytes.size());
        // A file that starts with one of the format names is never treated
        // as the older format, whatever else is wrong with it.
        if (head.starts_with(fmt::age_magic) || head.starts_with(fmt::own_magic)) {
            auto o = fmt::open_encrypted(*first, password);
            if (!o) return fail(stream_error(o.error()));
            opened = std::move(*o);
        }
    }

    auto pending = PendingOutput::create(output_dir.empty() ? "." : output_dir);
    if (!pending) return fail(write_error(pending.error()));
    const fmt::Streams io{source.get(), pending->fd()};
    std::expected<void, fmt::Failure> streamed;
    if (direction == Direction::encrypt) streamed = fmt::encrypt_stream(std::move(*first), io, password, cipher);
    else if (opened) streamed = fmt::decrypt_stream(std::move(*first), *opened, io);
    else streamed = fmt::xor_stream(std::move(*first), io, password);
    if (!streamed) return fail(stream_error(streamed.error()));
    if (auto r = pending->commit(output_path); !r) return fail(write_error(r.error()));
    return {};
}

Result<void> transform_files(const std::vector<std::string>& file_paths, const std::string& output_dir,
                             const std::string& password, Direction direction, fmt::PayloadCipher cipher) {
    if (auto r = ensure_output_dir(output_dir); !r) return r;
    for (const std::string& path : file_paths) {
        if (auto r = transform_file(path, output_dir, password, direction, cipher); !r) return r;
    }
    return {};
}

}  // namespace

std::string source_file_name(const std::string& path) {
    return sys::lossy_utf8(paths::final_name(path).value_or(""));
}

std::string encrypted_file_name(const std::string& source_name) { return source_name + ".enc"; }

std::string decrypted_file_name(const std::string& source_name) {
    std::string_view name = source_name;
    if (!name.ends_with(".enc")) return "decrypted_" + source_name;
    while (name.ends_with(".enc")) name.remove_suffix(4);
    return std::string(name);
}

Result<void> encrypt_files(const std::vector<std::string>& file_paths, const std::string& output_dir,
                           const std::string& password, const std::string& algorithm) {
    auto cipher = cipher_named(algorithm);
    if (!cipher) return fail(unsupported_algorithm_error(algorithm));
    if (password.empty()) return fail(empty_password_error());
    return transform_files(file_paths, output_dir, password, Direction::encrypt, *cipher);
}

Result<void> decrypt_files(const std::vector<std::string>& file_paths, const std::string& output_dir,
                           const std::string& password) {
    if (password.empty()) return fail(empty_password_error());
    return transform_files(file_paths, output_dir, password, Direction::decrypt,
                           fmt::PayloadCipher::chacha20_poly1305);
}

}  // namespace quillfen
