// The settings file reader on arbitrary bytes: it must never crash, and any
// record it accepts must survive a write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/settings.hpp"
#include "core/sys_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The program hands the reader only text that passed the UTF-8 check.
    if (!quillfen::sys::is_valid_utf8(text)) return 0;
    auto settings = quillfen::parse_app_settings_text(text);
    if (!settings) {
        if (settings.error().find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    auto pretty = quillfen::app_settings_to_pretty_json(*settings);
    if (!pretty) std::abort();
    auto again = quillfen::parse_app_settings_text(*pretty);
    if (!again || !(*again == *settings)) std::abort();
    auto pretty_again = quillfen::app_settings_to_pretty_json(*again);
    if (!pretty_again || *pretty_again != *pretty) std::abort();
    return 0;
}
