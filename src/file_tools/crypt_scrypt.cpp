// scrypt (r = 8, p = 1) with its work memory on huge pages.
//
// At the format's work factor the memory is 256 MiB read back in random
// 1 KiB blocks; on 4 KiB pages nearly every block read misses the TLB, and
// that, not the arithmetic, is most of the time. libsodium and OpenSSL take
// their memory in ways no caller can mark for huge pages, and took twice as
// long here as this core does on memory marked with MADV_HUGEPAGE. The
// password derivation around the core (PBKDF2-HMAC-SHA256) stays OpenSSL's.
//
// With p = 1 the work is one chain of 2^23 Salsa20/8 cores (at N = 2^18),
// each needing the one before, so what counts is the chain's latency. The
// core keeps the block it works on in general registers from one Salsa20/8
// to the next: the block it is xored with (and in the second loop the V
// block too) is loaded and xored beside the chain, and a result goes to
// memory only as a side branch. It is portable C++ and the only core: SSE2
// and AVX-512VL forms of it (one 64-byte block in four vector registers)
// measured slower than it at this work factor, 0.77 s and 0.59 s against
// 0.44 s on an AMD family 1Ah CPU, whose vector unit takes two cycles for
// the add, rotate and xor the chain is made of where the general registers
// take one.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/sys_io.hpp"
#include "file_tools/crypt_parts.hpp"

namespace quillfen::crypt_format::detail {
namespace {

constexpr int k_r = 8;                  // the format's block size factor
constexpr int k_words = 32 * k_r;       // 32-bit words in one block
constexpr std::size_t k_block = 128 * k_r;
constexpr std::size_t k_huge_page = std::size_t{2} << 20;

// The second loop reads V's blocks in an order the chain itself decides, each
// one a miss all the way to memory (with the page walk, about 260 ns here).
// The loop would ask for its 16 lines one core at a time, each when the one
// before is done with; asked for together as soon as the block is known,
// they arrive in about the time of one.
inline void prefetch_block(const void* block) {
    for (std::size_t at = 0; at < k_block; at += 64) __builtin_prefetch(static_cast<const char*>(block) + at);
}

inline std::uint32_t rotl(std::uint32_t a, int b) { return (a << b) | (a >> (32 - b)); }

// One 64-byte block, word by word. It is only ever indexed by constants
// (`each_word`), so once inlined it is sixteen scalars the compiler keeps in
// registers. Through loops over the array it went to the stack and, worse,
// into vector registers for the feed-forward and back out: four 32-bit
// stores read back as one 128-bit load cannot be forwarded, and that stall
// sat on the chain once a core (about 170 cycles a core against 140 now,
// with V in the cache).
struct Words {
    std::uint32_t w[16];
};

template <class F, int... k>
inline void each_word(F&& f, std::integer_sequence<int, k...>) {
    (f(std::integral_constant<int, k>{}), ...);
}

// f(k) for each word index k, as a constant.
template <class F>
inline void each_word(F&& f) {
    each_word(f, std::make_integer_sequence<int, 16>{});
}

// Keeps `x` in a general register here. Left alone, the compiler packs the
// block's words into vector registers to xor them with the next part and
// unpacks them again, a detour of some ten cycles on the chain each core
// (and packs them to store them, more instructions than the stores).
inline void in_register(std::uint32_t& x) { asm("" : "+r"(x)); }

inline Words load_words(const std::uint32_t* p) {
    Words x;
    each_word([&](auto k) { x.w[k] = p[k]; });
    return x;
}

// s = s + Salsa20/8 rounds of s.
inline void salsa20_8_words(Words& s) {
    std::uint32_t x0 = s.w[0], x1 = s.w[1], x2 = s.w[2], x3 = s.w[3], x4 = s.w[4], x5 = s.w[5], x6 = s.w[6],
                  x7 = s.w[7], x8 = s.w[8], x9 = s.w[9], x10 = s.w[10], x11 = s.w[11], x12 = s.w[12], x13 = s.w[13],
                  x14 = s.w[14], x15 = s.w[15];
    for (int i = 0; i < 8; i += 2) {
        // One quarter round after the other: the CPU runs the four side by
        // side all the same, and the compiler needs fewer registers.
        // columns
        x4 ^= rotl(x0 + x12, 7), x8 ^= rotl(x4 + x0, 9);
        x12 ^= rotl(x8 + x4, 13), x0 ^= rotl(x12 + x8, 18);
        x9 ^= rotl(x5 + x1, 7), x13 ^= rotl(x9 + x5, 9);
        x1 ^= rotl(x13 + x9, 13), x5 ^= rotl(x1 + x13, 18);
        x14 ^= rotl(x10 + x6, 7), x2 ^= rotl(x14 + x10, 9);
        x6 ^= rotl(x2 + x14, 13), x10 ^= rotl(x6 + x2, 18);
        x3 ^= rotl(x15 + x11, 7), x7 ^= rotl(x3 + x15, 9);
        x11 ^= rotl(x7 + x3, 13), x15 ^= rotl(x11 + x7, 18);
        // rows
        x1 ^= rotl(x0 + x3, 7), x2 ^= rotl(x1 + x0, 9);
        x3 ^= rotl(x2 + x1, 13), x0 ^= rotl(x3 + x2, 18);
        x6 ^= rotl(x5 + x4, 7), x7 ^= rotl(x6 + x5, 9);
        x4 ^= rotl(x7 + x6, 13), x5 ^= rotl(x4 + x7, 18);
        x11 ^= rotl(x10 + x9, 7), x8 ^= rotl(x11 + x10, 9);
        x9 ^= rotl(x8 + x11, 13), x10 ^= rotl(x9 + x8, 18);
        x12 ^= rotl(x15 + x14, 7), x13 ^= rotl(x12 + x15, 9);
        x14 ^= rotl(x13 + x12, 13), x15 ^= rotl(x14 + x13, 18);
    }
    s.w[0] += x0, s.w[1] += x1, s.w[2] += x2, s.w[3] += x3, s.w[4] += x4, s.w[5] += x5, s.w[6] += x6, s.w[7] += x7;
    s.w[8] += x8, s.w[9] += x9, s.w[10] += x10, s.w[11] += x11, s.w[12] += x12, s.w[13] += x13, s.w[14] += x14,
        s.w[15] += x15;
}

// BlockMix of `in` (xored with `mix`, when there is one) into `out`; `t` is
// the last part of `in` (xored with `mix`'s) and becomes the result's last part.
template <bool with_mix>
inline void block_mix_words(const std::uint32_t* in, const std::uint32_t* mix, std::uint32_t* out, Words& t) {
    for (int i = 0; i < 2 * k_r; ++i) {
        each_word([&](auto k) {
            if constexpr (with_mix)
                t.w[k] ^= in[16 * i + k] ^ mix[16 * i + k];
            else
                t.w[k] ^= in[16 * i + k];
            in_register(t.w[k]);
        });
        salsa20_8_words(t);
        std::uint32_t* const to = out + 16 * ((i & 1) * k_r + i / 2);
        each_word([&](auto k) {
            in_register(t.w[k]);
            to[k] = t.w[k];
        });
    }
}

// ROMix of the block `words` (in place) with `v` for its N = `n` blocks.
// Everything it calls is inlined into it, and it into nothing: inlined into
// `scrypt` it shared that function's registers and measured a few per cent
// slower.
[[gnu::flatten, gnu::noinline]] void romix(std::uint32_t* words, std::uint32_t* v, std::uint64_t n) {
    alignas(64) std::uint32_t x[k_words], y[k_words];
    std::memcpy(v, words, k_block);
    // V[i + 1] = BlockMix(V[i]): the blocks are written where they are kept.
    Words t = load_words(v + 16 * (2 * k_r - 1));
    for (std::uint64_t i = 0; i + 1 < n; ++i) block_mix_words<false>(v + i * k_words, nullptr, v + (i + 1) * k_words, t);
    block_mix_words<false>(v + (n - 1) * k_words, nullptr, x, t);
    std::uint32_t* from = x;
    std::uint32_t* to = y;
    // X = BlockMix(X ^ V[Integerify(X) mod N]); N <= 2^32, so the low word is enough.
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t* vj = v + (t.w[0] & (n - 1)) * k_words;
        prefetch_block(vj);
        const std::uint32_t* vj_last = vj + 16 * (2 * k_r - 1);
        each_word([&](auto k) { t.w[k] ^= vj_last[k]; });
        block_mix_words<true>(from, vj, to, t);
        std::swap(from, to);
    }
    std::memcpy(words, from, k_block);
    OPENSSL_cleanse(x, sizeof x);
    OPENSSL_cleanse(y, sizeof y);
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
//
// The kernel hands the pages over as they are first written, zeroing each:
// for 256 MiB a few tens of milliseconds on a quiet machine, several hundred
// (once over a second) in a virtual machine whose host has taken free memory
// back. Left to the first loop, all of it lies on the chain. So a helper
// thread asks for the pages ahead of the loop (MADV_POPULATE_WRITE, Linux
// 5.14), one huge page at a time in the order the loop writes them, and the
// zeroing runs on another core beside the chain. Where the kernel refuses or
// no thread can be had, the loop takes the pages itself, as it would anyway
// wherever it overtakes the helper.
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
        start_prefault();
    }
    ~WorkMemory() {
        // The helper must be gone before the range is unmapped: a page it
        // asked for afterwards could be another mapping's.
        if (prefaulting_) {
            stop_.store(true, std::memory_order_relaxed);
            ::pthread_join(prefault_thread_, nullptr);
        }
        if (words_) ::munmap(words_, size_);
    }
    WorkMemory(const WorkMemory&) = delete;
    WorkMemory& operator=(const WorkMemory&) = delete;
    std::uint32_t* words() const { return words_; }

private:
#ifdef MADV_POPULATE_WRITE
    static constexpr int k_populate_write = MADV_POPULATE_WRITE;
#else
    static constexpr int k_populate_write = 23;  // the value Linux gives it; older headers lack the name
#endif
    // The helper makes system calls only; a small stack keeps a derivation's
    // address space at what the budget counts.
    static constexpr std::size_t k_prefault_stack = std::size_t{64} << 10;

    void start_prefault() {
        pthread_attr_t attr;
        if (::pthread_attr_init(&attr) != 0) return;
        if (::pthread_attr_setstacksize(&attr, k_prefault_stack) == 0)
            prefaulting_ = ::pthread_create(&prefault_thread_, &attr, &WorkMemory::prefault, this) == 0;
        ::pthread_attr_destroy(&attr);
    }
    static void* prefault(void* self) {
        const auto* m = static_cast<const WorkMemory*>(self);
        auto* const p = reinterpret_cast<char*>(m->words_);
        for (std::size_t at = 0; at < m->size_ && !m->stop_.load(std::memory_order_relaxed); at += k_huge_page) {
            if (::madvise(p + at, std::min(k_huge_page, m->size_ - at), k_populate_write) != 0) break;
        }
        return nullptr;
    }

    std::size_t size_;
    std::uint32_t* words_ = nullptr;
    std::atomic<bool> stop_{false};
    pthread_t prefault_thread_{};
    bool prefaulting_ = false;
};

std::atomic<std::int64_t> g_available_for_tests{-1};

// What the system could give now without swapping (MemAvailable), or none
// when it does not say.
std::optional<std::uint64_t> available_memory() {
    if (const std::int64_t set = g_available_for_tests.load(); set >= 0) return static_cast<std::uint64_t>(set);
    auto text = sys::read_text_file("/proc/meminfo", 1 << 16);
    if (!text) return std::nullopt;
    const std::size_t at = text->find("MemAvailable:");
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t kib = 0;
    const char* digits = text->c_str() + at + std::strlen("MemAvailable:");
    while (*digits == ' ') ++digits;
    if (std::from_chars(digits, text->c_str() + text->size(), kib).ec != std::errc()) return std::nullopt;
    return kib * 1024;
}

// The work memory of every derivation running in the process, held under
// `derivation_memory_limit` together. A page call can name many files, and
// several calls run at once: without a common limit a few files with a high
// work factor would take the machine's memory. A derivation that needs more
// than the limit (the work factors above the one written, which age still
// reads) waits until it can run alone, and runs only if the system has that
// much free then. Derivations take their turn in the order they asked, so a
// large one is not passed for ever by small ones.
class DerivationBudget {
public:
    // False when `bytes` is more than the limit and more than is free.
    bool acquire(std::size_t bytes) {
        const bool alone = bytes > derivation_memory_limit;
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        turn_.wait(lock, [&] {
            return ticket == serving_ && (alone ? in_use_ == 0 : in_use_ + bytes <= derivation_memory_limit);
        });
        const auto free = alone ? available_memory() : std::nullopt;
        const bool granted = !free || *free >= bytes;
        if (granted) in_use_ += bytes;
        ++serving_;
        turn_.notify_all();  // the next in line may fit beside this one
        return granted;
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

void set_available_memory_for_tests(std::optional<std::uint64_t> bytes) {
    g_available_for_tests.store(bytes ? static_cast<std::int64_t>(*bytes) : -1);
}

bool scrypt(std::string_view password, std::span<const std::uint8_t> salt, int log_n, std::span<std::uint8_t> out) {
    // N is a power of two above 1, as scrypt asks, that Integerify's low
    // word can reach.
    if (log_n < 1 || log_n > 32) return false;
    const std::uint64_t n = std::uint64_t{1} << log_n;
    const BudgetShare share(k_block * n);
    if (!share.held()) return false;
    WorkMemory memory(k_block * n);
    std::uint32_t* const v = memory.words();
    if (!v) return false;

    std::uint8_t b[k_block];
    std::uint32_t x[k_words];
    bool ok = PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()), 1,
                                EVP_sha256(), int(k_block), b) == 1;
    if (ok) {
        for (int k = 0; k < k_words; ++k) x[k] = load_le32(b + 4 * k);
        romix(x, v, n);
        for (int k = 0; k < k_words; ++k) store_le32(b + 4 * k, x[k]);
        ok = PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), b, int(k_block), 1, EVP_sha256(),
                               int(out.size()), out.data()) == 1;
    }
    OPENSSL_cleanse(b, sizeof b);
    OPENSSL_cleanse(x, sizeof x);
    return ok;
}

}  // namespace quillfen::crypt_format::detail
