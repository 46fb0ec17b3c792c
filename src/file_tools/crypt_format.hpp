#pragma once

// The passphrase file format the encryption tool writes and reads: age v1
// with a single scrypt stanza (so the `age` tool and we read each other's
// files), and our own AES-GCM variants that share its header and chunking.
//
// Everything streams through a bounded buffer: a file of any size costs the
// same few MiB, plus scrypt's work memory while the key is derived.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quillfen::crypt_format {

enum class PayloadCipher { chacha20_poly1305, aes_256_gcm, aes_128_gcm };

inline constexpr std::string_view age_magic = "age-encryption.org/";
inline constexpr std::string_view own_magic = "quillfen-encryption/";
inline constexpr std::size_t plain_chunk_size = 64 * 1024;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t sealed_chunk_size = plain_chunk_size + tag_size;
inline constexpr int written_log_n = 18;
// Above this a header is refused before scrypt takes any memory: 2^22 is
// already 4 GiB of work memory.
inline constexpr int max_log_n = 22;

// The work factor written into new files. Always `written_log_n`, except in
// unit tests, which lower it so a round trip does not cost a second each.
int work_factor();
void set_work_factor_for_tests(int log_n);

// The parsed text header of an encrypted file.
struct Header {
    PayloadCipher cipher;
    std::array<std::uint8_t, 16> salt;
    int log_n;
    std::array<std::uint8_t, 32> wrapped_key;
    std::array<std::uint8_t, 32> mac;
    std::size_t mac_input_size;  // header bytes up to and including "---"
    std::size_t size;            // the whole header, through its last line feed
};

// Header bytes are never longer than this; a file whose header does not end
// within it is malformed.
inline constexpr std::size_t max_header_size = 16 * 1024;

// Parses the header at the start of `data` (which holds at least the first
// `max_header_size` bytes of the file, or the whole file when shorter).
// Refuses anything but one scrypt stanza with a work factor of at most
// `max_log_n`; the error is a short reason, for tests only.
Result<Header> parse_header(std::string_view data);

// Strict base64 (standard alphabet, no padding, canonical trailing bits).
std::string base64_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Why a stream failed: its source, its destination, or its content (wrong
// password, damage, truncation, a malformed header).
enum class FailureKind { read, write, content };
struct Failure {
    FailureKind kind;
    std::string text;  // the I/O error text for read and write
};

// Where the streams read and write. Both are plain file descriptors; reads
// and writes go through the fault-injectable system-call table.
struct Streams {
    int in_fd;
    int out_fd;
};

// The first bytes of a source, read before any output exists, so a source
// that cannot be read or a header that does not parse never creates a file.
struct Prefetched {
    std::vector<std::uint8_t> bytes;
    bool at_end;
};
std::expected<Prefetched, Failure> prefetch(int in_fd, std::size_t want);

// Encrypts everything after `first` on `in_fd` (with `first` in front) into
// `out_fd`.
std::expected<void, Failure> encrypt_stream(Prefetched first, const Streams& io, std::string_view password,
                                            PayloadCipher cipher);

// Checks the header and unwraps the file key: done before the output file is
// created, so a wrong password leaves nothing behind.
struct OpenedFile {
    Header header;
    std::array<std::uint8_t, 16> file_key;
};
std::expected<OpenedFile, Failure> open_encrypted(const Prefetched& first, std::string_view password);

// Decrypts the payload of an opened file into `out_fd`; `first` is the same
// prefetched data that `open_encrypted` saw.
std::expected<void, Failure> decrypt_stream(Prefetched first, const OpenedFile& opened, const Streams& io);

// The older format: the password's bytes repeated over the file by
// exclusive-or. Kept so files written by earlier versions stay readable.
std::expected<void, Failure> xor_stream(Prefetched first, const Streams& io, std::string_view password);

}  // namespace quillfen::crypt_format
