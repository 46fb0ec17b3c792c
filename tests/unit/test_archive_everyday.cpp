// Archives of the files people really have: files written while they are
// read, tiny files, dates, links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "file_tools/archive.hpp"
#include "file_tools/file_tools.hpp"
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

// Many small files, read side by side on the workers, among them files
// larger than they were when looked at (one past a batch, one past a
// chunk) and inputs that cannot be opened: a file read on the calling
// thread fails first in time, but the answer is the first input in order
// that failed, and no archive takes the old one's place.
TEST(ArchiveEveryday, ManySmallFilesReadSideBySideKeepTheOrderOfTheirFailures) {
    constexpr std::size_t count = 700, grown_batch = 200, grown_chunks = 400, failing = 300, large = 650;
    struct Case {
        const char* name;
        bool fail;  // `failing` and `large` cannot be opened
    };
    for (const Case c : {Case{"all read", false}, Case{"two fail", true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::vector<archive::ZipInput> inputs;
        std::vector<std::string> contents;
        for (std::size_t i = 0; i < count; ++i) {
            std::string data = "file " + std::to_string(i) + "\n";
            if (i == grown_batch) data = random_bytes(300 << 10, 4);
            if (i == grown_chunks) data = random_bytes(900 << 10, 5) + std::string(100 << 10, 'x');
            if (i == large) data = random_bytes(700 << 10, 6);
            char name[16];
            std::snprintf(name, sizeof name, "f%04zu", i);
            test::write_file(dir.path() + "/" + name, data);
            // The grown files were tiny when looked at.
            const std::size_t looked = i == grown_batch || i == grown_chunks ? 10 : data.size();
            inputs.push_back({name, 0644, false, looked});
            contents.push_back(std::move(data));
        }
        ASSERT_EQ(::mkdir((dir.path() + "/out").c_str(), 0755), 0);
        const std::string out = dir.path() + "/out/o.zip";
        test::write_file(out, "old archive");
        std::atomic<bool> large_tried = false;
        auto open = [&](std::size_t i) -> std::expected<archive::OpenedInput, std::string> {
            if (c.fail && i == large) {
                large_tried = true;
                return std::unexpected(std::string("large fails"));
            }
            if (c.fail && i == failing) {
                for (int n = 0; n < 1000 && !large_tried; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return std::unexpected(std::string("small fails"));
            }
            return open_path(dir.path() + "/" + inputs[i].name);
        };
        auto zipped = archive::zip_inputs(inputs, open, out);
        if (c.fail) {
            ASSERT_FALSE(zipped);
            EXPECT_EQ(zipped.error().input, std::optional<std::size_t>(failing));
            EXPECT_EQ(zipped.error().text, "small fails");
            EXPECT_EQ(test::read_file(out), "old archive");
            std::vector<std::string> left;
            for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/out")) left.push_back(e.path().filename());
            EXPECT_EQ(left, std::vector<std::string>{"o.zip"});
            continue;
        }
        ASSERT_TRUE(zipped) << zipped.error().text;
        ASSERT_EQ(::mkdir((dir.path() + "/x").c_str(), 0755), 0);
        auto unpacked = archive::extract_zip(out, dir.path() + "/x");
        ASSERT_TRUE(unpacked) << unpacked.error().text;  // every checksum holds
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_TRUE(test::read_file(dir.path() + "/x/" + inputs[i].name) == contents[i]) << inputs[i].name;
    }
}

// An empty file has no bytes to read or deflate: alone, or the only file
// of a folder, it is archived as an empty stored entry and unpacked again.
TEST(ArchiveEveryday, AnEmptyFileIsArchivedAndUnpacked) {
    for (const bool in_folder : {false, true}) {
        SCOPED_TRACE(in_folder ? "in a folder" : "alone");
        test::TempDir dir;
        const std::string input = dir.path() + (in_folder ? "/folder" : "/empty.txt");
        const std::string file = in_folder ? input + "/empty.txt" : input;
        if (in_folder) {
            ASSERT_EQ(::mkdir(input.c_str(), 0755), 0);
        }
        test::write_file(file, "");
        const std::string archive = dir.path() + "/a.zip";
        auto r = compress_files({input}, archive, "zip");
        ASSERT_TRUE(r) << r.error();
        auto x = extract_archive(archive, dir.path() + "/x");
        ASSERT_TRUE(x) << x.error();
        const std::string unpacked = dir.path() + "/x" + (in_folder ? "/folder/empty.txt" : "/empty.txt");
        struct stat st {};
        ASSERT_EQ(::stat(unpacked.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
    }
}

namespace fs = std::filesystem;

// The files below `folder` by relative path, with their contents.
std::map<std::string, std::string> files_below(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = test::read_file(e.path());
    return files;
}

// The first pipe a walk of `folder` meets, each folder's entries in the
// order the folder lists them, a subfolder's where it is listed.
std::string first_pipe(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.is_fifo()) return e.path().string();
        if (e.is_directory() && !e.is_symlink())
            if (auto below = first_pipe(e.path()); !below.empty()) return below;
    }
    return {};
}

// A folder of more entries than are listed at once, with subfolders listed
// ahead of the walk (one with enough entries to be looked up side by
// side): every file is archived, and the refusal is that of the first
// entry the walk meets that is no regular file.
TEST(ArchiveEveryday, AFolderOfManyEntriesIsWalkedInItsOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> pipes;
    };
    const Case cases[] = {
        {"no pipe", {}},
        {"in two subfolders", {"top/s1/pipe", "top/s2/pipe"}},
        {"in the folder and a subfolder", {"top/pipe", "top/s2/deep/pipe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string top = dir.path() + "/top";
        fs::create_directories(top + "/s1");
        fs::create_directories(top + "/s2/deep");
        for (int i = 0; i < 1100; ++i) test::write_file(top + "/f" + std::to_string(i), "top " + std::to_string(i));
        for (int i = 0; i < 70; ++i) test::write_file(top + "/s1/g" + std::to_string(i), "s1 " + std::to_string(i));
        for (int i = 0; i < 3; ++i) test::write_file(top + "/s2/deep/h" + std::to_string(i), std::to_string(i));
        for (const auto& pipe : c.pipes) ASSERT_EQ(::mkfifo((dir.path() + "/" + pipe).c_str(), 0644), 0);
        const std::string archive = dir.path() + "/a.zip";
        auto r = compress_files({top}, archive, "zip");
        if (!c.pipes.empty()) {
            EXPECT_EQ(r, Result<void>(fail("复制目录失败: 不是普通文件: " + first_pipe(top))));
            EXPECT_FALSE(fs::exists(archive));
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(extract_archive(archive, dir.path() + "/x"));
        EXPECT_EQ(files_below(dir.path() + "/x/top"), files_below(top));
    }
}


// Every failure of a folder's walk names the entry it met: here the
// folder given (the first open), then its one subfolder (the third; the
// second is the subfolder's listing made ahead on a worker) cannot be
// opened. A listing ahead that fails costs nothing: the walk lists that
// folder itself, and meets any error there.
TEST(ArchiveEveryday, AFailureOfTheWalkNamesTheEntry) {
    test::TempDir dir;
    const std::string top = dir.path() + "/top";
    fs::create_directories(top + "/sub");
    test::write_file(top + "/sub/f.txt", "f");
    for (const auto& [nth, named] : {std::pair{1, top}, std::pair{3, top + "/sub"}}) {
        SCOPED_TRACE(named);
        Result<void> r;
        {
            sys::FailCall guard(sys::Op::openat, nth, EACCES);
            r = compress_files({top}, dir.path() + "/a.zip", "zip");
        }
        EXPECT_EQ(r, Result<void>(fail("复制目录失败: " + os_error_text(EACCES) + ": " + named)));
        EXPECT_FALSE(fs::exists(dir.path() + "/a.zip"));
    }
    {
        sys::FailCall guard(sys::Op::openat, 2, EACCES);
        ASSERT_TRUE(compress_files({top}, dir.path() + "/a.zip", "zip"));
        EXPECT_TRUE(guard.fired());
    }
    ASSERT_TRUE(extract_archive(dir.path() + "/a.zip", dir.path() + "/x"));
    EXPECT_EQ(test::read_file(dir.path() + "/x/top/sub/f.txt"), "f");
}

}  // namespace
}  // namespace quillfen
