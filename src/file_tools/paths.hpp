#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quillfen::paths {

// A path holding a NUL names no file: the system would see only the part
// before it, a different path from the one the user gave.
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Path components as the file tools see them. Trailing separators and "."
// components do not count as names, and neither does "..": a root, "a/.."
// or "" has no final name.
std::optional<std::string> final_name(std::string_view path);
// The folder part: "" for a bare name, "/" for "/a", none for a root or "".
std::optional<std::string> parent_part(std::string_view path);
// `name` below `folder`; an absolute `name` stands alone.
std::string join(std::string_view folder, std::string_view name);
// The text after the last "." of a name whose "." is not its first character.
std::optional<std::string> extension_of_name(std::string_view name);
// The name without that extension.
std::string stem_of_name(std::string_view name);

// Makes `dir` with its missing parents. A part of the path that is a file
// answers "Not a directory" whichever standard library the program was built
// with (one says so, the other answers mkdir's "File exists").
std::error_code make_folders(const std::string& dir);

}  // namespace quillfen::paths
