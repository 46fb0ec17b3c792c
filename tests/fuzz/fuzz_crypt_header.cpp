// The start of an encrypted file on arbitrary bytes, read as decryption reads
// it: through the armour's decoder when the bytes begin with its begin line,
// then the header. Reading must never crash; every failure must be one of
// the file's content (the bytes come from memory, which never fails to
// read); a header that is accepted must be one decryption takes for this
// format (never for the older exclusive-or one), and must be exactly the
// text our writer makes of what was parsed.
//
// A file whose work factor is small enough to be cheap is opened with the
// password "fuzz" and, when that succeeds, decrypted: the seeds hold such
// files, so the payload's chunks are fuzzed too. Any larger work factor
// (such as the 2^18 of `age -p`) stops before the key derivation, which
// would make each run take a second.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "file_tools/crypt_format.hpp"
#include "file_tools/crypt_parts.hpp"

namespace fmt = quillfen::crypt_format;

namespace {

// The largest work factor opened; 2^4 costs nothing.
constexpr int kCheapLogN = 4;
// What decryption reads first (the encryption tool's own amount).
constexpr std::size_t kPrefetch = fmt::max_header_size + fmt::plain_chunk_size;

// The bytes as a file read in uneven pieces, so that lines and chunks fall
// across reads as they do on a pipe or a slow disk.
class MemorySource : public fmt::Source {
public:
    explicit MemorySource(std::string_view bytes) : rest_(bytes) {}
    std::expected<std::size_t, fmt::Failure> read(std::uint8_t* out, std::size_t size) override {
        const std::size_t piece = 1 + (reads_++ * 7919) % 4099;
        const std::size_t n = std::min({size, rest_.size(), piece});
        std::memcpy(out, rest_.data(), n);
        rest_.remove_prefix(n);
        return n;
    }

private:
    std::string_view rest_;
    std::size_t reads_ = 0;
};

void die(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_crypt_header: %s %s\n", what, detail.c_str());
    std::abort();
}

// Reading from memory fails only on the content (a work factor above the
// one read is the header's content too, refused with a text of its own).
void expect_content_failure(const fmt::Failure& f, const char* step) {
    if (f.kind != fmt::FailureKind::content && f.kind != fmt::FailureKind::work_factor)
        die(step, "failed other than on the content: " + f.text);
}

int g_out = -1;  // the decrypted bytes go to a file in memory, emptied each run

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_out = ::memfd_create("fuzz_crypt_header", MFD_CLOEXEC);
    if (g_out < 0) die("no memory file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    MemorySource file(bytes);
    fmt::Source* in = &file;
    auto first = fmt::prefetch(file, kPrefetch);
    if (!first) die("prefetch from memory failed", first.error().text);
    auto head = [&] { return std::string_view(reinterpret_cast<const char*>(first->bytes.data()), first->bytes.size()); };

    std::optional<MemorySource> again;
    std::optional<fmt::ArmoredSource> armored;
    if (fmt::is_armored(head())) {
        in = &armored.emplace(again.emplace(bytes));
        first = fmt::prefetch(*in, kPrefetch);
        if (!first) {
            expect_content_failure(first.error(), "armour");
            return 0;
        }
    }
    if (!armored && !fmt::looks_encrypted(head())) return 0;

    auto header = fmt::parse_header(head());
    if (!header) {
        // Opening refuses such a file before any key is derived.
        auto opened = fmt::open_encrypted(*first, "fuzz");
        if (opened) die("a file whose header does not parse opened");
        expect_content_failure(opened.error(), "open");
        return 0;
    }
    if (!fmt::looks_encrypted(head())) die("an accepted header is not taken for one");
    if (header->log_n < 1 || header->log_n > fmt::max_log_n) die("work factor out of bounds");
    if (header->size > head().size() || header->mac_input_size + 45 != header->size) die("header bounds");
    const std::string text =
        fmt::detail::header_text(header->cipher, header->salt, header->log_n, header->wrapped_key, header->mac);
    if (text != head().substr(0, header->size)) die("the header is not what our writer makes of it");

    if (header->log_n > kCheapLogN) return 0;
    auto opened = fmt::open_encrypted(*first, "fuzz");
    if (!opened) {
        expect_content_failure(opened.error(), "open");
        return 0;
    }
    if (::ftruncate(g_out, 0) != 0 || ::lseek(g_out, 0, SEEK_SET) != 0) die("memory file");
    const fmt::Streams io{*in, g_out};
    auto decrypted = fmt::decrypt_stream(std::move(*first), *opened, io);
    if (!decrypted) {
        expect_content_failure(decrypted.error(), "decrypt");
        return 0;
    }
    // Every chunk carries a tag: what comes out is shorter than what went in.
    const off_t out_size = ::lseek(g_out, 0, SEEK_END);
    if (out_size < 0 || static_cast<std::size_t>(out_size) >= size) die("more out than in");
    return 0;
}
