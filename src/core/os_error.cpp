/*
 * Builds the I/O error texts: the system's message for a code, with trailing white space trimmed
 * so the " (os error N)" suffix follows it directly, plus fixed texts for the errors that have no
 * system code.
 */
#include "core/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace quillfen {

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    std::string text(message);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
        text.pop_back();
    }
    return text + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

std::string io_kind_text_invalid_utf8() { return "stream did not contain valid UTF-8"; }

std::string io_kind_text_not_regular_file() { return "not a regular file"; }

std::string io_kind_text_file_too_large(std::size_t max_bytes) {
    return "file larger than " + std::to_string(max_bytes) + " bytes";
}

}  // namespace quillfen
