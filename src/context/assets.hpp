// The page's files compiled into the program: a table of paths and Brotli
// streams, the lookup with its fallback to the start document, and the
// content types the page relies on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::context {

struct AssetEntry {
    std::string_view path;  // begins with "/"; compared exactly
    const unsigned char* data;  // one complete Brotli stream
    std::size_t size;
};

struct AssetTable {
    const AssetEntry* entries;
    std::size_t count;
    std::string_view main_script;  // the path of the module the start document loads
    std::string_view script_hash;  // "'sha256-" + Base64 of the main script + "'"
};

// The decoded bytes of the entry whose path equals `path`, or nothing.
std::optional<std::string> asset_get(const AssetTable& table, std::string_view path);

struct ServedAsset {
    std::string path;  // the entry that answered
    std::string bytes;
    std::string content_type;
};

// Answers one request path: the exact entry, then path + ".html", then
// path + "/index.html", then the start document. Nothing only when even the
// start document is missing.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// By the extension; pictures by their data, since names do not always match it.
std::string content_type_for(std::string_view path, std::string_view data);

// Defined in the generated table of the program's build.
const AssetTable& embedded_assets();
// The first (32 x 32) picture of icons/icon.ico, straight RGBA, rows top-down.
extern const unsigned char k_default_icon_rgba[4096];

}  // namespace quillfen::context
