// scrypt (r = 8, p = 1) with its work memory on huge pages.
//
// At the format's work factor the memory is 256 MiB read back in random
// 1 KiB blocks; on 4 KiB pages nearly every block read misses the TLB, and
// that, not the arithmetic, is most of the time. libsodium and OpenSSL take
// their memory in ways no caller can mark for huge pages, and took twice as
// long here as this core does on memory marked with MADV_HUGEPAGE. The
// password derivation around the core (PBKDF2-HMAC-SHA256) stays OpenSSL's.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "file_tools/crypt_parts.hpp"

namespace quillfen::crypt_format::detail {
namespace {

constexpr int k_r = 8;                  // the format's block size factor
constexpr int k_words = 32 * k_r;       // 32-bit words in one block
constexpr std::size_t k_block = 128 * k_r;
constexpr std::size_t k_huge_page = std::size_t{2} << 20;

inline std::uint32_t rotl(std::uint32_t a, int b) { return (a << b) | (a >> (32 - b)); }

void salsa20_8(std::uint32_t b[16]) {
    std::uint32_t x[16];
    std::memcpy(x, b, 64);
    for (int i = 0; i < 8; i += 2) {
        // columns
        x[4] ^= rotl(x[0] + x[12], 7), x[8] ^= rotl(x[4] + x[0], 9);
        x[12] ^= rotl(x[8] + x[4], 13), x[0] ^= rotl(x[12] + x[8], 18);
        x[9] ^= rotl(x[5] + x[1], 7), x[13] ^= rotl(x[9] + x[5], 9);
        x[1] ^= rotl(x[13] + x[9], 13), x[5] ^= rotl(x[1] + x[13], 18);
        x[14] ^= rotl(x[10] + x[6], 7), x[2] ^= rotl(x[14] + x[10], 9);
        x[6] ^= rotl(x[2] + x[14], 13), x[10] ^= rotl(x[6] + x[2], 18);
        x[3] ^= rotl(x[15] + x[11], 7), x[7] ^= rotl(x[3] + x[15], 9);
        x[11] ^= rotl(x[7] + x[3], 13), x[15] ^= rotl(x[11] + x[7], 18);
        // rows
        x[1] ^= rotl(x[0] + x[3], 7), x[2] ^= rotl(x[1] + x[0], 9);
        x[3] ^= rotl(x[2] + x[1], 13), x[0] ^= rotl(x[3] + x[2], 18);
        x[6] ^= rotl(x[5] + x[4], 7), x[7] ^= rotl(x[6] + x[5], 9);
        x[4] ^= rotl(x[7] + x[6], 13), x[5] ^= rotl(x[4] + x[7], 18);
        x[11] ^= rotl(x[10] + x[9], 7), x[8] ^= rotl(x[11] + x[10], 9);
        x[9] ^= rotl(x[8] + x[11], 13), x[10] ^= rotl(x[9] + x[8], 18);
        x[12] ^= rotl(x[15] + x[14], 7), x[13] ^= rotl(x[12] + x[15], 9);
        x[14] ^= rotl(x[13] + x[12], 13), x[15] ^= rotl(x[14] + x[13], 18);
    }
    for (int i = 0; i < 16; ++i) b[i] += x[i];
}

// BlockMix of `in` into `out` (distinct): the even 64-byte results fill the
// first half, the odd ones the second.
void block_mix(const std::uint32_t* in, std::uint32_t* out) {
    std::uint32_t x[16];
    std::memcpy(x, in + (2 * k_r - 1) * 16, 64);
    for (int i = 0; i < 2 * k_r; ++i) {
        for (int k = 0; k < 16; ++k) x[k] ^= in[i * 16 + k];
        salsa20_8(x);
        std::memcpy(out + ((i & 1) * k_r + i / 2) * 16, x, 64);
    }
    OPENSSL_cleanse(x, sizeof x);
}

std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// The work memory: mapped (and so zero-filled and given back whole), aligned
// to a huge page and marked for them; without huge pages it still works.
// The slack that alignment leaves on either side is given back at once, so
// the mapping is exactly what the derivation budget counts.
class WorkMemory {
public:
    explicit WorkMemory(std::size_t size) : size_(size) {
        const std::size_t mapped = size + k_huge_page;
        void* map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        const auto start = reinterpret_cast<std::uintptr_t>(map);
        const auto aligned = (start + k_huge_page - 1) & ~(k_huge_page - 1);
        if (aligned > start) ::munmap(map, aligned - start);
        if (const std::size_t tail = start + mapped - (aligned + size); tail > 0)
            ::munmap(reinterpret_cast<void*>(aligned + size), tail);
        words_ = reinterpret_cast<std::uint32_t*>(aligned);
        ::madvise(words_, size, MADV_HUGEPAGE);
    }
    ~WorkMemory() {
        if (words_) ::munmap(words_, size_);
    }
    WorkMemory(const WorkMemory&) = delete;
    WorkMemory& operator=(const WorkMemory&) = delete;
    std::uint32_t* words() const { return words_; }

private:
    std::size_t size_;
    std::uint32_t* words_ = nullptr;
};

// The work memory of every derivation running in the process, held under
// `derivation_memory_limit` together. A page call can name many files, and
// several calls run at once: without a common limit a few files with a high
// work factor would take the machine's memory. Derivations take their turn
// in the order they asked, so a large one is not passed for ever by small ones.
class DerivationBudget {
public:
    // False when `bytes` alone is more than the limit.
    bool acquire(std::size_t bytes) {
        if (bytes > derivation_memory_limit) return false;
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        turn_.wait(lock, [&] { return ticket == serving_ && in_use_ + bytes <= derivation_memory_limit; });
        in_use_ += bytes;
        ++serving_;
        turn_.notify_all();  // the next in line may fit beside this one
        return true;
    }
    void release(std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            in_use_ -= bytes;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::size_t in_use_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

DerivationBudget& budget() {
    static DerivationBudget* b = new DerivationBudget;  // never destroyed: a detached task may still derive at exit
    return *b;
}

// Holds a share of the budget for one derivation's lifetime.
class BudgetShare {
public:
    explicit BudgetShare(std::size_t bytes) : bytes_(bytes), held_(budget().acquire(bytes)) {}
    ~BudgetShare() {
        if (held_) budget().release(bytes_);
    }
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    bool held() const { return held_; }

private:
    std::size_t bytes_;
    bool held_;
};

}  // namespace

bool scrypt(std::string_view password, std::span<const std::uint8_t> salt, int log_n, std::span<std::uint8_t> out) {
    // N is a power of two above 1 (the steps below go two at a time) that
    // Integerify's low word can reach.
    if (log_n < 1 || log_n > 32) return false;
    const std::uint64_t n = std::uint64_t{1} << log_n;
    const BudgetShare share(k_block * n);
    if (!share.held()) return false;
    WorkMemory memory(k_block * n);
    std::uint32_t* const v = memory.words();
    if (!v) return false;

    std::uint8_t b[k_block];
    std::uint32_t x[k_words], y[k_words];
    bool ok = PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()), 1,
                                EVP_sha256(), int(k_block), b) == 1;
    if (ok) {
        for (int k = 0; k < k_words; ++k) x[k] = load_le32(b + 4 * k);
        // V[i] = X; X = BlockMix(X), two steps a turn so nothing is copied back.
        for (std::uint64_t i = 0; i < n; i += 2) {
            std::memcpy(v + i * k_words, x, k_block);
            block_mix(x, y);
            std::memcpy(v + (i + 1) * k_words, y, k_block);
            block_mix(y, x);
        }
        // X = BlockMix(X ^ V[Integerify(X) mod N]); N <= 2^32, so the low word is enough.
        for (std::uint64_t i = 0; i < n; i += 2) {
            const std::uint32_t* vj = v + (x[(2 * k_r - 1) * 16] & (n - 1)) * k_words;
            for (int k = 0; k < k_words; ++k) x[k] ^= vj[k];
            block_mix(x, y);
            vj = v + (y[(2 * k_r - 1) * 16] & (n - 1)) * k_words;
            for (int k = 0; k < k_words; ++k) y[k] ^= vj[k];
            block_mix(y, x);
        }
        for (int k = 0; k < k_words; ++k) store_le32(b + 4 * k, x[k]);
        ok = PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), b, int(k_block), 1, EVP_sha256(),
                               int(out.size()), out.data()) == 1;
    }
    OPENSSL_cleanse(b, sizeof b);
    OPENSSL_cleanse(x, sizeof x);
    OPENSSL_cleanse(y, sizeof y);
    return ok;
}

}  // namespace quillfen::crypt_format::detail
