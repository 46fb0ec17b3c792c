/*
 * Checks file encryption and decryption end to end: round trips in three ciphers, refusals of
 * damaged or truncated files that leave no output, bounded read-ahead while streaming, the scrypt
 * key derivation, strict header and base64 parsing, work-factor limits, the older XOR files, write
 * failures and output names. The Crypt fixture lowers the scrypt work factor in SetUp, and its
 * TearDown restores the written factor, clears any memory override and resets the system
 * operations, so a test that replaces the write call leaves it replaced only for its own run. Each
 * test works in a fresh temporary folder, writing its sources there and its results to an "out"
 * subfolder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/sys_io.hpp"
#include "file_tools/crypt.hpp"
#include "file_tools/crypt_format.hpp"
#include "file_tools/crypt_parts.hpp"
#include "test_support.hpp"

namespace quillfen {
namespace {

namespace fmt = crypt_format;
namespace fs = std::filesystem;

// Round trips here use a tiny scrypt work factor; the program always writes 18.
class Crypt : public ::testing::Test {
protected:
    // A work factor of 10 means N = 1024, so each derivation in a round trip is quick.
    void SetUp() override { fmt::set_work_factor_for_tests(10); }
    // Restores every override a test may have set, in case the test stopped before undoing it.
    void TearDown() override {
        fmt::set_work_factor_for_tests(fmt::written_log_n);
        fmt::detail::set_available_memory_for_tests(std::nullopt);
        sys::reset_ops();
    }

    std::string src(const std::string& name, const std::string& content) {
        std::string path = dir.path() + "/" + name;
        test::write_file(path, content);
        return path;
    }
    std::string out() const { return dir.path() + "/out"; }
    // An absent output folder counts as empty; sorting gives a stable order to compare with.
    std::vector<std::string> out_entries() const {
        std::vector<std::string> names;
        if (!fs::exists(out())) return names;
        for (auto& e : fs::directory_iterator(out())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir;
};

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

TEST_F(Crypt, RoundTripsEveryAlgorithmAtChunkEdges) {
    // Chunk edges, and the edges of the batches that larger files move in
    // (eight chunks, opened on several threads).
    const std::size_t sizes[] = {0, 1, 65536, 65537, 3 * 65536 + 100, 8 * 65536, 8 * 65536 + 1, 21 * 65536 + 5};
    for (const char* algorithm : {"chacha20", "aes256", "aes128"}) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(std::string(algorithm) + " " + std::to_string(size));
            std::string plain = random_bytes(size, static_cast<unsigned>(size));
            std::string path = src("data.bin", plain);
            // Comparing with a default Result<void> expects success.
            ASSERT_EQ(encrypt_files({path}, out(), "secret 密码", algorithm), Result<void>{});
            std::string sealed = test::read_file(out() + "/data.bin.enc");
            // An empty file still seals one chunk; 65537 bytes give (65537 + 65535) / 65536 = 2
            // chunks.
            std::size_t chunks = size == 0 ? 1 : (size + 65535) / 65536;
            auto header = fmt::parse_header(sealed);
            ASSERT_TRUE(header.has_value()) << header.error();
            EXPECT_EQ(header->log_n, 10);
            // The sealed size is the header, a 16-byte payload nonce, the plaintext and a 16-byte
            // tag per chunk, so 65537 bytes add 16 + 32 bytes beyond the header.
            EXPECT_EQ(sealed.size(), header->size + 16 + size + 16 * chunks);
            // ChaCha20 files start with the age header, and the two AES variants start with their
            // own line naming the cipher; either way the scrypt stanza follows.
            EXPECT_EQ(sealed.find(std::string(algorithm) == "chacha20" ? "age-encryption.org/v1\n-> scrypt "
                                  : std::string(algorithm) == "aes256" ? "quillfen-encryption/v1 aes-256-gcm\n-> scrypt "
                                                                       : "quillfen-encryption/v1 aes-128-gcm\n-> scrypt "),
                      0u);
            // No algorithm is passed for decryption, so the file itself must say which cipher to
            // use.
            ASSERT_EQ(decrypt_files({out() + "/data.bin.enc"}, dir.path() + "/back", "secret 密码"), Result<void>{});
            EXPECT_TRUE(test::read_file(dir.path() + "/back/data.bin") == plain);
        }
    }
}

TEST_F(Crypt, EveryFileGetsItsOwnKeyAndSalt) {
    std::string path = src("a", "same content");
    ASSERT_TRUE(encrypt_files({path}, out() + "1", "pw", "chacha20"));
    ASSERT_TRUE(encrypt_files({path}, out() + "2", "pw", "chacha20"));
    // The same content and password give different files, so each file must get fresh random
    // material.
    EXPECT_NE(test::read_file(out() + "1/a.enc"), test::read_file(out() + "2/a.enc"));
}

// Each damaged file must answer the one text and leave no output behind.
TEST_F(Crypt, DamagedFilesAreRefusedWithoutOutput) {
    // Two full chunks and 10 bytes seal as three chunks, so damage can land in a middle chunk.
    std::string plain = random_bytes(2 * 65536 + 10);
    ASSERT_TRUE(encrypt_files({src("good", plain)}, dir.path() + "/enc", "pw", "aes256"));
    ASSERT_TRUE(encrypt_files({src("good", plain)}, dir.path() + "/enc2", "pw", "chacha20"));
    const std::string good = test::read_file(dir.path() + "/enc/good.enc");
    const std::string good_cha = test::read_file(dir.path() + "/enc2/good.enc");
    // The payload starts after the header and its 16-byte nonce; the "flipped nonce byte" case at
    // payload − 3 hits that nonce.
    const std::size_t payload = fmt::parse_header(good)->size + 16;
    // Flipping the lowest bit of a single byte is enough to break authentication.
    auto flip = [](std::string s, std::size_t at) {
        s[at] ^= 0x01;
        return s;
    };
    // Keeping only two whole sealed chunks drops the final short one, so a file cut exactly at a
    // chunk edge must be caught.
    std::string two_full_chunks_only = good.substr(0, payload + 2 * fmt::sealed_chunk_size);
    struct Case {
        const char* what;
        std::string content;
        std::string password;
    } cases[] = {
        {"wrong password", good, "pW"},
        {"flipped payload byte", flip(good, payload + 70000), "pw"},
        {"flipped last tag byte", flip(good, good.size() - 1), "pw"},
        {"flipped header byte", flip(good, 40), "pw"},
        {"flipped nonce byte", flip(good, payload - 3), "pw"},
        {"cut by one byte", good.substr(0, good.size() - 1), "pw"},
        {"cut at a chunk boundary", two_full_chunks_only, "pw"},
        {"cut inside the header", good.substr(0, 60), "pw"},
        {"no payload nonce", good.substr(0, payload - 1), "pw"},
        {"a byte after the last chunk", good + "x", "pw"},
        {"a chunk after the last chunk", good + good.substr(payload, fmt::sealed_chunk_size), "pw"},
        {"age file cut by one byte", good_cha.substr(0, good_cha.size() - 1), "pw"},
        {"unknown age version", "age-encryption.org/v2\n" + good_cha.substr(22), "pw"},
        {"unknown own variant", "quillfen-encryption/v1 aes-512-gcm\n", "pw"},
        {"only the magic", "age-encryption.org/", "pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = src("bad.enc", c.content);
        // Every case gets the same text with the path, whether the password is wrong or the data
        // is damaged.
        EXPECT_EQ(decrypt_files({path}, out(), c.password), Result<void>(fail("密码错误或文件已损坏: " + path)));
        // front() is evaluated only when the check fails, and then the list is not empty.
        EXPECT_TRUE(out_entries().empty()) << out_entries().front();
    }
}

// The same refusals where the payload spans many batches, opened on several
// threads: damage anywhere, chunks out of order or a cut still answer the one
// text, and nothing of the good chunks before it is left behind.
TEST_F(Crypt, DamageInALargeFileIsRefusedWithoutOutput) {
    // 40 full chunks plus 123 bytes make 41 chunks, which spans several batches of eight.
    std::string plain = random_bytes(40 * 65536 + 123, 5);  // 41 chunks
    ASSERT_TRUE(encrypt_files({src("big", plain)}, dir.path() + "/enc", "pw", "chacha20"));
    const std::string good = test::read_file(dir.path() + "/enc/big.enc");
    const std::size_t payload = fmt::parse_header(good)->size + 16;
    // Offset of sealed chunk i within the file.
    auto chunk = [&](std::size_t i) { return payload + i * fmt::sealed_chunk_size; };
    auto flip = [](std::string s, std::size_t at) {
        s[at] ^= 0x80;
        return s;
    };
    // Chunks 20 and 21 trade places; each stays intact, so only their order is wrong.
    std::string swapped = good;
    std::copy_n(good.begin() + static_cast<std::ptrdiff_t>(chunk(20)), fmt::sealed_chunk_size,
                swapped.begin() + static_cast<std::ptrdiff_t>(chunk(21)));
    std::copy_n(good.begin() + static_cast<std::ptrdiff_t>(chunk(21)), fmt::sealed_chunk_size,
                swapped.begin() + static_cast<std::ptrdiff_t>(chunk(20)));
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"a byte of the first chunk", flip(good, chunk(0) + 9)},
        {"a byte of a chunk in the middle", flip(good, chunk(20) + 1000)},
        {"the tag at the end of a batch", flip(good, chunk(8) - 1)},
        {"a byte of the last chunk", flip(good, chunk(40) + 50)},
        {"two chunks swapped", swapped},
        {"cut by one byte", good.substr(0, good.size() - 1)},
        {"cut at a batch boundary", good.substr(0, chunk(16))},
        {"cut at a chunk boundary", good.substr(0, chunk(21))},
        {"cut inside a chunk in the middle", good.substr(0, chunk(21) + 5)},
        {"a chunk after the last chunk", good + good.substr(chunk(3), fmt::sealed_chunk_size)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = src("bad.enc", c.content);
        EXPECT_EQ(decrypt_files({path}, out(), "pw"), Result<void>(fail("密码错误或文件已损坏: " + path)));
        EXPECT_TRUE(out_entries().empty()) << out_entries().front();
    }
    // After all the refusals the untouched file still decrypts to the original bytes.
    ASSERT_TRUE(decrypt_files({dir.path() + "/enc/big.enc"}, out(), "pw"));
    EXPECT_TRUE(test::read_file(out() + "/big") == plain);
}

// Reading runs ahead of writing by a bounded window of batches, whatever the
// size: a source of tens of MiB is never held whole.
TEST_F(Crypt, ReadingStaysAFewMiBAheadOfWriting) {
    // Static so the captureless write function can reach it, and atomic because the source reads
    // it while writes add to it.
    static std::atomic<std::uint64_t> written;
    written = 0;
    // Counts the bytes actually written, so the source can measure how far its reads got ahead.
    sys::ops().write = [](int fd, const void* b, size_t n) -> ssize_t {
        ssize_t done = ::write(fd, b, n);
        if (done > 0) written += static_cast<std::uint64_t>(done);
        return done;
    };
    // Hands out `size` bytes of a pattern (or of `inner`), noting how far
    // its reads ever got ahead of what was written.
    struct Counting : fmt::Source {
        fmt::Source* inner = nullptr;
        std::uint64_t size = 0;
        std::uint64_t given = 0;
        std::int64_t lead = 0;
        std::expected<std::size_t, fmt::Failure> read(std::uint8_t* out, std::size_t n) override {
            std::size_t got = 0;
            if (inner) {
                auto r = inner->read(out, n);
                if (!r) return r;
                got = *r;
            } else {
                got = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - given));
                // Fills with a byte that changes every 64 KiB, so the data is not one repeated
                // value.
                std::memset(out, static_cast<int>(given >> 16), got);
            }
            given += got;
            // lead is the largest gap seen between bytes handed out and bytes written.
            lead = std::max(lead, static_cast<std::int64_t>(given) - static_cast<std::int64_t>(written.load()));
            return got;
        }
    };
    // 16 MiB bound against a 64 MiB source: staying under it shows the source is never held whole.
    constexpr std::int64_t bound = 16 << 20;
    const std::string sealed_path = dir.path() + "/sealed";
    {
        Counting source;
        source.size = 64 << 20;
        sys::Fd fd(::open(sealed_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // The first 1024 bytes are read up front and handed to encrypt_stream, which goes on
        // reading from the same source.
        auto first = fmt::prefetch(source, 1024);
        ASSERT_TRUE(first);
        ASSERT_TRUE(fmt::encrypt_stream(std::move(*first), {source, fd.get()}, "pw",
                                        fmt::PayloadCipher::chacha20_poly1305));
        EXPECT_EQ(source.given, source.size);
        EXPECT_LT(source.lead, bound);
    }
    {
        sys::Fd in(::open(sealed_path.c_str(), O_RDONLY | O_CLOEXEC));
        fmt::FileSource file(in.get());
        Counting source;
        source.inner = &file;
        sys::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        // Resets the count so the encryption's writes do not count toward the decryption's output.
        written = 0;
        // Prefetches enough for any header; open_encrypted reads it and derives the key before
        // decrypt_stream goes through the payload.
        auto first = fmt::prefetch(source, fmt::max_header_size);
        ASSERT_TRUE(first);
        auto opened = fmt::open_encrypted(*first, "pw");
        ASSERT_TRUE(opened);
        ASSERT_TRUE(fmt::decrypt_stream(std::move(*first), *opened, {source, null.get()}));
        // The decrypted output sent to /dev/null must be exactly the 64 MiB that were sealed.
        EXPECT_EQ(written.load(), std::uint64_t{64} << 20);
        EXPECT_LT(source.lead, bound);
    }
}

// The key derivation against the published test vector (RFC 7914, section
// 12), not against our own output.
TEST(CryptPrimitives, ScryptGivesThePublishedVector) {
    const std::string salt = "SodiumChloride";
    const auto salt_bytes = std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size());
    const auto hex_of = [](const std::vector<std::uint8_t>& out) {
        std::string hex;
        // Each byte becomes two lowercase hex digits, high nibble first.
        for (std::uint8_t b : out) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        return hex;
    };
    const std::string expected =
        "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
        "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887";
    std::vector<std::uint8_t> out(64);
    // A log_n of 14 means N = 16384.
    ASSERT_TRUE(fmt::detail::scrypt("pleaseletmein", salt_bytes, 14, out));
    EXPECT_EQ(hex_of(out), expected);
}

// Our scrypt against OpenSSL's, an implementation of
// its own, over the edges of its inputs: the smallest N, an empty and a long
// password, bytes above 0x7f, an empty salt, and outputs shorter and longer
// than one hash.
TEST(CryptPrimitives, ScryptAgreesWithOpenSsl) {
    const std::string long_password(1000, 'p');
    const struct {
        std::string password, salt;
        int log_n;
        std::size_t out;
    } cases[] = {
        {"password", "salt", 1, 32}, {"", "salt", 4, 32}, {long_password, "NaCl", 10, 64},
        {"\xE7\xA0\x9A\xE7\xA6\xBE", "", 12, 16}, {"pw", std::string(40, '\xff'), 16, 100},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> theirs(c.out);
        const auto* salt = reinterpret_cast<const std::uint8_t*>(c.salt.data());
        // N is 1 << log_n, with r = 8 and p = 1 and a memory cap of 1 GiB; OpenSSL returns 1 on
        // success.
        ASSERT_EQ(EVP_PBE_scrypt(c.password.data(), c.password.size(), salt, c.salt.size(), std::uint64_t{1} << c.log_n,
                                 8, 1, 1u << 30, theirs.data(), theirs.size()),
                  1);
        std::vector<std::uint8_t> ours(c.out);
        ASSERT_TRUE(fmt::detail::scrypt(c.password, std::span(salt, c.salt.size()), c.log_n, ours)) << c.log_n;
        EXPECT_EQ(ours, theirs) << "log_n " << c.log_n << ", password of " << c.password.size() << " bytes";
    }
}

TEST_F(Crypt, HeaderParsing) {
    // Builds an age header with one stanza; the 43-character body decodes to 32 bytes (43 × 6 =
    // 258 bits).
    auto header_with = [](std::string stanza_args, std::string body = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                          std::string extra = "") {
        return "age-encryption.org/v1\n-> " + stanza_args + "\n" + body + "\n" + extra +
               "--- AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
    };
    // 22 base64 characters carry 132 bits, which is 16 bytes with 4 bits left over that must be
    // zero.
    const std::string salt = "AAAAAAAAAAAAAAAAAAAAAA";
    // 22 is the largest work factor accepted.
    EXPECT_TRUE(fmt::parse_header(header_with("scrypt " + salt + " 22")));
    EXPECT_EQ(fmt::parse_header(header_with("scrypt " + salt + " 22"))->log_n, 22);
    // Refused: factors above 22, a leading zero, 0, a plus sign, a missing or extra argument, set
    // leftover salt bits, padding, a short body, a second stanza, another stanza type, an empty
    // argument and a CRLF line end.
    const std::string refused[] = {
        header_with("scrypt " + salt + " 23"),
        header_with("scrypt " + salt + " 100"),
        header_with("scrypt " + salt + " 018"),
        header_with("scrypt " + salt + " 0"),
        header_with("scrypt " + salt + " +9"),
        header_with("scrypt " + salt),
        header_with("scrypt " + salt + " 18 x"),
        header_with("scrypt AAAAAAAAAAAAAAAAAAAAAB 18"),          // non-canonical salt
        header_with("scrypt AAAAAAAAAAAAAAAAAAAAAA== 18"),        // padding
        header_with("scrypt " + salt + " 18", "AAAA"),           // body not 32 bytes
        header_with("scrypt " + salt + " 18", "", "-> x\n\n"),   // a second stanza
        header_with("X25519 " + salt),
        header_with("scrypt  " + salt + " 18"),                 // empty argument
        "age-encryption.org/v1\r\n-> scrypt " + salt + " 18\n",
    };
    for (const std::string& h : refused) EXPECT_FALSE(fmt::parse_header(h)) << h;
}

// Files age opens by default (work factors up to 22) are opened when the
// system has the memory free, and refused with a reason of their own when
// not; above 22 the factor is named as too large. The refusals come before
// any work memory is taken.
TEST_F(Crypt, HighWorkFactorsAreNamedWhenRefused) {
    // Each header is followed by 56 filler bytes as its payload.
    auto header_at = [](const std::string& log_n) {
        return "age-encryption.org/v1\n-> scrypt AAAAAAAAAAAAAAAAAAAAAA " + log_n +
               "\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n--- AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n" +
               std::string(56, 'x');
    };
    // Claims 3 GiB of free memory, which decides the work factor 22 case.
    fmt::detail::set_available_memory_for_tests(std::uint64_t{3} << 30);
    const std::string too_large = "无法解密: 文件的 scrypt 工作因子 ";
    const struct {
        std::string log_n, error;
    } cases[] = {
        {"23", too_large + "23 过大（最大支持 22）: "},
        {"99", too_large + "99 过大（最大支持 22）: "},
        {"123456789", too_large + "1234… 过大（最大支持 22）: "},
        {"22", "内存不足，无法解密: 文件的 scrypt 工作因子 22 需要 4 GiB 内存，超过了当前可用的内存: "},
    };
    for (const auto& c : cases) {
        const std::string path = src("f" + c.log_n + ".enc", header_at(c.log_n));
        EXPECT_EQ(decrypt_files({path}, out(), "pw"), Result<void>(fail(c.error + path))) << c.log_n;
    }
    EXPECT_EQ(out_entries(), std::vector<std::string>{});
}

// The heavy case, left to the main build: 2 GiB of work memory, twice.
TEST_F(Crypt, FileAtWorkFactor21RoundTrips) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "two derivations of 2 GiB take minutes under a sanitizer";
#endif
    // Factor 21 needs 128 × 8 × 2^21 bytes, that is 2 GiB, for each derivation.
    fmt::set_work_factor_for_tests(21);
    const std::string plain = random_bytes(70000, 21);
    ASSERT_TRUE(encrypt_files({src("report.pdf", plain)}, dir.path() + "/enc", "口令", "chacha20"));
    const std::string sealed = test::read_file(dir.path() + "/enc/report.pdf.enc");
    ASSERT_NE(sealed.find("\n-> scrypt "), std::string::npos);
    // "\n-> scrypt " is 11 characters and the salt 22, so the factor starts 33 bytes past the
    // stanza's start.
    EXPECT_EQ(sealed.substr(sealed.find("\n-> scrypt ") + 33, 4), " 21\n");
    ASSERT_TRUE(decrypt_files({dir.path() + "/enc/report.pdf.enc"}, out(), "口令"));
    EXPECT_TRUE(test::read_file(out() + "/report.pdf") == plain);
}

TEST_F(Crypt, Base64IsStrict) {
    const std::uint8_t bytes[] = {0xfb, 0xff, 0x00, 0x10};
    // Four bytes take 32 bits and encode as six characters without padding; the last four bits are
    // zero.
    EXPECT_EQ(fmt::base64_encode(bytes), "+/8AEA");
    EXPECT_EQ(fmt::base64_decode("+/8AEA").value(), std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
    // Refused: set leftover bits, padding, a character outside the alphabet, and a lone character
    // that cannot hold a byte.
    for (const char* bad : {"+/8AEB", "+/8AEA==", "+/8A-A", "A"}) EXPECT_FALSE(fmt::base64_decode(bad)) << bad;
}

TEST_F(Crypt, OlderXorFilesStillDecrypt) {
    // "ab€": the euro sign is three UTF-8 bytes, each used in turn.
    const std::string password = "ab\xE2\x82\xAC";
    std::string plain = random_bytes(3 * 65536 + 7, 9);
    std::string encoded = plain;
    // Byte i is XORed with password byte i mod 5, so the password's bytes repeat across the whole
    // file.
    for (std::size_t i = 0; i < encoded.size(); ++i) encoded[i] ^= password[i % password.size()];
    ASSERT_TRUE(decrypt_files({src("old.txt.enc", encoded)}, out(), password));
    EXPECT_TRUE(test::read_file(out() + "/old.txt") == plain);
    // An empty file decrypts to an empty output named without its ".enc".
    ASSERT_TRUE(decrypt_files({src("empty.enc", "")}, out(), password));
    EXPECT_EQ(test::read_file(out() + "/empty"), "");
}

TEST_F(Crypt, RefusalsComeBeforeAnyOutput) {
    std::string path = src("a", "x");
    // Algorithm names are case-sensitive, so "AES256" is refused.
    EXPECT_EQ(encrypt_files({path}, out(), "pw", "AES256"), Result<void>(fail("不支持的加密算法: AES256")));
    EXPECT_EQ(encrypt_files({path}, out(), "", "chacha20"), Result<void>(fail("密码不能为空")));
    EXPECT_EQ(decrypt_files({path}, out(), ""), Result<void>(fail("密码不能为空")));
    // None of the refusals creates the output folder.
    EXPECT_FALSE(fs::exists(out()));
}

TEST_F(Crypt, FailedWritesLeaveNothingBehind) {
    // 5 MiB of source makes sure the encryption writes more than twice.
    std::string path = src("big", random_bytes(5 << 20));
    static int writes;
    writes = 0;
    sys::ops().write = [](int fd, const void* b, size_t n) -> ssize_t {
        // The third write fails with ENOSPC; the error text carries the system message and its
        // number.
        if (++writes == 3) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, b, n);
    };
    EXPECT_EQ(encrypt_files({path}, out(), "pw", "chacha20"),
              Result<void>(fail("写入加密文件失败: No space left on device (os error 28)")));
    // The partly written encrypted file is removed.
    EXPECT_TRUE(out_entries().empty());
    // Restores real writes so the next encryption succeeds.
    sys::reset_ops();
    ASSERT_TRUE(encrypt_files({path}, out(), "pw", "chacha20"));
    writes = 0;
    sys::ops().write = [](int fd, const void* b, size_t n) -> ssize_t {
        // Now the second write of the decryption fails with EIO.
        if (++writes == 2) {
            errno = EIO;
            return -1;
        }
        return ::write(fd, b, n);
    };
    EXPECT_EQ(decrypt_files({out() + "/big.enc"}, out(), "pw"),
              Result<void>(fail("写入解密文件失败: Input/output error (os error 5)")));
    // Only the sealed input, in the same folder, remains; the partial decrypted file is gone.
    EXPECT_EQ(out_entries(), std::vector<std::string>{"big.enc"});
}

TEST_F(Crypt, OutputNames) {
    EXPECT_EQ(encrypted_file_name("report.pdf"), "report.pdf.enc");
    EXPECT_EQ(decrypted_file_name("report.pdf.enc"), "report.pdf");
    EXPECT_EQ(decrypted_file_name("report.pdf"), "decrypted_report.pdf");
    // Every trailing ".enc" is removed, so "a.enc.enc" becomes "a".
    EXPECT_EQ(decrypted_file_name("a.enc.enc"), "a");
    // The suffix match is case-sensitive: ".ENC" is kept and the name gets the "decrypted_"
    // prefix.
    EXPECT_EQ(decrypted_file_name("a.ENC"), "decrypted_a.ENC");
    EXPECT_EQ(decrypted_file_name(".enc"), "");
    EXPECT_EQ(source_file_name("/x/y/report.pdf"), "report.pdf");
    // A trailing slash is ignored and the last component is kept.
    EXPECT_EQ(source_file_name("y/"), "y");
    // Bytes that are not valid UTF-8 are replaced, so the three bad bytes come back as two
    // three-byte sequences.
    EXPECT_EQ(source_file_name("bad\xFF\xE2\x82name"), "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
}

}  // namespace
}  // namespace quillfen
