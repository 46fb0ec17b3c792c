#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/os_error.hpp"
#include "core/sys_io.hpp"
#include "platform/process_start.hpp"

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

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The child's side of a failed start: the error number to the parent, then
// out. A negative number: the child could not be traced (see ChildStart).
[[noreturn]] void child_failed(int report_fd, int code) {
    [[maybe_unused]] ssize_t n = ::write(report_fd, &code, sizeof code);
    ::_exit(127);
}

struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    ChildStart how;
    bool off_protocol;
    pid_t parent;
    sigset_t mask;  // the mask to run the program with
};

// In the child, between fork and exec: only calls that are safe there in a
// threaded process. The death signal is tied to the thread that forked,
// which waits for the child; it is checked against a parent that ended
// before it was set.
[[noreturn]] void exec_in_child(const ChildPlan& plan, int report_fd) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report_fd, errno);
    if (::getppid() != plan.parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) child_failed(report_fd, errno);
    if (in != STDIN_FILENO) ::close(in);
    if (plan.off_protocol && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) child_failed(report_fd, errno);
    if (plan.how == ChildStart::stop_at_exec && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        child_failed(report_fd, -1);
    ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    child_failed(report_fd, errno);
}

}  // namespace

Result<pid_t> start_child(const std::string& path, std::vector<std::string> argv_text,
                          std::vector<std::string> environment, ChildStart how) {
    const std::vector<char*> argv = pointers(argv_text);
    const std::vector<char*> envp = pointers(environment);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(last_os_error_text());
    ChildPlan plan{path.c_str(), argv.data(), envp.data(), how, g_off_protocol, ::getpid(), {}};
    // No handler of ours may run in the child: every signal waits for its
    // exec, which gives it back the mask it had.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        exec_in_child(plan, report[1]);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return fail(os_error_text(fork_error));
    }
    // The pipe closes at exec; a number before that says why exec never came.
    int code = 0;
    const ssize_t n = sys::retry_eintr([&] { return ::read(report[0], &code, sizeof code); });
    ::close(report[0]);
    if (n != static_cast<ssize_t>(sizeof code)) return pid;
    int status = 0;
    sys::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    if (code < 0) return fail(std::string());
    return fail(os_error_text(code));
}

Result<int> wait_for_child(pid_t pid) {
    int status = 0;
    if (sys::retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return fail(last_os_error_text());
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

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
    // Found as posix_spawnp would find it: the forked child calls nothing
    // but exec and its like.
    auto found = find_program(program);
    if (!found) return fail(os_error_text(ENOENT));
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = start_child(*found, std::move(argv), child_environment(), ChildStart::run);
    if (!pid) return fail(pid.error());
    return wait_for_child(*pid);
}

}  // namespace quillfen::platform
