// The file tools' building blocks: path components, merge order, digests,
// the process runner, and the error paths only a failing system call reaches.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/sys_io.hpp"
#include "file_tools/file_tools.hpp"
#include "file_tools/paths.hpp"
#include "file_tools/archive.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace quillfen {
namespace {

// Each case gives the expected final name and parent. "/" and "" have neither, "a/.." has a parent
// but no name, and a trailing slash or a leading "./" is ignored.
TEST(FileToolPaths, Components) {
    struct Case {
        const char* path;
        std::optional<std::string> name, parent;
    };
    const Case cases[] = {
        {"a/b.txt", "b.txt", "a"},   {"b.txt", "b.txt", ""},  {"/a", "a", "/"}, {"/", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt}, {"a/..", std::nullopt, "a"}, {"a/b/", "b", "a"}, {"./x", "x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(paths::final_name(c.path), c.name);
        EXPECT_EQ(paths::parent_part(c.path), c.parent);
    }
    EXPECT_EQ(paths::join("a", "b/c"), "a/b/c");
    // An absolute second part replaces the first rather than being appended.
    EXPECT_EQ(paths::join("a", "/abs"), "/abs");
    EXPECT_EQ(paths::join("", "n"), "n");
    EXPECT_EQ(paths::extension_of_name("archive.tar.gz"), "gz");
    EXPECT_EQ(paths::stem_of_name("archive.tar.gz"), "archive.tar");
    // A name whose only dot is its first character has no extension, and its stem is the whole
    // name.
    EXPECT_EQ(paths::extension_of_name(".profile"), std::nullopt);
    EXPECT_EQ(paths::stem_of_name(".profile"), ".profile");
    EXPECT_EQ(paths::extension_of_name("notes"), std::nullopt);
    // The invalid byte 0xff becomes U+FFFD (EF BF BD), while the valid three-byte sequence after
    // it is kept.
    EXPECT_EQ(sys::lossy_utf8("ok\xff\xe4\xb8\xad"), "ok\xEF\xBF\xBD\xe4\xb8\xad");
    // A cut-off two-byte sequence becomes a single replacement character.
    EXPECT_EQ(sys::lossy_utf8("\xe4\xb8"), "\xEF\xBF\xBD");
}

TEST(FileToolSplit, ChunkNamesAndMergeOrder) {
    // Numbers are padded to three digits and widen past 999 rather than being truncated.
    EXPECT_EQ(chunk_file_name("video.mp4", 3), "video.mp4_003.part");
    EXPECT_EQ(chunk_file_name("video.mp4", 1000), "video.mp4_1000.part");
    // Chunk numbers count as numbers; other names keep their text order; the
    // folder plays no part and equal names keep their given order.
    std::vector<std::string> in = {"d/x_1000.part", "x_101.part", "b", "a/x_100.part", "x_9.part", "e/x_9.part", "a",
                                   "x_5"};
    std::vector<std::string> expected = {"a",          "b",           "x_9.part", "e/x_9.part",
                                         "a/x_100.part", "x_101.part", "d/x_1000.part", "x_5"};
    // In the expected order, the chunks numbered 9, 100, 101 and 1000 sort by value, not by text,
    // and the two x_9.part entries keep their input order.
    EXPECT_EQ(merge_order(in), expected);
}

TEST(FileToolSplit, WriteFailureOfAChunkIsReported) {
    test::TempDir dir;
    test::write_file(dir.path() + "/src", std::string(100, 'a'));
    auto& ops = sys::ops();
    // Swapping the write entry of the ops table makes every write fail with ENOSPC.
    ops.write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    auto r = split_file(dir.path() + "/src", dir.path() + "/out", 10);
    // The ops are reset before the asserts, so a failing ASSERT cannot leave the fake write in
    // place for later tests.
    sys::reset_ops();
    ASSERT_FALSE(r);
    // The error is the fixed prefix plus the system text and errno 28, which is ENOSPC on Linux.
    EXPECT_EQ(r.error(), "写入分片文件失败: No space left on device (os error 28)");
}

TEST(FileToolSplit, HugeChunkSizeStaysBounded) {
    test::TempDir dir;
    std::string data(3 << 20, 'q');
    test::write_file(dir.path() + "/src", data);
    // With a chunk size far above the 3 MiB file, the split must still succeed and write a single
    // part holding the whole file.
    ASSERT_TRUE(split_file(dir.path() + "/src", dir.path() + "/out", UINT64_MAX));
    EXPECT_EQ(test::read_file(dir.path() + "/out/src_001.part"), data);
}

// The names are sorted so that comparisons do not depend on the directory's iteration order.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file being written has no name in its folder until it is complete.
TEST(FileToolPendingFile, NamedOnlyWhenCommitted) {
    test::TempDir dir;
    test::write_file(dir.path() + "/out", "old");
    // The open directory descriptor is what PendingFile::create writes into.
    sys::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    {
        auto pending = sys::PendingFile::create(folder.get(), 0644);
        ASSERT_TRUE(pending) << pending.error();
        ASSERT_TRUE(sys::write_all(pending->fd(), "new"));
        // Before commit, the written data has no name in the folder, so only the old file is
        // listed.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
        // Commit gives the data the name "out", replacing the existing file.
        ASSERT_TRUE(pending->commit("out"));
    }
    EXPECT_EQ(test::read_file(dir.path() + "/out"), "new");
    {
        auto dropped = sys::PendingFile::create(folder.get(), 0644);
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(sys::write_all(dropped->fd(), "never"));
    }
    // A pending file dropped without commit leaves no name behind, and the committed content
    // stays.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
    EXPECT_EQ(test::read_file(dir.path() + "/out"), "new");
}

// An entry that cannot be written whole leaves the file it would replace as
// it was (the disk filling up is a failed write).
TEST(FileToolArchive, FailedEntryKeepsTheOldFile) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() + "/in");
    // At 300000 bytes, the entry needs many writes, so the fake below lets the first write through
    // and fails a later one.
    test::write_file(dir.path() + "/in/keep.txt", std::string(300000, 'n'));
    ASSERT_TRUE(compress_files({dir.path() + "/in/keep.txt"}, dir.path() + "/a.zip", "zip"));
    std::filesystem::create_directories(dir.path() + "/out");
    test::write_file(dir.path() + "/out/keep.txt", "old content");
    // The counter is static because the lambda has no captures. It is reset on each run because a
    // static keeps its value.
    static int writes;
    writes = 0;
    sys::ops().write = [](int fd, const void* b, size_t n) -> ssize_t {
        if (++writes > 1) {
            errno = ENOSPC;
            return -1;
        }
        // Capping at 4096 bytes forces short writes, so the extractor has to loop and reaches the
        // failing call.
        return ::write(fd, b, std::min<size_t>(n, 4096));
    };
    auto r = extract_archive(dir.path() + "/a.zip", dir.path() + "/out");
    sys::reset_ops();
    // Extraction reports a fixed text, without the system's error text.
    EXPECT_EQ(r, Result<void>(fail("解压命令执行失败")));
    EXPECT_EQ(test::read_file(dir.path() + "/out/keep.txt"), "old content");
    // No partly written or temporary file is left beside the kept one.
    EXPECT_EQ(names_in(dir.path() + "/out"), std::vector<std::string>{"keep.txt"});
}

// The digests' record exists in the format only (no command fills it):
// its keys in their order.
TEST(FileToolAnalyze, TheHashesRecordKeepsItsKeyOrder) {
    // The keys must appear in the order md5, sha1, sha256.
    EXPECT_EQ(to_compact_text(file_hashes_to_json({"900150983cd24fb0d6963f7d28e17f72",
                                                   "a9993e364706816aba3e25717850c26c9cd0d89d",
                                                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})),
              "{\"md5\":\"900150983cd24fb0d6963f7d28e17f72\",\"sha1\":\"a9993e364706816aba3e25717850c26c9cd0d89d\","
              "\"sha256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}");
}

TEST(FileToolProcess, RunsWithSeparateArgumentsAndJudgesByExitCode) {
    test::TempDir dir;
    const std::string out = dir.path() + "/args";
    // No shell parses the arguments. sh receives out as $0 and the rest as $@, so "a b" stays one
    // argument and "$HOME" and the quotes arrive literally.
    auto r = platform::run_program("sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "$HOME", "'q'"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(test::read_file(out), "a b|$HOME|'q'|");
    // A non-zero exit code is returned as a value, not as an error.
    EXPECT_EQ(platform::run_program("sh", {"-c", "exit 3"}).value(), 3);
    // A missing program gives ENOENT's text with errno 2.
    EXPECT_EQ(platform::run_program("quillfen-no-such-program", {}).error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(platform::is_command_available("sh"));
    EXPECT_FALSE(platform::is_command_available("quillfen-no-such-program"));
    // With PATH set to an empty temporary folder, sh can no longer be found, which shows that the
    // lookup goes through PATH.
    test::ScopedEnv path("PATH", dir.path());
    EXPECT_FALSE(platform::is_command_available("sh"));
}

TEST(FileToolProcess, ChildrenReadNothingFromOurStandardInput) {
    test::TempDir dir;
    // Our standard input holds something to read, as a terminal would: a
    // child that read it would take it from us (or, in a shell's background,
    // stop us all).
    int p[2];
    // The pipe holds "keys\n" and becomes our standard input, and the original is saved with dup
    // so it can be restored after the run.
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "keys\n", 5), 5);
    ::close(p[1]);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(p[0], STDIN_FILENO);
    ::close(p[0]);
    const std::string out = dir.path() + "/stdin";
    auto r = platform::run_program("sh", {"-c", "readlink /proc/self/fd/0 > \"$0\"; cat >> \"$0\"", out});
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0);
    // The child's fd 0 must be /dev/null: readlink prints that path and cat then reads nothing, so
    // the file holds only that line.
    EXPECT_EQ(test::read_file(out), "/dev/null\n");
}

TEST(FileToolProcess, AConfinedProgramSeesOnlyItsFoldersAndNoNetwork) {
    if (!platform::can_confine()) GTEST_SKIP() << "bubblewrap is not installed";
    test::TempDir dir;
    // Paths are resolved first, so the folders given to the confinement name real directories.
    const std::string root = std::filesystem::canonical(dir.path()).string();
    for (const char* sub : {"/in", "/out", "/other"}) std::filesystem::create_directory(root + sub);
    test::write_file(root + "/in/a.txt", "A");
    test::write_file(root + "/other/secret", "S");
    std::filesystem::create_symlink(root + "/other/secret", root + "/in/link");

    // The nonblocking loopback listener is bound to port 0, the kernel picks a free port, and
    // getsockname reads it back for the script.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    // The script tries a permitted read, a symlink into a folder outside the confinement, a direct
    // read outside, a write into the read-only folder, and a TCP connect through bash's /dev/tcp.
    // Each refusal is written into out, and the exit code 3 must come back unchanged.
    const std::string script =
        "cat a.txt > ../out/copy\n"
        "cat link > ../out/link 2>/dev/null || echo unreadable > ../out/link\n"
        "cat ../other/secret > ../out/secret 2>/dev/null || echo unreadable > ../out/secret\n"
        "(echo x > new) 2>/dev/null || echo refused > ../out/write\n"
        "(exec 3<>/dev/tcp/127.0.0.1/" + port + ") 2>/dev/null && echo reached > ../out/net ||\n"
        "  echo refused > ../out/net\n"
        "exit 3\n";
    platform::Confinement confinement{.readable = {root + "/in"}, .writable = {root + "/out"},
                                      .working_folder = root + "/in"};
    auto r = platform::run_confined("bash", {"-c", script}, confinement);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 3);
    EXPECT_EQ(test::read_file(root + "/out/copy"), "A");
    EXPECT_EQ(test::read_file(root + "/out/link"), "unreadable\n");
    EXPECT_EQ(test::read_file(root + "/out/secret"), "unreadable\n");
    EXPECT_EQ(test::read_file(root + "/out/write"), "refused\n");
    EXPECT_FALSE(std::filesystem::exists(root + "/in/new"));
    EXPECT_EQ(test::read_file(root + "/out/net"), "refused\n");
    // accept fails with EAGAIN on the nonblocking socket, which shows that no connection ever
    // reached the listener.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
}

TEST(FileToolConvert, PathsBeginningWithADashAreNotOptions) {
    if (!platform::is_command_available("pandoc")) GTEST_SKIP() << "pandoc is not installed";
    test::TempDir dir;
    test::write_file(dir.path() + "/-n.md", "# Dash\n");
    auto cwd = std::filesystem::current_path();
    // Working from the temporary folder keeps the path relative, so it begins with a dash. The old
    // folder is restored before any assert can return early.
    std::filesystem::current_path(dir.path());
    auto r = convert_files({"-n.md"}, "html");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(test::read_file(dir.path() + "/-n.html").find("<h1"), std::string::npos);
}

TEST(FileToolConvert, AnOutputThatCannotTakeItsNameLeavesTheOldOne) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.path() + "/bin");
    // The fake ffmpeg takes its last argument as the output path and writes "new" into it.
    // owner_all makes it executable.
    test::write_file(dir.path() + "/bin/ffmpeg", "#!/bin/sh\nfor a; do out=$a; done\nprintf new > \"$out\"\n");
    std::filesystem::permissions(dir.path() + "/bin/ffmpeg", std::filesystem::perms::owner_all);
    // ffmpeg runs confined: bubblewrap beside the fake.
    auto bwrap = platform::find_program("bwrap");
    if (!bwrap) GTEST_SKIP() << "bubblewrap is not installed";
    // PATH holds only bin, so bubblewrap must be linked in beside the fake for the confined run to
    // find it.
    std::filesystem::create_symlink(*bwrap, dir.path() + "/bin/bwrap");
    test::ScopedEnv path("PATH", dir.path() + "/bin");
    test::write_file(dir.path() + "/tone.ogg", "OggS");
    test::write_file(dir.path() + "/tone.wav", "old content");
    Result<void> r;
    {
        // The first rename fails, so the finished output cannot take its name. The old tone.wav
        // must stay, with no temporary file beside it.
        sys::FailCall rename(sys::Op::rename, 1, EIO);
        r = convert_files({dir.path() + "/tone.ogg"}, "wav");
        EXPECT_TRUE(rename.fired());
    }
    EXPECT_EQ(r, Result<void>(fail("执行转换命令失败: Input/output error (os error 5)")));
    EXPECT_EQ(test::read_file(dir.path() + "/tone.wav"), "old content");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"bin", "tone.ogg", "tone.wav"}));
    // And with the name free to take, the new output takes it.
    ASSERT_TRUE(convert_files({dir.path() + "/tone.ogg"}, "wav"));
    EXPECT_EQ(test::read_file(dir.path() + "/tone.wav"), "new");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"bin", "tone.ogg", "tone.wav"}));
}

}  // namespace
}  // namespace quillfen
