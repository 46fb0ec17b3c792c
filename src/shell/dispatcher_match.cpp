/*
 * Maps a command name to its id by first switching on the name's length and then comparing bytes
 * only against the names of that length. Anything else gives none, including names that differ in
 * case or by a single character.
 */
#include "shell/commands.hpp"

#include <cstring>

namespace quillfen {
namespace {

// N counts the literal's terminating zero, so N - 1 bytes are compared. Callers use this only
// inside a case whose length equals N - 1, so memcmp never reads past the view.
template <std::size_t N>
bool is(std::string_view name, const char (&literal)[N]) {
    // The length is already known to match; compare the bytes as one block.
    return std::memcmp(name.data(), literal, N - 1) == 0;
}

}  // namespace

CommandId match_command(std::string_view n) {
    using enum CommandId;
    // The length picks the candidates. "hide_window" has 11 characters, so only "hide_window" and
    // "merge_files" are compared. A name of 18 characters goes straight to none without any byte
    // comparison.
    switch (n.size()) {
        case 9: return is(n, "open_file") ? open_file : none;
        case 10: return is(n, "split_file") ? split_file : none;
        case 11:
            if (is(n, "hide_window")) return hide_window;
            if (is(n, "merge_files")) return merge_files;
            return none;
        case 12:
            if (is(n, "close_window")) return close_window;
            if (is(n, "rename_files")) return rename_files;
            if (is(n, "analyze_file")) return analyze_file;
            return none;
        case 13:
            if (is(n, "convert_files")) return convert_files;
            if (is(n, "encrypt_files")) return encrypt_files;
            if (is(n, "decrypt_files")) return decrypt_files;
            return none;
        case 14:
            if (is(n, "compress_files")) return compress_files;
            if (is(n, "set_auto_start")) return set_auto_start;
            return none;
        case 15:
            if (is(n, "minimize_window")) return minimize_window;
            if (is(n, "extract_archive")) return extract_archive;
            if (is(n, "get_system_info")) return get_system_info;
            if (is(n, "submit_feedback")) return submit_feedback;
            return none;
        case 16:
            if (is(n, "get_app_settings")) return get_app_settings;
            if (is(n, "check_auto_start")) return check_auto_start;
            return none;
        case 17:
            if (is(n, "check_for_updates")) return check_for_updates;
            if (is(n, "save_app_settings")) return save_app_settings;
            return none;
        case 24: return is(n, "register_global_shortcut") ? register_global_shortcut : none;
        default: return none;
    }
}

}  // namespace quillfen
