/*
 * Decodes the page's embedded Brotli assets on request and answers request paths from them. `find`
 * does an exact, linear match over the table, `decode` inflates one entry through a fixed stack
 * buffer, and `serve_asset` tries candidate paths in order and labels the first hit with
 * `content_type_for`. Nothing is cached, so every call decodes the entry again.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include "core/handle.hpp"

namespace quillfen::context {
namespace {

std::optional<std::string> decode(const AssetEntry& e) {
    // The decoder state is owned by `handle`, so every return below destroys it.
    const handle<BrotliDecoderState, BrotliDecoderDestroyInstance> s(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    // Failing to create a decoder gives the same empty answer as corrupt data.
    if (!s) return std::nullopt;
    std::string out;
    std::size_t avail_in = e.size;
    const uint8_t* next_in = e.data;
    // Starting at NEEDS_MORE_OUTPUT makes the loop run at least once. The loop repeats only while
    // the decoder filled the buffer. A truncated stream (NEEDS_MORE_INPUT) or an error leaves the
    // loop and becomes nothing below.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    char buf[1 << 16];
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t avail_out = sizeof buf;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
        r = BrotliDecoderDecompressStream(s.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // `sizeof buf - avail_out` is the number of bytes this pass wrote.
        out.append(buf, sizeof buf - avail_out);
    }
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

// Exact byte comparison with no normalisation. If two entries share a path, the first one wins.
const AssetEntry* find(const AssetTable& table, std::string_view path) {
    for (std::size_t i = 0; i < table.count; ++i) {
        if (table.entries[i].path == path) return &table.entries[i];
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> asset_get(const AssetTable& table, std::string_view path) {
    const AssetEntry* e = find(table, path);
    if (!e) return std::nullopt;
    return decode(*e);
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
    std::string_view rest = request_path;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    // One leading slash is removed and then put back, so "" and "/" both become "/index.html".
    // "/about" gives the candidates "/about", "/about.html", "/about/index.html" and
    // "/index.html". "//x" loses only one slash and stays "//x".
    const std::string base = rest.empty() ? std::string("/index.html") : "/" + std::string(rest);
    const std::string candidates[] = {base, base + ".html", base + "/index.html", "/index.html"};
    for (const std::string& path : candidates) {
        const AssetEntry* e = find(table, path);
        if (!e) continue;
        auto bytes = decode(*e);
        // An entry that is found but fails to decode ends the search. Later candidates are not
        // tried.
        if (!bytes) return std::nullopt;
        // The type comes from the candidate that matched, not from the request path.
        std::string type = content_type_for(path, *bytes);
        return ServedAsset{path, std::move(*bytes), std::move(type)};
    }
    return std::nullopt;
}

std::string content_type_for(std::string_view path, std::string_view data) {
    // Picture signatures are checked before the extension.
    if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
    const auto dot = path.rfind('.');
    // The extension is whatever follows the last dot anywhere in the path, compared
    // case-sensitively. "/a.b/c" gives "b/c", and "INDEX.HTML" matches nothing, so both fall
    // through to octet-stream.
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "json") return "application/json";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "ttf") return "font/ttf";
    if (ext == "webp") return "image/webp";
    if (ext == "gif") return "image/gif";
    return "application/octet-stream";
}

}  // namespace quillfen::context
