// The cryptographic steps of the format: key derivation, wrapping, the
// header MAC and the per-chunk nonces.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/os_error.hpp"
#include "file_tools/crypt_parts.hpp"

namespace quillfen::crypt_format {
namespace {

// The log2 of scrypt's N for new derivations. It starts at the written work factor, and tests may
// store another value while other threads read it.
std::atomic<int> g_work_factor{written_log_n};

using Kdf = handle<EVP_KDF, EVP_KDF_free>;
using KdfCtx = handle<EVP_KDF_CTX, EVP_KDF_CTX_free>;

}  // namespace

int work_factor() { return g_work_factor.load(); }
void set_work_factor_for_tests(int log_n) { g_work_factor.store(log_n); }

namespace detail {

Failure content_failure(std::string why) { return Failure{FailureKind::content, std::move(why)}; }

// The plain form names ENOMEM's text, used when the work memory would have fit under the limit.
Failure scrypt_failure() { return Failure{FailureKind::key_derivation, os_error_text(ENOMEM)}; }

// A work factor whose memory fits under derivation_memory_limit is reported as an ordinary
// key-derivation failure. A larger one gets the work_memory kind with log_n as its text, so the
// caller can tell the factor itself was refused.
Failure scrypt_failure(int log_n) {
    if (work_memory(log_n) <= derivation_memory_limit) return scrypt_failure();
    return Failure{FailureKind::work_memory, std::to_string(log_n)};
}

// The switch covers each enumerator; any other value falls past it to nullptr.
const EVP_CIPHER* evp_cipher(PayloadCipher c) {
    switch (c) {
        case PayloadCipher::chacha20_poly1305: return EVP_chacha20_poly1305();
        case PayloadCipher::aes_256_gcm: return EVP_aes_256_gcm();
        case PayloadCipher::aes_128_gcm: return EVP_aes_128_gcm();
    }
    return nullptr;
}

// Runs OpenSSL's HKDF with SHA-256 to derive 32 bytes. The params array needs at most five slots:
// digest, key, optional salt, info and end. Returns false if the fetch, the context or the
// derivation fails.
bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt, std::string_view info,
                 std::uint8_t out[32]) {
    const Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return false;
    const KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return false;
    OSSL_PARAM params[5];
    int i = 0;
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    // An absent salt is HMAC under an empty key, which is what the format's
    // "empty salt" means.
    if (!salt.empty()) {
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                        salt.size());
    }
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    params[i] = OSSL_PARAM_construct_end();
    return EVP_KDF_derive(ctx.get(), out, 32, params) == 1;
}

bool scrypt_wrap_key(std::string_view password, const std::array<std::uint8_t, 16>& salt, int log_n,
                     std::uint8_t out[32]) {
    // scrypt's salt is the label followed by the 16 stored bytes.
    Bytes full_salt(scrypt_salt_label.begin(), scrypt_salt_label.end());
    full_salt.insert(full_salt.end(), salt.begin(), salt.end());
    return scrypt(password, full_salt, log_n, std::span<std::uint8_t>(out, 32));
}

bool header_hmac(const std::array<std::uint8_t, 16>& file_key, std::string_view header_bytes, std::uint8_t out[32]) {
    std::uint8_t mac_key[32];
    // The MAC key comes from the file key by HKDF with info "header" and no salt. It is wiped
    // before returning on both paths.
    if (!hkdf_sha256(file_key, {}, "header", mac_key)) return false;
    unsigned int len = 0;
    bool ok = HMAC(EVP_sha256(), mac_key, sizeof mac_key, reinterpret_cast<const unsigned char*>(header_bytes.data()),
                   header_bytes.size(), out, &len) != nullptr &&
              len == 32;
    OPENSSL_cleanse(mac_key, sizeof mac_key);
    return ok;
}

// Bytes 0 to 2 are zero, bytes 3 to 10 hold the counter big-endian, and byte 11 flags the final
// chunk. For example, counter 1 marked last sets nonce[10] = 1 and nonce[11] = 1.
void chunk_nonce(std::uint64_t counter, bool last, std::uint8_t nonce[12]) {
    std::memset(nonce, 0, 12);
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    nonce[11] = last ? 1 : 0;
}

}  // namespace detail
}  // namespace quillfen::crypt_format
