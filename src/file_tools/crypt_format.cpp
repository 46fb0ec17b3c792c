#include "file_tools/crypt_format.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/handle.hpp"
#include "core/os_error.hpp"
#include "core/sys_io.hpp"

namespace quillfen::crypt_format {
namespace {

constexpr std::string_view age_version_line = "age-encryption.org/v1";
constexpr std::string_view aes256_version_line = "quillfen-encryption/v1 aes-256-gcm";
constexpr std::string_view aes128_version_line = "quillfen-encryption/v1 aes-128-gcm";
constexpr std::string_view scrypt_salt_label = "age-encryption.org/v1/scrypt";
constexpr std::size_t payload_nonce_size = 16;
constexpr std::size_t stanza_line_columns = 64;

// Reads and writes move this much at a time: large enough that system calls
// cost nothing next to the cipher, small enough that memory stays flat.
constexpr std::size_t io_block = 16 * sealed_chunk_size;

std::atomic<int> g_work_factor{written_log_n};

using Bytes = std::vector<std::uint8_t>;

Failure content_failure(std::string why) { return Failure{FailureKind::content, std::move(why)}; }

// scrypt fails only when its work memory cannot be had (every parameter it
// sees was checked before): the file cannot be worked on in memory.
Failure scrypt_failure() { return Failure{FailureKind::read, os_error_text(ENOMEM)}; }

using CipherCtx = handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Kdf = handle<EVP_KDF, EVP_KDF_free>;
using KdfCtx = handle<EVP_KDF_CTX, EVP_KDF_CTX_free>;

const EVP_CIPHER* evp_cipher(PayloadCipher c) {
    switch (c) {
        case PayloadCipher::chacha20_poly1305: return EVP_chacha20_poly1305();
        case PayloadCipher::aes_256_gcm: return EVP_aes_256_gcm();
        case PayloadCipher::aes_128_gcm: return EVP_aes_128_gcm();
    }
    return nullptr;
}

std::string_view version_line(PayloadCipher c) {
    switch (c) {
        case PayloadCipher::chacha20_poly1305: return age_version_line;
        case PayloadCipher::aes_256_gcm: return aes256_version_line;
        case PayloadCipher::aes_128_gcm: return aes128_version_line;
    }
    return {};
}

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
    Bytes full_salt(scrypt_salt_label.begin(), scrypt_salt_label.end());
    full_salt.insert(full_salt.end(), salt.begin(), salt.end());
    const std::uint64_t n = std::uint64_t{1} << log_n;
    constexpr std::uint64_t r = 8;
    // OpenSSL's default ceiling is 32 MiB; scrypt needs 128·r·N bytes, 4 GiB
    // at the highest work factor we accept, plus a little for its buffers.
    const std::uint64_t maxmem = 128 * r * ((std::uint64_t{1} << max_log_n) + 2) + (std::uint64_t{1} << 20);
    return EVP_PBE_scrypt(password.data(), password.size(), full_salt.data(), full_salt.size(), n, r, 1, maxmem, out,
                          32) == 1;
}

bool header_hmac(const std::array<std::uint8_t, 16>& file_key, std::string_view header_bytes, std::uint8_t out[32]) {
    std::uint8_t mac_key[32];
    if (!hkdf_sha256(file_key, {}, "header", mac_key)) return false;
    unsigned int len = 0;
    bool ok = HMAC(EVP_sha256(), mac_key, sizeof mac_key, reinterpret_cast<const unsigned char*>(header_bytes.data()),
                   header_bytes.size(), out, &len) != nullptr &&
              len == 32;
    OPENSSL_cleanse(mac_key, sizeof mac_key);
    return ok;
}

void chunk_nonce(std::uint64_t counter, bool last, std::uint8_t nonce[12]) {
    std::memset(nonce, 0, 12);
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    nonce[11] = last ? 1 : 0;
}

// The source side: a buffer that starts with the prefetched bytes and is
// refilled with large reads. Callers ask for "at least n bytes, unless the
// file ends first", which is how the last chunk is recognised.
class Input {
public:
    Input(Prefetched first, Source& in) : buf_(std::move(first.bytes)), end_(buf_.size()), eof_(first.at_end), in_(in) {
        if (buf_.size() < io_block + sealed_chunk_size + 1) buf_.resize(io_block + sealed_chunk_size + 1);
    }

    std::expected<void, Failure> fill(std::size_t n) {
        if (available() >= n || eof_) return {};
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, available());
            end_ -= pos_;
            pos_ = 0;
        }
        while (end_ < n && !eof_) {
            auto got = in_.read(buf_.data() + end_, buf_.size() - end_);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) eof_ = true;
            end_ += *got;
        }
        return {};
    }

    std::size_t available() const { return end_ - pos_; }
    const std::uint8_t* data() const { return buf_.data() + pos_; }
    void consume(std::size_t n) { pos_ += n; }

private:
    Bytes buf_;
    std::size_t pos_ = 0;
    std::size_t end_;
    bool eof_;
    Source& in_;
};

// The destination side: sealed or opened chunks gather in one of two
// buffers while a writer thread hands the other to the system. Writing a
// large file often blocks on the page cache's writeback; meanwhile reading
// and the cipher go on with the other buffer.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {
        for (auto& b : bufs_) b.resize(io_block + sealed_chunk_size);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { stop(); }

    // Room for n more bytes, handing the full buffer to the writer first.
    std::expected<std::uint8_t*, Failure> reserve(std::size_t n) {
        if (used_ + n > bufs_[cur_].size()) {
            if (auto r = hand_off(); !r) return std::unexpected(r.error());
        }
        return bufs_[cur_].data() + used_;
    }
    void commit(std::size_t n) { used_ += n; }

    std::expected<void, Failure> append(std::string_view bytes) {
        auto room = reserve(bytes.size());
        if (!room) return std::unexpected(room.error());
        std::memcpy(*room, bytes.data(), bytes.size());
        commit(bytes.size());
        return {};
    }

    // Everything committed is written when this returns.
    std::expected<void, Failure> flush() {
        if (auto r = hand_off(); !r) return r;
        return wait_idle();
    }

private:
    static Failure write_failure(std::string text) { return Failure{FailureKind::write, std::move(text)}; }

    std::expected<void, Failure> hand_off() {
        if (used_ == 0) return {};
        if (auto r = wait_idle(); !r) return r;
        if (!start_writer()) {
            auto r = sys::write_all(fd_, std::string_view(reinterpret_cast<const char*>(bufs_[cur_].data()), used_));
            used_ = 0;
            if (!r) return std::unexpected(write_failure(r.error()));
            return {};
        }
        {
            std::lock_guard lock(mutex_);
            job_ = bufs_[cur_].data();
            job_size_ = used_;
        }
        cv_.notify_all();
        cur_ ^= 1;
        used_ = 0;
        return {};
    }

    std::expected<void, Failure> wait_idle() {
        if (!writer_.joinable()) return {};
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return job_ == nullptr; });
        if (error_) return std::unexpected(write_failure(*error_));
        return {};
    }

    bool start_writer() {
        if (writer_.joinable()) return true;
        if (no_thread_) return false;
        try {
            writer_ = std::thread([this] { run_writer(); });
            return true;
        } catch (const std::system_error&) {
            no_thread_ = true;  // write in turn instead
            return false;
        }
    }

    void run_writer() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return job_ != nullptr || stopping_; });
            if (job_ == nullptr) return;
            const std::uint8_t* data = job_;
            const std::size_t size = job_size_;
            const bool failed_before = error_.has_value();
            lock.unlock();
            Result<void> r;
            if (!failed_before) r = sys::write_all(fd_, std::string_view(reinterpret_cast<const char*>(data), size));
            lock.lock();
            if (!r) error_ = r.error();
            job_ = nullptr;
            cv_.notify_all();
        }
    }

    void stop() {
        if (!writer_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        writer_.join();
    }

    std::array<Bytes, 2> bufs_;
    std::size_t cur_ = 0;
    std::size_t used_ = 0;
    int fd_;
    std::thread writer_;
    bool no_thread_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    const std::uint8_t* job_ = nullptr;
    std::size_t job_size_ = 0;
    bool stopping_ = false;
    std::optional<std::string> error_;
};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Splits one header line off `rest`; the line feed must be there.
bool next_line(std::string_view& rest, std::string_view& line) {
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) return false;
    line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    return true;
}

bool is_vchar_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The whole header; the MAC covers everything before its last 45 bytes
// (the space, 43 characters of base64 and the line feed).
std::string header_text(PayloadCipher cipher, const std::array<std::uint8_t, 16>& salt, int log_n,
                        const std::array<std::uint8_t, 32>& wrapped, const std::array<std::uint8_t, 32>& mac) {
    std::string header;
    header += version_line(cipher);
    header += '\n';
    header += "-> scrypt " + base64_encode(salt) + " " + std::to_string(log_n) + "\n";
    header += base64_encode(wrapped) + "\n";
    header += "--- " + base64_encode(mac) + "\n";
    return header;
}

}  // namespace

int work_factor() { return g_work_factor.load(); }
void set_work_factor_for_tests(int log_n) { g_work_factor.store(log_n); }

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
        out += b64_alphabet[(v >> 6) & 63];
        out += b64_alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
        out += b64_alphabet[(v >> 6) & 63];
    }
    return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 == 1) return fail("base64 length");
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = b64_value(c);
        if (v < 0) return fail("base64 character");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    if (acc != 0) return fail("base64 not canonical");
    return out;
}

Result<Header> parse_header(std::string_view data) {
    if (data.size() > max_header_size) data = data.substr(0, max_header_size);
    std::string_view rest = data;
    std::string_view line;
    Header h{};
    if (!next_line(rest, line)) return fail("no version line");
    if (line == age_version_line) h.cipher = PayloadCipher::chacha20_poly1305;
    else if (line == aes256_version_line) h.cipher = PayloadCipher::aes_256_gcm;
    else if (line == aes128_version_line) h.cipher = PayloadCipher::aes_128_gcm;
    else return fail("unknown version line");

    struct Stanza {
        std::vector<std::string_view> args;
        Bytes body;
    };
    std::vector<Stanza> stanzas;
    for (;;) {
        std::size_t line_start = data.size() - rest.size();
        if (!next_line(rest, line)) return fail("header does not end");
        if (line.starts_with("--- ")) {
            std::string_view mac_text = line.substr(4);
            if (mac_text.size() != 43) return fail("mac length");
            auto mac = base64_decode(mac_text);
            if (!mac || mac->size() != 32) return fail("mac encoding");
            std::copy(mac->begin(), mac->end(), h.mac.begin());
            h.mac_input_size = line_start + 3;
            h.size = data.size() - rest.size();
            break;
        }
        if (!line.starts_with("-> ")) return fail("stanza expected");
        Stanza s;
        std::string_view args = line.substr(3);
        for (;;) {
            auto sp = args.find(' ');
            std::string_view arg = args.substr(0, sp);
            if (arg.empty() || !is_vchar_text(arg)) return fail("stanza argument");
            s.args.push_back(arg);
            if (sp == std::string_view::npos) break;
            args.remove_prefix(sp + 1);
        }
        std::string body_text;
        for (;;) {
            if (!next_line(rest, line)) return fail("stanza body does not end");
            if (line.size() > stanza_line_columns) return fail("stanza body line too long");
            body_text += line;
            if (line.size() < stanza_line_columns) break;
        }
        auto body = base64_decode(body_text);
        if (!body) return fail("stanza body encoding");
        s.body = std::move(*body);
        stanzas.push_back(std::move(s));
    }

    // A passphrase file has its scrypt stanza and nothing else: a second
    // stanza would mean someone else can open the file too.
    if (stanzas.size() != 1) return fail("not exactly one stanza");
    const Stanza& s = stanzas.front();
    if (s.args.size() != 3 || s.args[0] != "scrypt") return fail("not a scrypt stanza");
    auto salt = base64_decode(s.args[1]);
    if (!salt || salt->size() != 16) return fail("scrypt salt");
    std::copy(salt->begin(), salt->end(), h.salt.begin());
    std::string_view log_n = s.args[2];
    if (log_n.empty() || log_n[0] < '1' || log_n[0] > '9' ||
        !std::all_of(log_n.begin(), log_n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fail("scrypt work factor");
    }
    if (log_n.size() > 2) return fail("scrypt work factor too large");
    h.log_n = std::stoi(std::string(log_n));
    if (h.log_n > max_log_n) return fail("scrypt work factor too large");
    if (s.body.size() != 32) return fail("scrypt body length");
    std::copy(s.body.begin(), s.body.end(), h.wrapped_key.begin());
    return h;
}

std::expected<std::size_t, Failure> FileSource::read(std::uint8_t* out, std::size_t size) {
    ssize_t got = sys::read(fd_, out, size);
    if (got < 0) return std::unexpected(Failure{FailureKind::read, last_os_error_text()});
    return static_cast<std::size_t>(got);
}

namespace {

bool is_armor_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The armour's lines, like age's: 64 columns of base64 but the last.
constexpr std::size_t armor_columns = 64;
// A line longer than this cannot be part of the armour; it is not gathered
// further, whatever follows.
constexpr std::size_t armor_max_line = 1024;

}  // namespace

bool is_armored(std::string_view head) {
    std::size_t i = 0;
    while (i < head.size() && is_armor_space(head[i])) ++i;
    return head.substr(i).starts_with(armor_begin);
}

// One line without its line ending ("\n" or "\r\n"); false at the end of the
// input, where `line` holds what came after the last line feed.
std::expected<bool, Failure> ArmoredSource::next_line(std::string& line) {
    line.clear();
    for (;;) {
        if (raw_pos_ == raw_buf_.size()) {
            if (raw_eof_) return false;
            raw_buf_.resize(64 * 1024);
            auto got = raw_.read(raw_buf_.data(), raw_buf_.size());
            if (!got) return std::unexpected(got.error());
            raw_buf_.resize(*got);
            raw_pos_ = 0;
            if (*got == 0) {
                raw_eof_ = true;
                return false;
            }
        }
        const auto* start = raw_buf_.data() + raw_pos_;
        const auto* stop = raw_buf_.data() + raw_buf_.size();
        const auto* lf = std::find(start, stop, static_cast<std::uint8_t>('\n'));
        line.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(lf - start));
        raw_pos_ = static_cast<std::size_t>(lf - raw_buf_.data());
        if (line.size() > armor_max_line) return std::unexpected(content_failure("armour line too long"));
        if (lf != stop) {
            ++raw_pos_;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
    }
}

std::expected<void, Failure> ArmoredSource::decode_more() {
    std::string& line = line_;
    while (decoded_pos_ == decoded_.size() && state_ != State::done) {
        auto got = next_line(line);
        if (!got) return std::unexpected(got.error());
        const bool complete = *got;
        switch (state_) {
            case State::begin:
                if (!complete && line.empty()) return std::unexpected(content_failure("no armour"));
                if (std::all_of(line.begin(), line.end(), is_armor_space)) break;
                if (line != armor_begin) return std::unexpected(content_failure("armour begin line"));
                state_ = State::body;
                break;
            case State::body: {
                if (line == armor_end) {
                    state_ = State::end;
                    if (!complete) state_ = State::done;
                    break;
                }
                if (!complete) return std::unexpected(content_failure("armour not ended"));
                // Only the last line may be short, and it may not be empty.
                if (short_line_seen_ || line.empty() || line.size() > armor_columns)
                    return std::unexpected(content_failure("armour line length"));
                if (line.size() < armor_columns) short_line_seen_ = true;
                if (line.size() % 4 != 0) return std::unexpected(content_failure("armour padding"));
                std::string_view text = line;
                std::size_t pad = 0;
                while (pad < 2 && !text.empty() && text.back() == '=') {
                    text.remove_suffix(1);
                    ++pad;
                }
                // Padding ends the data: a padded line must be the last one.
                if (pad > 0) short_line_seen_ = true;
                auto bytes = base64_decode(text);
                if (!bytes) return std::unexpected(content_failure("armour base64"));
                decoded_ = std::move(*bytes);
                decoded_pos_ = 0;
                break;
            }
            case State::end:
                if (!std::all_of(line.begin(), line.end(), is_armor_space))
                    return std::unexpected(content_failure("data after the armour"));
                if (!complete) state_ = State::done;
                break;
            case State::done: break;
        }
    }
    return {};
}

std::expected<std::size_t, Failure> ArmoredSource::read(std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (auto r = decode_more(); !r) return std::unexpected(r.error());
        const std::size_t n = std::min(size - done, decoded_.size() - decoded_pos_);
        if (n == 0) break;  // the end of the armour
        std::memcpy(out + done, decoded_.data() + decoded_pos_, n);
        decoded_pos_ += n;
        done += n;
    }
    return done;
}

std::expected<Prefetched, Failure> prefetch(Source& in, std::size_t want) {
    Prefetched p{Bytes(want), false};
    std::size_t have = 0;
    while (have < want) {
        auto got = in.read(p.bytes.data() + have, want - have);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
            p.at_end = true;
            break;
        }
        have += *got;
    }
    p.bytes.resize(have);
    return p;
}

std::expected<void, Failure> encrypt_stream(Prefetched first, const Streams& io, std::string_view password,
                                            PayloadCipher cipher) {
    std::array<std::uint8_t, 16> file_key;
    std::array<std::uint8_t, 16> salt;
    std::array<std::uint8_t, payload_nonce_size> payload_nonce;
    if (RAND_bytes(file_key.data(), file_key.size()) != 1 || RAND_bytes(salt.data(), salt.size()) != 1 ||
        RAND_bytes(payload_nonce.data(), payload_nonce.size()) != 1) {
        return std::unexpected(content_failure("no random bytes"));
    }
    const int log_n = work_factor();

    // scrypt takes about a second and only the header depends on it, while
    // the payload needs just the file key. So the key is wrapped on a thread
    // of its own while the payload streams in behind a gap of the header's
    // (fixed) length, and the header fills the gap at the end.
    std::array<std::uint8_t, 32> wrapped{};
    bool wrapped_ok = false;
    bool scrypt_ok = false;
    auto wrap_file_key = [&] {
        std::uint8_t wrap_key[32];
        if (!scrypt_wrap_key(password, salt, log_n, wrap_key)) return;
        scrypt_ok = true;
        Aead wrap(PayloadCipher::chacha20_poly1305, wrap_key, true);
        OPENSSL_cleanse(wrap_key, sizeof wrap_key);
        const std::uint8_t zero_nonce[12] = {};
        wrapped_ok = wrap.ok() && wrap.seal(zero_nonce, file_key.data(), file_key.size(), wrapped.data());
    };
    std::thread wrapper;
    try {
        wrapper = std::thread(wrap_file_key);
    } catch (const std::system_error&) {
        wrap_file_key();  // no thread to be had: the same work, in turn
    }
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join_wrapper{wrapper};

    // Only the length matters here; `wrapped` belongs to the thread until joined.
    const std::array<std::uint8_t, 32> no_mac{};
    const std::size_t header_size = header_text(cipher, salt, log_n, no_mac, no_mac).size();

    std::uint8_t payload_key[32];
    if (!hkdf_sha256(file_key, payload_nonce, "payload", payload_key)) {
        return std::unexpected(content_failure("payload key"));
    }
    Aead aead(cipher, payload_key, true);
    OPENSSL_cleanse(payload_key, sizeof payload_key);
    if (!aead.ok()) return std::unexpected(content_failure("cipher"));

    if (sys::lseek(io.out_fd, static_cast<off_t>(header_size), SEEK_SET) < 0) {
        return std::unexpected(Failure{FailureKind::write, last_os_error_text()});
    }
    Output out(io.out_fd);
    if (auto r = out.append(as_text(payload_nonce)); !r) return r;
    Input in(std::move(first), io.in);
    std::uint8_t nonce[12];
    for (std::uint64_t counter = 0;; ++counter) {
        // One byte beyond a full chunk tells whether this chunk is the last.
        if (auto r = in.fill(plain_chunk_size + 1); !r) return r;
        const bool last = in.available() <= plain_chunk_size;
        const std::size_t n = last ? in.available() : plain_chunk_size;
        auto room = out.reserve(n + tag_size);
        if (!room) return std::unexpected(room.error());
        chunk_nonce(counter, last, nonce);
        if (!aead.seal(nonce, in.data(), n, *room)) return std::unexpected(content_failure("seal"));
        out.commit(n + tag_size);
        in.consume(n);
        if (last) break;
    }
    if (auto r = out.flush(); !r) return r;

    if (wrapper.joinable()) wrapper.join();
    if (!scrypt_ok) return std::unexpected(scrypt_failure());
    if (!wrapped_ok) return std::unexpected(content_failure("key wrap"));
    std::string header = header_text(cipher, salt, log_n, wrapped, no_mac);
    std::array<std::uint8_t, 32> mac;
    bool mac_ok = header_hmac(file_key, std::string_view(header).substr(0, header.size() - 45), mac.data());
    OPENSSL_cleanse(file_key.data(), file_key.size());
    if (!mac_ok) return std::unexpected(content_failure("mac"));
    header = header_text(cipher, salt, log_n, wrapped, mac);
    if (sys::lseek(io.out_fd, 0, SEEK_SET) < 0) return std::unexpected(Failure{FailureKind::write, last_os_error_text()});
    if (auto r = sys::write_all(io.out_fd, header); !r) return std::unexpected(Failure{FailureKind::write, r.error()});
    return {};
}

std::expected<OpenedFile, Failure> open_encrypted(const Prefetched& first, std::string_view password) {
    auto header = parse_header(as_text(first.bytes));
    if (!header) return std::unexpected(content_failure(header.error()));
    OpenedFile opened{*header, {}};

    std::uint8_t wrap_key[32];
    if (!scrypt_wrap_key(password, header->salt, header->log_n, wrap_key)) return std::unexpected(scrypt_failure());
    Aead unwrap(PayloadCipher::chacha20_poly1305, wrap_key, false);
    OPENSSL_cleanse(wrap_key, sizeof wrap_key);
    const std::uint8_t zero_nonce[12] = {};
    if (!unwrap.ok() || !unwrap.open(zero_nonce, header->wrapped_key.data(), opened.file_key.size(),
                                     opened.file_key.data())) {
        return std::unexpected(content_failure("wrong password"));
    }
    std::uint8_t mac[32];
    if (!header_hmac(opened.file_key, as_text(first.bytes).substr(0, header->mac_input_size), mac) ||
        CRYPTO_memcmp(mac, header->mac.data(), sizeof mac) != 0) {
        return std::unexpected(content_failure("header mac"));
    }
    return opened;
}

std::expected<void, Failure> decrypt_stream(Prefetched first, const OpenedFile& opened, const Streams& io) {
    Input in(std::move(first), io.in);
    in.consume(opened.header.size);
    if (auto r = in.fill(payload_nonce_size); !r) return r;
    if (in.available() < payload_nonce_size) return std::unexpected(content_failure("no payload nonce"));
    std::uint8_t payload_key[32];
    if (!hkdf_sha256(opened.file_key, std::span<const std::uint8_t>(in.data(), payload_nonce_size), "payload",
                     payload_key)) {
        return std::unexpected(content_failure("payload key"));
    }
    in.consume(payload_nonce_size);
    Aead aead(opened.header.cipher, payload_key, false);
    OPENSSL_cleanse(payload_key, sizeof payload_key);
    if (!aead.ok()) return std::unexpected(content_failure("cipher"));

    Output out(io.out_fd);
    std::uint8_t nonce[12];
    for (std::uint64_t counter = 0;; ++counter) {
        if (auto r = in.fill(sealed_chunk_size + 1); !r) return r;
        // Whatever remains at the end of the file is the last chunk; data
        // after a real last chunk therefore fails its tag, as does a file cut
        // off at a chunk boundary (its final chunk was sealed as not last).
        const bool last = in.available() <= sealed_chunk_size;
        const std::size_t sealed = last ? in.available() : sealed_chunk_size;
        if (sealed < tag_size) return std::unexpected(content_failure("truncated chunk"));
        // Only an empty file is stored as one empty chunk.
        if (last && sealed == tag_size && counter != 0) return std::unexpected(content_failure("empty last chunk"));
        const std::size_t n = sealed - tag_size;
        auto room = out.reserve(n);
        if (!room) return std::unexpected(room.error());
        chunk_nonce(counter, last, nonce);
        if (!aead.open(nonce, in.data(), n, *room)) return std::unexpected(content_failure("chunk tag"));
        out.commit(n);
        in.consume(sealed);
        if (last) break;
    }
    return out.flush();
}

std::expected<void, Failure> xor_stream(Prefetched first, const Streams& io, std::string_view password) {
    const auto* key = reinterpret_cast<const std::uint8_t*>(password.data());
    const std::size_t k = password.size();
    if (k == 0) return std::unexpected(content_failure("empty key"));
    Input in(std::move(first), io.in);
    Output out(io.out_fd);
    std::size_t key_index = 0;
    for (;;) {
        if (auto r = in.fill(io_block); !r) return r;
        const std::size_t n = std::min(in.available(), io_block);
        if (n == 0) break;
        auto room = out.reserve(n);
        if (!room) return std::unexpected(room.error());
        const std::uint8_t* src = in.data();
        std::uint8_t* dst = *room;
        for (std::size_t i = 0; i < n; ++i) {
            dst[i] = src[i] ^ key[key_index];
            if (++key_index == k) key_index = 0;
        }
        out.commit(n);
        in.consume(n);
    }
    return out.flush();
}

}  // namespace quillfen::crypt_format
