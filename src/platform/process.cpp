#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/handle.hpp"
#include "core/os_error.hpp"
#include "core/sys_io.hpp"

extern char** environ;

namespace quillfen::platform {
namespace {

std::atomic<bool> g_off_protocol{false};

// Written before the program starts any thread, only read after.
std::vector<EnvironmentChange> g_kept_from_children;

std::string search_path() {
    if (const char* path = std::getenv("PATH")) return path;
    // exec's own fallback, so the presence test and the run agree.
    std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/bin:/usr/bin";
    std::string value(n, '\0');
    ::confstr(_CS_PATH, value.data(), n);
    value.resize(n - 1);
    return value;
}

}  // namespace

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return name;
        return std::nullopt;
    }
    const std::string path = search_path();
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the current folder, as for exec.
        std::string candidate = dir.empty() ? name : dir + (dir.back() == '/' ? "" : "/") + name;
        if (is_executable_file(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

bool is_command_available(const std::string& name) { return find_program(name).has_value(); }

void keep_children_off_protocol_streams(bool on) { g_off_protocol = on; }

void keep_from_children(std::vector<EnvironmentChange> changes) { g_kept_from_children = std::move(changes); }

const std::vector<EnvironmentChange>& kept_from_children() { return g_kept_from_children; }

std::vector<std::string> child_environment() {
    const auto changed = [](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        return std::ranges::any_of(g_kept_from_children, [&](const auto& c) { return c.name == name; });
    };
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        if (!changed(*e)) entries.emplace_back(*e);
    }
    for (const auto& c : g_kept_from_children) {
        if (c.before) entries.push_back(c.name + "=" + *c.before);
    }
    return entries;
}

Result<int> run_program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = child_environment();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t storage;
    if (int err = posix_spawn_file_actions_init(&storage); err != 0) return fail(os_error_text(err));
    const handle<posix_spawn_file_actions_t, posix_spawn_file_actions_destroy> actions(&storage);
    if (int err = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0); err != 0)
        return fail(os_error_text(err));
    if (g_off_protocol) posix_spawn_file_actions_adddup2(actions.get(), STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = 0;
    // posix_spawnp reports a failed exec (not found, not executable) as its
    // own return value, so a start error never looks like an exit code.
    int err = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
    if (err != 0) return fail(os_error_text(err));

    int status = 0;
    if (sys::retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return fail(last_os_error_text());
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

bool can_confine() { return is_command_available("bwrap"); }

Result<int> run_confined(const std::string& program, const std::vector<std::string>& args,
                         const Confinement& confinement) {
    // The program by its own path: the search path may name folders the
    // confined view does not hold.
    auto found = find_program(program);
    if (!found) return fail(os_error_text(ENOENT));
    std::error_code ec;
    const std::string exe = std::filesystem::canonical(*found, ec).string();
    if (ec) return fail(os_error_text(ec));

    std::vector<std::string> a = {"--unshare-all", "--die-with-parent", "--new-session", "--ro-bind", "/usr", "/usr"};
    // Where the system keeps programs and libraries besides /usr (links into
    // it on a merged /usr), and the shared data some converters' helpers
    // need: the alternatives' links, font settings, the TeX engines' settings
    // and formats (a PDF made through LaTeX). The rest of /etc and /var, and
    // every home folder, stay out of sight.
    for (const char* dir : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc/alternatives",
                            "/etc/fonts", "/etc/texmf", "/var/lib/texmf"}) {
        a.insert(a.end(), {"--ro-bind-try", dir, dir});
    }
    a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--setenv", "TMPDIR", "/tmp",
                       "--ro-bind", exe, exe});
    for (const auto& path : confinement.readable) a.insert(a.end(), {"--ro-bind", path, path});
    for (const auto& path : confinement.writable) a.insert(a.end(), {"--bind", path, path});
    a.insert(a.end(), {"--chdir", confinement.working_folder, "--", exe});
    a.insert(a.end(), args.begin(), args.end());
    return run_program("bwrap", a);
}

}  // namespace quillfen::platform
