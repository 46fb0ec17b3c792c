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
// each needing the one before, so what counts is the chain's latency. Every
// core here keeps the block it works on in registers from one Salsa20/8 to
// the next: the block it is xored with (and in the second loop the V block
// too) is loaded and xored beside the chain, and a result goes to memory
// only as a side branch. There are four cores: portable C++, the same in
// x86-64 assembly, SSE2, and AVX-512VL; `scrypt` takes the one that is
// fastest on the CPU it runs on.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/mman.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "file_tools/crypt_parts.hpp"

// The assembly core is written for the x86-64 ELF targets' calling convention.
#if defined(__x86_64__) && defined(__LP64__) && defined(__ELF__)
#define QUILLFEN_SCRYPT_X86_64 1
#else
#define QUILLFEN_SCRYPT_X86_64 0
#endif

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

// ---- The portable core: general registers, which some CPUs also run
// fastest (see `fastest_core`).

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

// ROMix of the block `words` (in place) with `v` for its N = `n` blocks; the
// same steps as the vector cores' below.
[[gnu::flatten]] void romix_portable(std::uint32_t* words, std::uint32_t* v, std::uint64_t n) {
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

#if QUILLFEN_SCRYPT_X86_64
// ---- The x86-64 core: the portable core's steps in general registers with
// the registers given out by hand (scripts/make-scrypt-core writes it and
// says how): about 125 cycles a core where the compiler's code of the
// portable one takes 140. BlockMix is the assembly; the loops stay here.
}  // namespace
}  // namespace quillfen::crypt_format::detail
#include "file_tools/crypt_scrypt_x86_64.inc"
namespace quillfen::crypt_format::detail {
namespace {

void romix_x86_64(std::uint32_t* words, std::uint32_t* v, std::uint64_t n) {
    alignas(64) std::uint32_t x[k_words], y[k_words], b[k_words], t[16];
    std::memcpy(v, words, k_block);
    // V[i + 1] = BlockMix(V[i]), T the last part of the block BlockMix reads.
    std::memcpy(t, v + 16 * (2 * k_r - 1), 64);
    for (std::uint64_t i = 0; i + 1 < n; ++i) quillfen_scrypt_block_mix_x86_64(v + i * k_words, v + (i + 1) * k_words, t);
    quillfen_scrypt_block_mix_x86_64(v + (n - 1) * k_words, x, t);
    std::uint32_t* from = x;
    std::uint32_t* to = y;
    // X = BlockMix(X ^ V[Integerify(X) mod N]). The xor is a pass of its own
    // here, its loads of V's block all issued at once.
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t* vj = v + (t[0] & (n - 1)) * k_words;
        prefetch_block(vj);
        for (int k = 0; k < k_words; ++k) b[k] = from[k] ^ vj[k];
        std::memcpy(t, b + 16 * (2 * k_r - 1), 64);
        quillfen_scrypt_block_mix_x86_64(b, to, t);
        std::swap(from, to);
    }
    std::memcpy(words, from, k_block);
    OPENSSL_cleanse(x, sizeof x);
    OPENSSL_cleanse(y, sizeof y);
    OPENSSL_cleanse(b, sizeof b);
    OPENSSL_cleanse(t, sizeof t);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// ---- The vector cores: one 64-byte block in four registers.
//
// The words of every block are kept in the order the rounds want them, so a
// block is shuffled only on the way in and out of the derivation (V holds
// them in that order too).
//
// Each register holds one diagonal of the 4x4 matrix of words:
//   a = (x0, x5, x10, x15), b = (x4, x9, x14, x3),
//   c = (x8, x13, x2, x7),  d = (x12, x1, x6, x11),
// so the column round works on whole registers and a lane rotation of b, c
// and d turns the rows into the same form.
struct Quad {
    __m128i a, b, c, d;
};

// A rotate in the base instruction set: two shifts and an or.
struct Sse2Rotate {
    template <int k>
    static __m128i rol(__m128i x) {
        return _mm_or_si128(_mm_slli_epi32(x, k), _mm_srli_epi32(x, 32 - k));
    }
};

// AVX-512VL rotates in one instruction (vprold), a third off each step.
struct Avx512Rotate {
    template <int k>
    [[gnu::target("avx512vl")]] static __m128i rol(__m128i x) {
        return _mm_rol_epi32(x, k);
    }
};

inline Quad operator^(const Quad& p, const Quad& q) {
    return {_mm_xor_si128(p.a, q.a), _mm_xor_si128(p.b, q.b), _mm_xor_si128(p.c, q.c), _mm_xor_si128(p.d, q.d)};
}

inline Quad load_quad(const __m128i* p) {
    return {_mm_load_si128(p), _mm_load_si128(p + 1), _mm_load_si128(p + 2), _mm_load_si128(p + 3)};
}

inline void store_quad(__m128i* p, const Quad& q) {
    _mm_store_si128(p, q.a), _mm_store_si128(p + 1, q.b), _mm_store_si128(p + 2, q.c), _mm_store_si128(p + 3, q.d);
}

template <class R>
inline Quad salsa20_8(const Quad& in) {
    __m128i a = in.a, b = in.b, c = in.c, d = in.d;
    for (int i = 0; i < 8; i += 2) {
        // columns
        b = _mm_xor_si128(b, R::template rol<7>(_mm_add_epi32(a, d)));
        c = _mm_xor_si128(c, R::template rol<9>(_mm_add_epi32(b, a)));
        d = _mm_xor_si128(d, R::template rol<13>(_mm_add_epi32(c, b)));
        a = _mm_xor_si128(a, R::template rol<18>(_mm_add_epi32(d, c)));
        // The lane rotations work on values the next steps need last, so
        // they run beside the chain.
        b = _mm_shuffle_epi32(b, 0x93), c = _mm_shuffle_epi32(c, 0x4e), d = _mm_shuffle_epi32(d, 0x39);
        // rows
        d = _mm_xor_si128(d, R::template rol<7>(_mm_add_epi32(a, b)));
        c = _mm_xor_si128(c, R::template rol<9>(_mm_add_epi32(d, a)));
        b = _mm_xor_si128(b, R::template rol<13>(_mm_add_epi32(c, d)));
        a = _mm_xor_si128(a, R::template rol<18>(_mm_add_epi32(b, c)));
        b = _mm_shuffle_epi32(b, 0x39), c = _mm_shuffle_epi32(c, 0x4e), d = _mm_shuffle_epi32(d, 0x93);
    }
    return {_mm_add_epi32(in.a, a), _mm_add_epi32(in.b, b), _mm_add_epi32(in.c, c), _mm_add_epi32(in.d, d)};
}

// 64-byte parts of a block, in registers.
constexpr int k_quads = 2 * k_r;
constexpr std::size_t k_vectors = 4 * k_quads;  // 128-bit vectors in one block

// BlockMix of `in` (xored with `mix`, when there is one) into `out`; `t` is
// the last part of `in` (xored with `mix`'s), the result's last part.
template <class R, bool with_mix>
inline Quad block_mix(const __m128i* in, const __m128i* mix, __m128i* out, Quad t) {
    for (int i = 0; i < k_quads; ++i) {
        if constexpr (with_mix)
            t = t ^ (load_quad(in + 4 * i) ^ load_quad(mix + 4 * i));
        else
            t = t ^ load_quad(in + 4 * i);
        t = salsa20_8<R>(t);
        store_quad(out + 4 * ((i & 1) * k_r + i / 2), t);
    }
    return t;
}

// The vector ROMix of the block `words` (in place, in scrypt's word order)
// with `v` for its N = `n` blocks.
template <class R>
inline void romix_vector(std::uint32_t* words, std::uint32_t* v_words, std::uint64_t n) {
    alignas(64) __m128i x[k_vectors], y[k_vectors];
    auto* const v = reinterpret_cast<__m128i*>(v_words);
    // Into V[0], in the order of the rounds.
    for (int q = 0; q < k_quads; ++q) {
        const std::uint32_t* w = words + 16 * q;
        for (int k = 0; k < 4; ++k)
            v[4 * q + k] = _mm_setr_epi32(int(w[4 * k]), int(w[(4 * k + 5) % 16]), int(w[(4 * k + 10) % 16]),
                                          int(w[(4 * k + 15) % 16]));
    }
    // V[i + 1] = BlockMix(V[i]): the blocks are written where they are kept.
    Quad t = load_quad(v + 4 * (k_quads - 1));
    for (std::uint64_t i = 0; i + 1 < n; ++i) t = block_mix<R, false>(v + i * k_vectors, nullptr, v + (i + 1) * k_vectors, t);
    t = block_mix<R, false>(v + (n - 1) * k_vectors, nullptr, x, t);
    // X = BlockMix(X ^ V[Integerify(X) mod N]); N <= 2^32, so the low word is enough.
    __m128i* from = x;
    __m128i* to = y;
    for (std::uint64_t i = 0; i < n; ++i) {
        const __m128i* vj = v + (std::uint32_t(_mm_cvtsi128_si32(t.a)) & (n - 1)) * k_vectors;
        prefetch_block(vj);
        t = block_mix<R, true>(from, vj, to, t ^ load_quad(vj + 4 * (k_quads - 1)));
        std::swap(from, to);
    }
    // Back into scrypt's order.
    for (int q = 0; q < k_quads; ++q) {
        alignas(16) std::uint32_t d[16];
        for (int k = 0; k < 4; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(d + 4 * k), from[4 * q + k]);
        for (int k = 0; k < 16; ++k) words[16 * q + (5 * k) % 16] = d[k];
        OPENSSL_cleanse(d, sizeof d);
    }
    OPENSSL_cleanse(x, sizeof x);
    OPENSSL_cleanse(y, sizeof y);
}

// Each core is one function with everything it calls inlined, so the
// AVX-512 one is wholly built for that CPU and the other for the base set.
[[gnu::flatten]] void romix_sse2(std::uint32_t* x, std::uint32_t* v, std::uint64_t n) {
    romix_vector<Sse2Rotate>(x, v, n);
}

[[gnu::flatten, gnu::target("avx512vl")]] void romix_avx512vl(std::uint32_t* x, std::uint32_t* v, std::uint64_t n) {
    romix_vector<Avx512Rotate>(x, v, n);
}
#endif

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

namespace {

// The chain's length in cycles is 32 steps a core times the latency of an
// add, a rotate and an xor. Where the vector unit does each in one cycle the
// AVX-512 core (one instruction a rotate) is the fastest, the SSE2 one next.
// AMD's family 1Ah takes two cycles for each vector integer instruction and
// one for the general registers' own: there the general registers are faster
// (cycles a core measured with V in the cache: the x86-64 core 125, the
// portable one 140, AVX-512VL 200, and SSE2, with two shifts and an or for a
// rotate, 280).
ScryptCore fastest_core() {
    const std::vector<ScryptCore> cores = scrypt_cores();
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__builtin_cpu_is("amd") && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        const unsigned base_family = (eax >> 8) & 0xf;
        const unsigned family = base_family == 0xf ? base_family + ((eax >> 20) & 0xff) : base_family;
        if (family >= 0x1a) return QUILLFEN_SCRYPT_X86_64 ? ScryptCore::x86_64 : ScryptCore::portable;
    }
#endif
    return cores.back();
}

}  // namespace

std::vector<ScryptCore> scrypt_cores() {
    std::vector<ScryptCore> cores{ScryptCore::portable};
#if QUILLFEN_SCRYPT_X86_64
    cores.push_back(ScryptCore::x86_64);
#endif
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("sse2")) cores.push_back(ScryptCore::sse2);
    if (__builtin_cpu_supports("avx512vl")) cores.push_back(ScryptCore::avx512vl);
#endif
    return cores;
}

std::string_view scrypt_core_name(ScryptCore core) {
    switch (core) {
        case ScryptCore::portable: return "portable";
        case ScryptCore::x86_64: return "x86-64";
        case ScryptCore::sse2: return "sse2";
        case ScryptCore::avx512vl: return "avx512vl";
    }
    return "?";
}

bool scrypt_on(ScryptCore core, std::string_view password, std::span<const std::uint8_t> salt, int log_n,
               std::span<std::uint8_t> out) {
    // N is a power of two above 1, as scrypt asks, that Integerify's low
    // word can reach.
    if (log_n < 1 || log_n > 32) return false;
    void (*romix)(std::uint32_t*, std::uint32_t*, std::uint64_t) = romix_portable;
#if QUILLFEN_SCRYPT_X86_64
    if (core == ScryptCore::x86_64) romix = romix_x86_64;
#endif
#if defined(__x86_64__) || defined(__i386__)
    if (core == ScryptCore::sse2) romix = romix_sse2;
    if (core == ScryptCore::avx512vl) romix = romix_avx512vl;
#endif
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

bool scrypt(std::string_view password, std::span<const std::uint8_t> salt, int log_n, std::span<std::uint8_t> out) {
    static const ScryptCore best = fastest_core();
    return scrypt_on(best, password, salt, log_n, out);
}

}  // namespace quillfen::crypt_format::detail
