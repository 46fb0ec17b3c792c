/*
 * Writes diagnostic lines to standard output or standard error. Each line is written and flushed
 * in a single locked write, so lines from different threads never interleave.
 */
#include "core/diag.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace quillfen {
namespace {
// Atomic because routing may change while other threads write. Nothing here resets it.
std::atomic<bool> g_out_to_stderr{false};
std::mutex g_lock;

void write_line(std::FILE* stream, std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::lock_guard guard(g_lock);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}
}  // namespace

void diag_out(std::string_view line) { write_line(g_out_to_stderr ? stderr : stdout, line); }
void diag_err(std::string_view line) { write_line(stderr, line); }
void route_diag_out_to_stderr() { g_out_to_stderr = true; }

}  // namespace quillfen
