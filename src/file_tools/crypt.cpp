#include "file_tools/crypt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "file_tools/crypt_format.hpp"
#include "file_tools/file_copy.hpp"
#include "file_tools/paths.hpp"
#include "file_tools/texts.hpp"

namespace quillfen {
namespace {

namespace fmt = crypt_format;
using sys::Fd;

std::string output_dir_error(const std::string& text) { return "无法创建输出目录: " + text; }
std::string read_error(const std::string& text) { return "读取文件失败: " + text; }
std::string encrypted_write_error(const std::string& text) { return "写入加密文件失败: " + text; }
std::string decrypted_write_error(const std::string& text) { return "写入解密文件失败: " + text; }
std::string unsupported_algorithm_error(const std::string& algorithm) { return "不支持的加密算法: " + algorithm; }
std::string wrong_password_error(const std::string& path) { return "密码错误或文件已损坏: " + path; }
// scrypt could not have its work memory: the reason is the system's.
std::string key_derivation_error(const std::string& text) { return "密钥派生失败: " + text; }
// A file whose work factor is above what is read at all (as age, by default).
std::string work_factor_error(const std::string& log_n, const std::string& path) {
    return "无法解密: 文件的 scrypt 工作因子 " + log_n + " 过大（最大支持 " + std::to_string(fmt::max_log_n) +
           "）: " + path;
}
// A file whose work factor needs more memory than the system has free.
std::string work_memory_error(const std::string& log_n, const std::string& path) {
    const int n = std::stoi(log_n);
    return "内存不足，无法解密: 文件的 scrypt 工作因子 " + log_n + " 需要 " +
           std::to_string(fmt::work_memory(n) >> 30) + " GiB 内存，超过了当前可用的内存: " + path;
}
std::string empty_password_error() { return "密码不能为空"; }
// Two sources whose outputs have one name: the second would replace the first.
std::string same_output_name_error(const std::string& name) { return "存在同名的输出: " + name; }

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
    // A NUL ends the name the system would see: that name is not ours to make.
    if (paths::has_nul(output_dir)) return fail(output_dir_error(os_error_text(EINVAL)));
    if (output_dir.empty() || exists_following_links(output_dir)) return {};
    if (const auto ec = paths::make_folders(output_dir)) return fail(output_dir_error(os_error_text(ec)));
    return {};
}

enum class Direction { encrypt, decrypt };

std::string output_name(const std::string& path, Direction direction) {
    const std::string name = source_file_name(path);
    return direction == Direction::encrypt ? encrypted_file_name(name) : decrypted_file_name(name);
}

// One source file, start to end: the texts of each step are made here.
Result<void> transform_file(const std::string& path, const std::string& output_dir, const std::string& password,
                            Direction direction, fmt::PayloadCipher cipher) {
    if (paths::has_nul(path) || !exists_following_links(path)) return fail(texts::file_not_found(path));
    const std::string name = output_name(path, direction);
    const std::string output_path = paths::join(output_dir, name);
    auto write_error = [&](const std::string& text) {
        return direction == Direction::encrypt ? encrypted_write_error(text) : decrypted_write_error(text);
    };
    auto stream_error = [&](const fmt::Failure& f) {
        switch (f.kind) {
            case fmt::FailureKind::read: return read_error(f.text);
            case fmt::FailureKind::write: return write_error(f.text);
            case fmt::FailureKind::key_derivation: return key_derivation_error(f.text);
            case fmt::FailureKind::work_factor: return work_factor_error(f.text, path);
            case fmt::FailureKind::work_memory: return work_memory_error(f.text, path);
            case fmt::FailureKind::content: break;
        }
        return wrong_password_error(path);
    };

    auto opened_source = file_copy::open_regular(path);
    if (!opened_source) return fail(read_error(opened_source.error().text));
    const Fd source = std::move(*opened_source);
    ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    fmt::FileSource file(source.get());
    fmt::Source* in = &file;
    auto first = fmt::prefetch(file, prefetch_size);
    if (!first) return fail(stream_error(first.error()));

    std::optional<fmt::ArmoredSource> armored;
    std::optional<fmt::OpenedFile> opened;
    if (direction == Direction::decrypt) {
        auto head = [&] {
            return std::string_view(reinterpret_cast<const char*>(first->bytes.data()), first->bytes.size());
        };
        // The armoured form is the same file in base64: read it through
        // the decoder from the start. Inside it only the format itself
        // counts; it never holds the older one.
        if (fmt::is_armored(head())) {
            if (sys::lseek(source.get(), 0, SEEK_SET) < 0) return fail(read_error(last_os_error_text()));
            in = &armored.emplace(file);
            first = fmt::prefetch(*in, prefetch_size);
            if (!first) return fail(stream_error(first.error()));
        }
        // A file meant as this format (armoured ones always are) is never
        // treated as the older one, whatever else is wrong with it: one
        // flipped or missing byte in its first line would otherwise answer
        // success with garbage.
        if (armored || fmt::looks_encrypted(head())) {
            if (!head().starts_with(fmt::age_magic) && !head().starts_with(fmt::own_magic))
                return fail(wrong_password_error(path));
            auto o = fmt::open_encrypted(*first, password);
            if (!o) return fail(stream_error(o.error()));
            opened = std::move(*o);
        }
    }

    Fd dir(sys::open(output_dir.empty() ? "." : output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(write_error(last_os_error_text()));
    auto pending = sys::PendingFile::create(dir.get(), 0666);
    if (!pending) return fail(write_error(pending.error()));
    const fmt::Streams io{*in, pending->fd()};
    std::expected<void, fmt::Failure> streamed;
    if (direction == Direction::encrypt) streamed = fmt::encrypt_stream(std::move(*first), io, password, cipher);
    else if (opened) streamed = fmt::decrypt_stream(std::move(*first), *opened, io);
    else streamed = fmt::xor_stream(std::move(*first), io, password);
    if (!streamed) return fail(stream_error(streamed.error()));
    // A folder in the way answers what creating a file there would, not
    // rename's complaint about the folder.
    struct stat st;
    if (::stat(output_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(write_error(os_error_text(EISDIR)));
    if (auto r = pending->commit(name); !r) return fail(write_error(r.error()));
    return {};
}

// An output that is one of the call's sources would replace that source
// before it is read, or after, losing it. Every output is therefore held
// against every source before anything is written.
Result<void> refuse_outputs_onto_sources(const std::vector<std::string>& file_paths, const std::string& output_dir,
                                         Direction direction) {
    std::vector<struct stat> sources;
    for (const std::string& path : file_paths) {
        struct stat st;
        if (!paths::has_nul(path) && ::stat(path.c_str(), &st) == 0) sources.push_back(st);
    }
    for (const std::string& path : file_paths) {
        if (paths::has_nul(path)) continue;
        const std::string output_path = paths::join(output_dir, output_name(path, direction));
        struct stat st;
        if (::stat(output_path.c_str(), &st) != 0) continue;
        for (const struct stat& source : sources) {
            if (source.st_dev == st.st_dev && source.st_ino == st.st_ino)
                return fail(texts::output_is_input(output_path));
        }
    }
    return {};
}

// Two sources of one output name (the same name in two folders, or "x.enc"
// and "x.enc.enc" decrypted) would leave only the later one's output, the
// earlier one lost without a word: refused before anything is written.
Result<void> refuse_shared_output_names(const std::vector<std::string>& file_paths, Direction direction) {
    std::set<std::string> seen;
    for (const std::string& path : file_paths) {
        std::string name = output_name(path, direction);
        if (!seen.insert(name).second) return fail(same_output_name_error(name));
    }
    return {};
}

Result<void> transform_files(const std::vector<std::string>& file_paths, const std::string& output_dir,
                             const std::string& password, Direction direction, fmt::PayloadCipher cipher) {
    if (auto r = refuse_shared_output_names(file_paths, direction); !r) return r;
    if (auto r = ensure_output_dir(output_dir); !r) return r;
    if (auto r = refuse_outputs_onto_sources(file_paths, output_dir, direction); !r) return r;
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
