#pragma once

// The parts the crypt_format files share: the primitives (crypt_primitives.cpp),
// the header text and base64 (crypt_header.cpp) and the chunk streams
// (crypt_format.cpp). Nothing outside them (and their unit tests) includes this.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle.hpp"
#include "file_tools/crypt_format.hpp"

namespace quillfen::crypt_format::detail {

inline constexpr std::string_view age_version_line = "age-encryption.org/v1";
inline constexpr std::string_view aes256_version_line = "quillfen-encryption/v1 aes-256-gcm";
inline constexpr std::string_view aes128_version_line = "quillfen-encryption/v1 aes-128-gcm";
inline constexpr std::string_view scrypt_salt_label = "age-encryption.org/v1/scrypt";
inline constexpr std::size_t payload_nonce_size = 16;
inline constexpr std::size_t stanza_line_columns = 64;

// Reads and writes move this much at a time: large enough that system calls
// cost nothing next to the cipher, small enough that memory stays flat.
inline constexpr std::size_t io_block = 16 * sealed_chunk_size;

using Bytes = std::vector<std::uint8_t>;

Failure content_failure(std::string why);
// scrypt fails only when its work memory cannot be had (every parameter it
// sees was checked before).
Failure scrypt_failure();
// The same for a file being opened: above the limit the cause is the file's
// work factor, and the answer says so.
Failure scrypt_failure(int log_n);

using CipherCtx = handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

const EVP_CIPHER* evp_cipher(PayloadCipher c);
std::string_view version_line(PayloadCipher c);

// One AEAD context, keyed once and re-armed with a fresh nonce per chunk, so
// a gigabyte costs no per-chunk allocation or key schedule.
class Aead {
public:
    Aead(PayloadCipher cipher, const std::uint8_t* key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
        ok_ = ctx_ && EVP_CipherInit_ex2(ctx_.get(), evp_cipher(cipher), key, nullptr, encrypt ? 1 : 0, nullptr) == 1;
    }
    bool ok() const { return ok_; }

    // out receives n bytes of ciphertext followed by the 16-byte tag.
    bool seal(const std::uint8_t nonce[12], const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
        int len = 0;
        if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce, 1, nullptr) != 1) return false;
        if (n > 0 && (EVP_EncryptUpdate(ctx_.get(), out, &len, in, static_cast<int>(n)) != 1 ||
                      static_cast<std::size_t>(len) != n)) {
            return false;
        }
        if (EVP_EncryptFinal_ex(ctx_.get(), out + n, &len) != 1) return false;
        return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size), out + n) == 1;
    }

    // in holds n bytes of ciphertext followed by the tag; out receives n bytes.
    bool open(const std::uint8_t nonce[12], const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
        int len = 0;
        if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce, 0, nullptr) != 1) return false;
        if (n > 0 && (EVP_DecryptUpdate(ctx_.get(), out, &len, in, static_cast<int>(n)) != 1 ||
                      static_cast<std::size_t>(len) != n)) {
            return false;
        }
        if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size),
                                const_cast<std::uint8_t*>(in + n)) != 1) {
            return false;
        }
        return EVP_DecryptFinal_ex(ctx_.get(), out + n, &len) == 1;
    }

private:
    CipherCtx ctx_;
    bool ok_ = false;
};

bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt, std::string_view info,
                 std::uint8_t out[32]);
// scrypt with r = 8 and p = 1, the only parameters the format uses. The
// derivations running at once hold at most `derivation_memory_limit` of work
// memory together: one that would pass it waits until enough is given back,
// in the order they came. One that needs more than the whole limit waits
// until it is alone, and fails when the system has less than that free.
inline constexpr std::size_t derivation_memory_limit = std::size_t{1} << 30;
// For tests: what the system is taken to have free (none: what it says).
void set_available_memory_for_tests(std::optional<std::uint64_t> bytes);
bool scrypt(std::string_view password, std::span<const std::uint8_t> salt, int log_n, std::span<std::uint8_t> out);
bool scrypt_wrap_key(std::string_view password, const std::array<std::uint8_t, 16>& salt, int log_n,
                     std::uint8_t out[32]);
bool header_hmac(const std::array<std::uint8_t, 16>& file_key, std::string_view header_bytes, std::uint8_t out[32]);
void chunk_nonce(std::uint64_t counter, bool last, std::uint8_t nonce[12]);

std::string_view as_text(std::span<const std::uint8_t> bytes);
// Splits one header line off `rest`; the line feed must be there.
bool next_line(std::string_view& rest, std::string_view& line);
bool is_vchar_text(std::string_view s);
inline constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int b64_value(char c);
// The whole header; the MAC covers everything before its last 45 bytes
// (the space, 43 characters of base64 and the line feed).
std::string header_text(PayloadCipher cipher, const std::array<std::uint8_t, 16>& salt, int log_n,
                        const std::array<std::uint8_t, 32>& wrapped, const std::array<std::uint8_t, 32>& mac);

}  // namespace quillfen::crypt_format::detail
