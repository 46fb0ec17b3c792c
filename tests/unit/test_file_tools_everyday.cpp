// Split and merge when the disk fills midway: the user's old output stays,
// and a split leaves no part of itself behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace quillfen
