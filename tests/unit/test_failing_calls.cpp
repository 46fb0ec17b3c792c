// Every system call a file tool makes, failed once in turn: the tool answers
// an error text that names the failure (or, where it can go on, finishes the
// whole job), never crashes, and leaves nothing half-written where its output
// is promised to appear whole. An interrupted call (EINTR) is no failure at
// all: the job is done as if nothing had happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "file_tools/crypt.hpp"
#include "file_tools/crypt_format.hpp"
#include "file_tools/file_tools.hpp"
#include "test_support.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The files below `folder`, by relative path, with their contents.
std::vector<std::pair<std::string, std::string>> tree_of(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) files.emplace_back(fs::relative(it->path(), folder).string(), test::read_file(it->path()));
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct ToolCase {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::function<Result<void>(const std::string& dir)> run;
    // After a success: the whole job is done.
    std::function<void(const std::string& dir)> check_done;
    // After a failure: what the tool promises about its output.
    std::function<void(const std::string& dir)> check_failed;
    // Answers that do not quote the system's error text.
    std::vector<std::string> fixed_texts = {};
};

const std::string kContent = "0123456789abcdefghijklmnopqrstuvwxy";  // 35 bytes: four chunks of 10

// Larger than the archiver deflates in one piece: 1.25 MiB, some of it repeating.
const std::string& big_content() {
    static const std::string big = [] {
        std::string s;
        for (std::uint32_t i = 0; s.size() < (5u << 18); ++i) s += (i % 3) ? kContent : std::to_string(i * 2654435761u);
        return s;
    }();
    return big;
}

// Runs the case once per call of each kind, failing that call with `error`.
void fail_each_call(const ToolCase& c, int error) {
    int counted[sys::op_count] = {};
    {
        test::TempDir dir;
        c.prepare(dir.path());
        sys::FailCall count_only;
        auto r = c.run(dir.path());
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        for (int op = 0; op < sys::op_count; ++op) counted[op] = count_only.calls(static_cast<sys::Op>(op));
    }
    for (int op = 0; op < sys::op_count; ++op) {
        // Close is never retried: the descriptor is gone whatever it reports.
        if (error == EINTR && static_cast<sys::Op>(op) == sys::Op::close) continue;
        for (int nth = 1; nth <= counted[op]; ++nth) {
            SCOPED_TRACE(std::string(c.name) + ": " + sys::op_name(static_cast<sys::Op>(op)) + " #" +
                         std::to_string(nth) + " fails with " + os_error_text(error));
            test::TempDir dir;
            c.prepare(dir.path());
            Result<void> r;
            {
                sys::FailCall guard(static_cast<sys::Op>(op), nth, error);
                r = c.run(dir.path());
                // The run takes the counted path up to the failing call.
                EXPECT_TRUE(guard.fired());
            }
            if (error == EINTR) {
                ASSERT_TRUE(r) << r.error();
            }
            if (r) {
                c.check_done(dir.path());
                continue;
            }
            const bool names_failure = r.error().find(os_error_text(error)) != std::string::npos;
            const bool fixed = std::find(c.fixed_texts.begin(), c.fixed_texts.end(), r.error()) != c.fixed_texts.end();
            EXPECT_TRUE(names_failure || fixed) << r.error();
            c.check_failed(dir.path());
        }
    }
}

std::vector<ToolCase> tool_cases() {
    auto nothing_promised = [](const std::string&) {};
    std::vector<ToolCase> cases;

    cases.push_back({"split",
                     [](const std::string& d) { test::write_file(d + "/src", kContent); },
                     [](const std::string& d) { return split_file(d + "/src", d + "/out", 10); },
                     [](const std::string& d) {
                         EXPECT_EQ(tree_of(d + "/out"), (std::vector<std::pair<std::string, std::string>>{
                                                            {"src_001.part", "0123456789"},
                                                            {"src_002.part", "abcdefghij"},
                                                            {"src_003.part", "klmnopqrst"},
                                                            {"src_004.part", "uvwxy"}}));
                     },
                     nothing_promised});

    cases.push_back({"merge",
                     [](const std::string& d) {
                         test::write_file(d + "/x_2.part", "second");
                         test::write_file(d + "/x_1.part", "first ");
                     },
                     [](const std::string& d) { return merge_files({d + "/x_2.part", d + "/x_1.part"}, d + "/out/x"); },
                     [](const std::string& d) { EXPECT_EQ(test::read_file(d + "/out/x"), "first second"); },
                     nothing_promised});

    // A rename either happens or leaves the file where it was.
    cases.push_back({"rename",
                     [](const std::string& d) { test::write_file(d + "/a", kContent); },
                     [](const std::string& d) { return rename_files({{d + "/a", "b"}}); },
                     [](const std::string& d) { EXPECT_EQ(names_in(d), std::vector<std::string>{"b"}); },
                     [](const std::string& d) {
                         EXPECT_EQ(names_in(d), std::vector<std::string>{"a"});
                         EXPECT_EQ(test::read_file(d + "/a"), kContent);
                     }});

    // Nothing is left below TMPDIR and no archive is made from an input
    // that could not be read whole; `big` is read in several chunks.
    cases.push_back({"compress",
                     [](const std::string& d) {
                         fs::create_directories(d + "/tmp");
                         fs::create_directories(d + "/in/sub");
                         test::write_file(d + "/in/sub/f", kContent);
                         test::write_file(d + "/in/big", big_content());
                         test::write_file(d + "/g", "g");
                     },
                     [](const std::string& d) {
                         test::ScopedEnv tmp("TMPDIR", d + "/tmp");
                         return compress_files({d + "/in", d + "/g"}, d + "/a.zip", "zip");
                     },
                     [](const std::string& d) {
                         EXPECT_TRUE(names_in(d + "/tmp").empty());
                         ASSERT_TRUE(extract_archive(d + "/a.zip", d + "/check"));
                         EXPECT_EQ(tree_of(d + "/check"), (std::vector<std::pair<std::string, std::string>>{
                                                              {"g", "g"}, {"in/big", big_content()}, {"in/sub/f", kContent}}));
                     },
                     [](const std::string& d) {
                         EXPECT_TRUE(names_in(d + "/tmp").empty());
                         EXPECT_FALSE(fs::exists(d + "/a.zip"));
                     }});

    // A file that deflating in chunks did not make smaller is stored after
    // all, its deflated form read back and replaced in the archive file:
    // every call of that fails the whole archive as well.
    cases.push_back({"compress, stored after all",
                     [](const std::string& d) {
                         fs::create_directories(d + "/tmp");
                         std::string noise(700 << 10, '\0');
                         std::uint32_t x = 1;
                         for (auto& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
                         test::write_file(d + "/noise", noise);
                     },
                     [](const std::string& d) {
                         test::ScopedEnv tmp("TMPDIR", d + "/tmp");
                         return compress_files({d + "/noise"}, d + "/a.zip", "zip");
                     },
                     [](const std::string& d) {
                         ASSERT_TRUE(extract_archive(d + "/a.zip", d + "/check"));
                         EXPECT_TRUE(test::read_file(d + "/check/noise") == test::read_file(d + "/noise"));
                     },
                     [](const std::string& d) { EXPECT_FALSE(fs::exists(d + "/a.zip")); }});

    // Each entry is written whole under its name or not at all: a file it
    // would replace keeps its old content.
    cases.push_back({"extract",
                     [](const std::string& d) {
                         fs::create_directories(d + "/in/sub");
                         test::write_file(d + "/in/keep.txt", kContent);
                         test::write_file(d + "/in/sub/new.txt", "new");
                         ASSERT_TRUE(compress_files({d + "/in/keep.txt", d + "/in/sub"}, d + "/a.zip", "zip"));
                         fs::create_directories(d + "/out");
                         test::write_file(d + "/out/keep.txt", "old");
                     },
                     [](const std::string& d) { return extract_archive(d + "/a.zip", d + "/out"); },
                     [](const std::string& d) {
                         EXPECT_EQ(tree_of(d + "/out"), (std::vector<std::pair<std::string, std::string>>{
                                                            {"keep.txt", kContent}, {"sub/new.txt", "new"}}));
                     },
                     [](const std::string& d) {
                         for (const auto& [name, content] : tree_of(d + "/out")) {
                             SCOPED_TRACE(name);
                             if (name == "keep.txt") EXPECT_TRUE(content == "old" || content == kContent);
                             else EXPECT_TRUE(name == "sub/new.txt" && content == "new");
                         }
                     },
                     {"解压命令执行失败"}});

    // Encrypted and decrypted files appear whole or not at all.
    cases.push_back({"encrypt",
                     [](const std::string& d) { test::write_file(d + "/src", kContent); },
                     [](const std::string& d) { return encrypt_files({d + "/src"}, d + "/out", "pw", "aes256"); },
                     [](const std::string& d) {
                         ASSERT_TRUE(decrypt_files({d + "/out/src.enc"}, d + "/check", "pw"));
                         EXPECT_EQ(test::read_file(d + "/check/src"), kContent);
                     },
                     [](const std::string& d) { EXPECT_TRUE(names_in(d + "/out").empty()); }});

    cases.push_back({"decrypt",
                     [](const std::string& d) {
                         test::write_file(d + "/src", kContent);
                         ASSERT_TRUE(encrypt_files({d + "/src"}, d, "pw", "chacha20"));
                         fs::create_directories(d + "/out");
                     },
                     [](const std::string& d) { return decrypt_files({d + "/src.enc"}, d + "/out", "pw"); },
                     [](const std::string& d) { EXPECT_EQ(test::read_file(d + "/out/src"), kContent); },
                     [](const std::string& d) { EXPECT_TRUE(names_in(d + "/out").empty()); }});

    // The settings file is replaced whole or kept as it was.
    cases.push_back({"atomic write",
                     [](const std::string& d) { test::write_file(d + "/settings.json", "old"); },
                     [](const std::string& d) -> Result<void> {
                         auto r = sys::write_file_atomic(d + "/settings.json", kContent);
                         if (!r) return fail(r.error().text);
                         return {};
                     },
                     [](const std::string& d) {
                         EXPECT_EQ(tree_of(d), (std::vector<std::pair<std::string, std::string>>{
                                                   {"settings.json", kContent}}));
                     },
                     [](const std::string& d) {
                         EXPECT_EQ(tree_of(d), (std::vector<std::pair<std::string, std::string>>{
                                                   {"settings.json", "old"}}));
                     }});
    return cases;
}

class FailingCalls : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { crypt_format::set_work_factor_for_tests(10); }
    void TearDown() override { crypt_format::set_work_factor_for_tests(crypt_format::written_log_n); }
};

TEST_P(FailingCalls, EachToolAnswersAndKeepsItsPromise) {
    for (const auto& c : tool_cases()) fail_each_call(c, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Errors, FailingCalls, ::testing::Values(EIO, ENOSPC, EINTR),
                         [](const auto& info) {
                             return info.param == EIO ? std::string("EIO")
                                    : info.param == ENOSPC ? std::string("ENOSPC") : std::string("EINTR");
                         });

}  // namespace
}  // namespace quillfen
