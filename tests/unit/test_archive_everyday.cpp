// Archives of the files people really have: files written while they are
// read, tiny files, dates, links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core/sys_io.hpp"
#include "file_tools/archive.hpp"
#include "test_support.hpp"

namespace quillfen {
namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::expected<archive::OpenedInput, std::string> open_path(const std::string& path) {
    sys::Fd fd(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::unexpected(std::string("cannot open"));
    return archive::OpenedInput{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Another process rewriting the file in place, right after its first
// chunk was read: the region just before the second chunk takes the bytes
// that chunk holds, so a second chunk primed from the file again would
// refer back to bytes the first chunk never had.
struct Rewriter {
    static inline std::string path;
    static inline std::string region;
    static inline off_t at = 0;
    static inline bool done = false;
    static ssize_t pread(int fd, void* buffer, size_t size, off_t pos) {
        const ssize_t n = ::pread(fd, buffer, size, pos);
        if (!done && pos == 0 && n > 0) {
            done = true;
            const int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (w < 0 || ::pwrite(w, region.data(), region.size(), at) != static_cast<ssize_t>(region.size())) abort();
            ::close(w);
        }
        return n;
    }
};

TEST(ArchiveEveryday, AFileRewrittenWhileReadIsArchivedAsRead) {
    test::TempDir dir;
    constexpr std::size_t chunk = 512 << 10, history = 32 << 10;
    const std::string ahead = random_bytes(history / 2, 2);
    const std::string original = random_bytes(chunk, 1) + ahead + random_bytes(history / 2, 3);
    const std::string src = dir.path() + "/log.txt";
    test::write_file(src, original);
    Rewriter::path = src;
    Rewriter::region = ahead;
    Rewriter::at = static_cast<off_t>(chunk - ahead.size());
    Rewriter::done = false;
    sys::ops().pread = &Rewriter::pread;
    const std::vector<archive::ZipInput> inputs = {{"log.txt", 0644, false, original.size()}};
    auto zipped = archive::zip_inputs(inputs, [&](std::size_t) { return open_path(src); }, dir.path() + "/o.zip");
    sys::reset_ops();
    ASSERT_TRUE(zipped) << zipped.error().text;
    ASSERT_TRUE(Rewriter::done);
    ASSERT_EQ(::mkdir((dir.path() + "/out").c_str(), 0755), 0);
    auto unpacked = archive::extract_zip(dir.path() + "/o.zip", dir.path() + "/out");
    ASSERT_TRUE(unpacked) << unpacked.error().text;  // the checksum holds
    EXPECT_TRUE(test::read_file(dir.path() + "/out/log.txt") == original);  // the bytes as read, once
}

}  // namespace
}  // namespace quillfen
