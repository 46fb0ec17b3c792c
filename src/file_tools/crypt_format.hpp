#pragma once

// The passphrase file format the encryption tool writes and reads: age v1
// with a single scrypt stanza (so the `age` tool and we read each other's
// files), and our own AES-GCM variants that share its header and chunking.
//
// Everything streams through a bounded buffer: a file of any size costs the
// same buffers (about 10 MiB at most), plus scrypt's work memory while the
// key is derived.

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
// The work memory of a key derivation at work factor `log_n`.
inline constexpr std::size_t work_memory(int log_n) { return std::size_t{1024} << log_n; }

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

// Whether the first bytes of a file (at least its first 4 KiB, or the whole
// file when shorter) are meant as an encrypted file of this format, however
// damaged: a first line within two edits of a version line, or a part of one
// cut short, or a stanza line and a MAC line. Such a file is never read as
// the older exclusive-or format, which would answer success with garbage.
bool looks_encrypted(std::string_view head);

// Parses the header at the start of `data` (which holds at least the first
// `max_header_size` bytes of the file, or the whole file when shorter).
// Refuses anything but one scrypt stanza with a work factor of at most
// `max_log_n`; the error is a short reason, for tests only, but for a work
// factor above that: `work_factor_too_large` and the factor's digits (at
// most a few of them).
inline constexpr std::string_view work_factor_too_large = "scrypt work factor too large: ";
Result<Header> parse_header(std::string_view data);

// Strict base64 (standard alphabet, no padding, canonical trailing bits).
std::string base64_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Why a stream failed: its source, its destination, its content (wrong
// password, damage, truncation, a malformed header), the key derivation,
// whose work memory could not be had, or a file's work factor: above what we
// read at all, or needing more memory than the system has free.
enum class FailureKind { read, write, content, key_derivation, work_factor, work_memory };
struct Failure {
    FailureKind kind;
    std::string text;  // the I/O error text for read and write; the work factor for the last two
};

// Where a stream's bytes come from: the source file itself, or its ASCII
// armour decoded on the way.
class Source {
public:
    virtual ~Source() = default;
    // Like read(2): the count, 0 at the end.
    virtual std::expected<std::size_t, Failure> read(std::uint8_t* out, std::size_t size) = 0;
};

// A file descriptor, read through the fault-injectable system-call table.
class FileSource : public Source {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    std::expected<std::size_t, Failure> read(std::uint8_t* out, std::size_t size) override;

private:
    int fd_;
};

// The armour `age -a` writes: a begin line, standard base64 (with padding)
// in lines of 64 columns but the last, an end line, then only white space.
// Anything else is damage (a content failure), as for age itself.
inline constexpr std::string_view armor_begin = "-----BEGIN AGE ENCRYPTED FILE-----";
inline constexpr std::string_view armor_end = "-----END AGE ENCRYPTED FILE-----";
// Whether the first bytes of a file are the armour's begin line (after any
// white space, which age allows before it).
bool is_armored(std::string_view head);

class ArmoredSource : public Source {
public:
    explicit ArmoredSource(Source& raw) : raw_(raw) {}
    std::expected<std::size_t, Failure> read(std::uint8_t* out, std::size_t size) override;

private:
    std::expected<void, Failure> decode_more();
    std::expected<bool, Failure> next_line(std::string& line);

    Source& raw_;
    std::vector<std::uint8_t> raw_buf_;
    std::size_t raw_pos_ = 0;
    bool raw_eof_ = false;
    enum class State { begin, body, end, done } state_ = State::begin;
    bool short_line_seen_ = false;
    std::vector<std::uint8_t> decoded_;
    std::size_t decoded_pos_ = 0;
    std::string line_;
};

// Where the streams read and write; writes go through the fault-injectable
// system-call table.
struct Streams {
    Source& in;
    int out_fd;
};

// The first bytes of a source, read before any output exists, so a source
// that cannot be read or a header that does not parse never creates a file.
struct Prefetched {
    std::vector<std::uint8_t> bytes;
    bool at_end;
};
std::expected<Prefetched, Failure> prefetch(Source& in, std::size_t want);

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
