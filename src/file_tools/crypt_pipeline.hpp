// The chunk streams' payload pipeline: a payload read in batches of chunks,
// sealed or opened on a few worker threads, and written back in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <expected>
#include <memory>

#include "file_tools/crypt_format.hpp"
#include "file_tools/crypt_parts.hpp"

namespace quillfen::crypt_format::detail {

// The payload side of the chunk streams: the prefetched bytes first (past
// what the caller has already parsed), then the source itself.
class Reader {
public:
    Reader(Prefetched first, std::size_t skip, Source& in)
        : first_(std::move(first.bytes)), pos_(std::min(skip, first_.size())), eof_(first.at_end), in_(in) {}

    // Fills `out` with n bytes unless the source ends first; answers the count.
    std::expected<std::size_t, Failure> read(std::uint8_t* out, std::size_t n) {
        std::size_t have = std::min(n, first_.size() - pos_);
        if (have > 0) std::memcpy(out, first_.data() + pos_, have);
        pos_ += have;
        while (have < n && !eof_) {
            auto got = in_.read(out + have, n - have);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) eof_ = true;
            have += *got;
        }
        return have;
    }

private:
    Bytes first_;
    std::size_t pos_;
    bool eof_;
    Source& in_;
};

// What one chunk is on each side: sealing turns plain chunks into sealed
// ones, opening the other way round.
struct ChunkShape {
    bool seal;
    std::size_t in;
    std::size_t out;
};
constexpr ChunkShape sealing{true, plain_chunk_size, sealed_chunk_size};
constexpr ChunkShape opening{false, sealed_chunk_size, plain_chunk_size};

// Seals or opens a whole payload into `out_fd`, in order. A source that fits
// in one batch is done on this thread alone. A larger one runs through a ring
// of batches: this thread reads into free slots, workers seal or open them,
// and a writer thread writes them in turn, so memory stays at the ring's few
// MiB whatever the size. The first failure in the payload's order is the
// answer, and everything stops at it.
class ChunkPipeline {
public:
    ChunkPipeline(const ChunkShape& shape, PayloadCipher cipher, const std::uint8_t key[32], int out_fd);
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;
    ~ChunkPipeline();

    // False when a cipher context could not be made; run() must not be called then.
    bool ok() const;
    std::expected<void, Failure> run(Reader& reader);

private:
    class Ring;
    std::unique_ptr<Ring> ring_;
};

}  // namespace quillfen::crypt_format::detail
