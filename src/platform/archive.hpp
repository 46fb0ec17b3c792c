#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quillfen::platform {

// The archiver behind compress and extract. On Windows this is PowerShell's
// Compress-Archive / Expand-Archive run as a child; here it is libzip, in
// process. Either way a call ends in one of three ways: done, could not start
// (for us: the archive cannot be opened or created at all; `text` is the I/O
// error text), or failed (`text` is only for the diagnostic line).
struct ArchiveError {
    bool start_error;
    std::string text;
};
using ArchiveResult = std::expected<void, ArchiveError>;

// Writes a zip at `output_path` holding every entry directly inside `folder`
// at its top level, replacing an existing file only once the new archive is
// complete. A folder with nothing in it makes no archive and fails.
ArchiveResult zip_folder_contents(const std::string& folder, const std::string& output_path);

// Unpacks the zip at `archive_path` into the existing folder `output_dir`,
// replacing files of the same names, each only once its entry is complete.
// Every entry is checked before anything is written: an absolute name, a
// ".." component, a link whose target lies outside the folder, an entry
// that would replace the archive itself, or entries sharing their data fail
// the whole call; an entry that inflates beyond its declared size fails when
// it gets there. A backslash is an ordinary character of a name. Nothing is
// ever written through a link.
ArchiveResult extract_zip(const std::string& archive_path, const std::string& output_dir);

// The Windows side: PowerShell one-liners for `powershell -Command`. Paths go
// in as single-quoted literals (every ' doubled), and only -LiteralPath
// parameters take them, so neither variables, sub-expressions, escapes nor
// wildcards in a path mean anything to PowerShell.
std::string powershell_literal(std::string_view text);
std::string compress_archive_script(std::string_view staging_dir, std::string_view output_path);
std::string expand_archive_script(std::string_view archive_path, std::string_view output_dir);

}  // namespace quillfen::platform
