// The zip reader on arbitrary bytes: the bytes are an archive on disk, which
// is checked (where each entry's data lies, where each entry and link would
// land) and unpacked into a folder emptied before each run, as the extract
// command does. It must never crash, and whatever the archive holds:
// nothing is written outside the output folder, the archive itself is left
// as it was, no link unpacked leads outside the folder, and an archive that
// can be read is never refused as one that cannot be opened at all.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/sys_io.hpp"
#include "file_tools/archive.hpp"

namespace fs = std::filesystem;

namespace {

std::string g_base;     // holds the archive and the output folder, nothing else
std::string g_archive;  // <base>/in.zip
std::string g_output;   // <base>/out

void die(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_zip_extract: %s %s\n", what, detail.c_str());
    std::abort();
}

// Whether `target`, the text of a link at `link` (relative to the output
// folder), leads to a place inside the output folder.
bool leads_inside(const fs::path& link, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    int depth = 0;
    for (const auto& part : link.parent_path()) {
        if (part != ".") ++depth;
    }
    for (const auto& part : fs::path(target)) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

void check_output() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(g_output, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink()) continue;
        const fs::path link = it->path().lexically_relative(g_output);
        const std::string target = fs::read_symlink(it->path()).string();
        if (!leads_inside(link, target)) die("a link leads outside:", link.string() + " -> " + target);
    }
    if (ec) die("output folder unreadable:", ec.message());
    std::size_t names = 0;
    for (const auto& e : fs::directory_iterator(g_base)) {
        ++names;
        if (e.path() != g_archive && e.path() != g_output) die("written outside the output folder:", e.path().string());
    }
    if (names != 2) die("the archive or the output folder is gone");
}

void empty_output() {
    std::error_code ec;
    // Entries may unpack without write permission for their folder's owner.
    for (auto it = fs::recursive_directory_iterator(g_output, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(g_output, ec);
    if (ec || !fs::create_directory(g_output, ec)) die("cannot empty the output folder:", ec.message());
}

void remove_base() {
    std::error_code ec;
    fs::remove_all(g_base, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillfen-fuzz-zip-XXXXXX";
    if (!::mkdtemp(templ.data())) die("no temporary folder");
    g_base = templ;
    g_archive = g_base + "/in.zip";
    g_output = g_base + "/out";
    std::atexit(remove_base);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    empty_output();
    {
        quillfen::sys::Fd fd(::open(g_archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0 || !quillfen::sys::write_all(fd.get(), bytes)) die("cannot write the archive");
    }
    auto r = quillfen::archive::extract_zip(g_archive, g_output);
    if (!r && r.error().start_error) die("a readable archive could not be started:", r.error().text);
    check_output();
    const quillfen::sys::Fd fd(::open(g_archive.c_str(), O_RDONLY | O_CLOEXEC));
    std::string after(size + 1, '\0');
    ssize_t n = fd.get() < 0 ? -1 : ::pread(fd.get(), after.data(), after.size(), 0);
    if (n != static_cast<ssize_t>(size) || std::string_view(after.data(), size) != bytes) die("the archive changed");
    return 0;
}
