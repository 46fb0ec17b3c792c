/*
 * Handles paths purely as text, except make_folders, which touches the file system. split is the
 * base of final_name and parent_part, so both normalize repeated separators and "." components the
 * same way.
 */
#include "file_tools/paths.hpp"

#include <filesystem>

#include <vector>

namespace quillfen::paths {
namespace {

// Splits into normal components, dropping empty and "." ones; records
// whether the path starts at the root.
struct Components {
    bool absolute = false;
    std::vector<std::string_view> items;
};

// Example: "/a//./b/" gives absolute with items a and b; ".." is kept as an item.
Components split(std::string_view path) {
    Components p;
    p.absolute = !path.empty() && path.front() == '/';
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        if (!c.empty() && c != ".") p.items.push_back(c);
        i = j + 1;
    }
    return p;
}

}  // namespace

std::optional<std::string> final_name(std::string_view path) {
    Components p = split(path);
    if (p.items.empty()) return std::nullopt;
    std::string_view last = p.items.back();
    // The ".." item is kept by split but is no name, so "a/.." has no final name.
    if (last == "..") return std::nullopt;
    return std::string(last);
}

std::optional<std::string> parent_part(std::string_view path) {
    Components p = split(path);
    if (p.items.empty()) return std::nullopt;
    // Example: "a//b/" gives "a", "/a" gives "/", and a bare "a" gives "".
    p.items.pop_back();
    std::string out = p.absolute ? "/" : "";
    for (std::size_t i = 0; i < p.items.size(); ++i) {
        if (i > 0) out += '/';
        out += p.items[i];
    }
    return out;
}

std::string join(std::string_view folder, std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::string(name);
    if (folder.empty()) return std::string(name);
    std::string out(folder);
    // folder is known to be non-empty here, so back() is valid.
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

std::optional<std::string> extension_of_name(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // A leading dot, as in ".profile", marks no extension; "x.tar.gz" gives "gz" and "a." gives
    // "".
    if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
    return std::string(name.substr(dot + 1));
}

std::string stem_of_name(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return std::string(name);
    return std::string(name.substr(0, dot));
}


std::error_code make_folders(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Some standard libraries report a file on the path as file_exists; that result is turned into
    // not_a_directory whenever dir is not a directory.
    if (ec == std::errc::file_exists) {
        std::error_code status_ec;
        if (!std::filesystem::is_directory(dir, status_ec)) ec = std::make_error_code(std::errc::not_a_directory);
    }
    return ec;
}

}  // namespace quillfen::paths
