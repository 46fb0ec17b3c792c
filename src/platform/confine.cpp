#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "platform/process.hpp"
#include "platform/process_start.hpp"

namespace quillfen::platform {
namespace {

// Inside the confinement bubblewrap starts the program, and a program that
// cannot be started there is only one more failure exit code. So the kernel
// is asked first, here: it loads the program, stopped before its first
// instruction, and the program is killed there. Where this process may not
// trace its children the question stays unasked.
Result<void> check_startable(const std::string& exe) {
    auto pid = start_child(exe, {exe}, {}, ChildStart::stop_at_exec);
    if (!pid) {
        if (pid.error().empty()) return {};
        return fail(pid.error());
    }
    ::kill(*pid, SIGKILL);
    int status = 0;
    sys::retry_eintr([&] { return ::waitpid(*pid, &status, 0); });
    return {};
}

// What the confined program's environment holds: none of ours (a token, a
// proxy's password, a home folder's paths stay out), only what a converter
// needs to run. The locale is UTF-8, so names and text outside ASCII read.
constexpr const char* k_environment[][2] = {
    {"PATH", "/usr/bin:/bin"},
    {"LANG", "C.UTF-8"},
    {"HOME", "/tmp"},
    {"TMPDIR", "/tmp"},
};

}  // namespace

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
    if (auto r = check_startable(exe); !r) return fail(r.error());

    std::vector<std::string> a = {"--unshare-all", "--die-with-parent", "--new-session", "--clearenv"};
    for (const auto& [name, value] : k_environment) a.insert(a.end(), {"--setenv", name, value});
    a.insert(a.end(), {"--ro-bind", "/usr", "/usr"});
    // Where the system keeps programs and libraries besides /usr (links into
    // it on a merged /usr), and the shared data some converters' helpers
    // need: the alternatives' links, font settings and the font cache, the
    // TeX engines' settings and formats. The rest of /etc and /var, /proc
    // (neither converter reads it), and every home folder stay out of sight.
    for (const char* dir : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc/alternatives",
                            "/etc/fonts", "/var/cache/fontconfig", "/etc/texmf", "/var/lib/texmf"}) {
        a.insert(a.end(), {"--ro-bind-try", dir, dir});
    }
    a.insert(a.end(), {"--dev", "/dev", "--tmpfs", "/tmp", "--ro-bind", exe, exe});
    for (const auto& path : confinement.readable) a.insert(a.end(), {"--ro-bind", path, path});
    for (const auto& path : confinement.writable) a.insert(a.end(), {"--bind", path, path});
    a.insert(a.end(), {"--chdir", confinement.working_folder, "--", exe});
    a.insert(a.end(), args.begin(), args.end());
    return run_program("bwrap", a);
}

}  // namespace quillfen::platform
