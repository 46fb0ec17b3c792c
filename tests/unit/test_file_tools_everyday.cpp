// Split and merge when the disk fills midway (or any call fails): the user's
// old output stays, an older split keeps its chunks, and a split leaves no
// part of itself behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "file_tools/file_tools.hpp"
#include "test_support.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every write (and kernel copy) from the `nth` on fails with ENOSPC.
int g_writes_before_full = 0;
void fill_disk_after(int writes) {
    g_writes_before_full = writes;
    sys::ops().write = [](int fd, const void* b, size_t n) -> ssize_t {
        if (g_writes_before_full-- <= 0) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, b, n);
    };
    sys::ops().copy_file_range = [](int, off_t*, int, off_t*, size_t, unsigned) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
}

class DiskFills : public ::testing::Test {
protected:
    void TearDown() override { sys::reset_ops(); }
    test::TempDir dir;
};

TEST_F(DiskFills, AFailedMergeKeepsTheOldOutput) {
    const std::string a = dir.path() + "/x_001.part", b = dir.path() + "/x_002.part";
    test::write_file(a, std::string(3 << 20, 'a'));
    test::write_file(b, std::string(3 << 20, 'b'));
    fs::create_directory(dir.path() + "/out");
    const std::string out = dir.path() + "/out/x";
    test::write_file(out, "the user's old x");
    for (int writes : {0, 2}) {
        SCOPED_TRACE(writes);
        fill_disk_after(writes);
        EXPECT_EQ(merge_files({a, b}, out), Result<void>(fail("合并文件失败: No space left on device (os error 28)")));
        sys::reset_ops();
        EXPECT_EQ(test::read_file(out), "the user's old x");
        EXPECT_EQ(entries(dir.path() + "/out"), std::vector<std::string>{"x"});
    }
    ASSERT_TRUE(merge_files({b, a}, out));
    EXPECT_EQ(test::read_file(out), std::string(3 << 20, 'a') + std::string(3 << 20, 'b'));
}

TEST_F(DiskFills, AFailedSplitRemovesTheChunksItMade) {
    const std::string src = dir.path() + "/src";
    test::write_file(src, std::string(100, 's'));
    fill_disk_after(2);
    EXPECT_EQ(split_file(src, dir.path() + "/out", 10),
              Result<void>(fail("写入分片文件失败: No space left on device (os error 28)")));
    sys::reset_ops();
    EXPECT_TRUE(entries(dir.path() + "/out").empty());
    EXPECT_EQ(test::read_file(src), std::string(100, 's'));
}

// The files of a folder, hidden ones too, with their bytes.
std::vector<std::pair<std::string, std::string>> files_in(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& name : entries(dir)) files.emplace_back(name, test::read_file(dir + "/" + name));
    return files;
}

// A folder holding the five chunks of an older split of "r.bin".
std::vector<std::pair<std::string, std::string>> put_older_split(const std::string& dir) {
    fs::create_directories(dir);
    std::vector<std::pair<std::string, std::string>> chunks;
    for (int n = 1; n <= 5; ++n) {
        chunks.emplace_back(chunk_file_name("r.bin", n), "older chunk " + std::to_string(n));
        test::write_file(dir + "/" + chunks.back().first, chunks.back().second);
    }
    return chunks;
}

TEST_F(DiskFills, AFailedSplitKeepsTheOlderSplit) {
    const std::string src = dir.path() + "/r.bin", out = dir.path() + "/out";
    test::write_file(src, std::string(100, 'n'));
    const auto older = put_older_split(out);
    fill_disk_after(2);  // the third of ten chunks finds the disk full
    EXPECT_EQ(split_file(src, out, 10), Result<void>(fail("写入分片文件失败: No space left on device (os error 28)")));
    sys::reset_ops();
    EXPECT_EQ(files_in(out), older);
}

// Every call of a split over an older one failed in turn: the older chunks
// stay exactly (nothing of the new split beside them), or the new split is
// whole and alone under the name.
TEST(SplitOverAnOlderSplit, EachFailedCallKeepsTheOlderChunksOrEndsWithTheNewOnesAlone) {
    const std::string content = "0123456789abcdefghijklmnopqrstuvwxy";  // chunks of 10: four
    auto prepare = [&](const std::string& d) {
        test::write_file(d + "/r.bin", content);
        return put_older_split(d + "/out");
    };
    const std::vector<std::pair<std::string, std::string>> split = {
        {"r.bin_001.part", "0123456789"}, {"r.bin_002.part", "abcdefghij"}, {"r.bin_003.part", "klmnopqrst"},
        {"r.bin_004.part", "uvwxy"}};
    int counted[sys::op_count] = {};
    {
        test::TempDir d;
        prepare(d.path());
        sys::FailCall count_only;
        ASSERT_TRUE(split_file(d.path() + "/r.bin", d.path() + "/out", 10));
        EXPECT_EQ(files_in(d.path() + "/out"), split);
        for (int op = 0; op < sys::op_count; ++op) counted[op] = count_only.calls(static_cast<sys::Op>(op));
    }
    for (int op = 0; op < sys::op_count; ++op) {
        for (int nth = 1; nth <= counted[op]; ++nth) {
            SCOPED_TRACE(std::string(sys::op_name(static_cast<sys::Op>(op))) + " #" + std::to_string(nth));
            test::TempDir d;
            const auto older = prepare(d.path());
            Result<void> r;
            {
                sys::FailCall guard(static_cast<sys::Op>(op), nth, EIO);
                r = split_file(d.path() + "/r.bin", d.path() + "/out", 10);
            }
            auto found = files_in(d.path() + "/out");
            if (!r) {
                EXPECT_NE(r.error().find(os_error_text(EIO)), std::string::npos) << r.error();
                EXPECT_EQ(found, older);
                continue;
            }
            // Done; an older chunk that could not be removed stays only
            // under a hidden name.
            if (static_cast<sys::Op>(op) == sys::Op::unlinkat && !found.empty() && found.front().first.starts_with(".")) {
                EXPECT_TRUE(found.front().second.starts_with("older chunk")) << found.front().second;
                found.erase(found.begin());
            }
            EXPECT_EQ(found, split);
        }
    }
}

}  // namespace
}  // namespace quillfen
