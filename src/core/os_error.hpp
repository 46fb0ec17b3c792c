#pragma once

#include <cstddef>
#include <string>
#include <system_error>

namespace quillfen {

// The I/O error text used after every prefix such as "重命名失败: ": the
// system's message for the code, then " (os error N)".
std::string os_error_text(int code);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }
// The current errno, as above.
std::string last_os_error_text();

// Errors without a system code read as the description of their kind.
std::string io_kind_text_invalid_utf8();    // "stream did not contain valid UTF-8"
std::string io_kind_text_not_regular_file();  // "not a regular file"
std::string io_kind_text_file_too_large(std::size_t max_bytes);  // "file larger than N bytes"

}  // namespace quillfen
