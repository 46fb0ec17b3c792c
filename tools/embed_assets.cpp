// embed-assets: a build-time tool. Compresses every file of the page's build
// folder with Brotli into a generated C++ table, stores identical files once,
// records the main script's hash in the form a content-security policy uses,
// and takes the first (32 x 32) picture of the application icon as straight
// RGBA for the window and tray.
//
//   embed_assets DIST_DIR ICON_ICO OUTPUT_CPP
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string brotli(const std::string& plain) {
    std::size_t out_size = BrotliEncoderMaxCompressedSize(plain.size());
    if (out_size == 0) out_size = plain.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        std::cerr << "embed_assets: compression failed\n";
        std::exit(1);
    }
    out.resize(out_size);
    return out;
}

std::string script_hash(const std::string& plain) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

uint32_t le32(const std::string& s, std::size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

// The ICO's first entry must be a 32 x 32, 32-bit bitmap (BGRA rows stored
// bottom-up after a BITMAPINFOHEADER); it becomes top-down RGBA.
std::vector<uint8_t> first_icon_rgba(const std::string& ico) {
    if (ico.size() < 22 || le32(ico, 0) != 0x00010000u) {
        std::cerr << "embed_assets: not an icon file\n";
        std::exit(1);
    }
    const std::size_t entry = 6;
    const unsigned w = uint8_t(ico[entry]), h = uint8_t(ico[entry + 1]);
    const uint32_t offset = le32(ico, entry + 12);
    if (w != 32 || h != 32 || offset + 40 + 32 * 32 * 4 > ico.size() || le32(ico, offset) != 40 ||
        (uint8_t(ico[offset + 14]) != 32)) {
        std::cerr << "embed_assets: the icon's first picture is not a 32x32 32-bit bitmap\n";
        std::exit(1);
    }
    std::vector<uint8_t> rgba(32 * 32 * 4);
    const std::size_t pixels = offset + 40;
    for (unsigned y = 0; y < 32; ++y) {
        for (unsigned x = 0; x < 32; ++x) {
            const std::size_t src = pixels + ((31 - y) * 32 + x) * 4;
            uint8_t* dst = &rgba[(y * 32 + x) * 4];
            dst[0] = uint8_t(ico[src + 2]);
            dst[1] = uint8_t(ico[src + 1]);
            dst[2] = uint8_t(ico[src + 0]);
            dst[3] = uint8_t(ico[src + 3]);
        }
    }
    return rgba;
}

void write_bytes(std::ostream& out, const uint8_t* data, std::size_t size) {
    static const char* hex = "0123456789abcdef";
    std::string line;
    for (std::size_t i = 0; i < size; ++i) {
        line += "0x";
        line += hex[data[i] >> 4];
        line += hex[data[i] & 15];
        line += ',';
        if (i % 24 == 23) {
            out << line << '\n';
            line.clear();
        }
    }
    out << line << '\n';
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: embed_assets DIST_DIR ICON_ICO OUTPUT_CPP\n";
        return 2;
    }
    const fs::path dist = argv[1];
    if (!fs::is_regular_file(dist / "index.html")) {
        std::cerr << "embed_assets: " << dist << " holds no index.html\n";
        return 1;
    }
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        files.emplace_back("/" + fs::relative(e.path(), dist).generic_string(), e.path());
    }
    std::sort(files.begin(), files.end());

    // The main script: the module the start document loads.
    const std::string index = read_file(dist / "index.html");
    std::string main_script;
    for (const auto& [path, file] : files) {
        if (path.ends_with(".js") && index.find("src=\"" + path + "\"") != std::string::npos) main_script = path;
    }
    if (main_script.empty()) {
        std::cerr << "embed_assets: the start document loads no script of the build\n";
        return 1;
    }

    std::map<std::string, std::size_t> blob_of_content;  // plain bytes -> blob index
    std::vector<std::string> blobs;
    std::vector<std::pair<std::string, std::size_t>> entries;
    std::string hash;
    for (const auto& [path, file] : files) {
        std::string plain = read_file(file);
        if (path == main_script) hash = script_hash(plain);
        auto [it, fresh] = blob_of_content.emplace(plain, blobs.size());
        if (fresh) blobs.push_back(brotli(plain));
        entries.emplace_back(path, it->second);
    }
    const auto icon = first_icon_rgba(read_file(argv[2]));

    std::ofstream out(argv[3], std::ios::binary);
    out << "// Generated by embed_assets from the page's build folder; do not edit.\n"
           "#include \"context/assets.hpp\"\n\nnamespace quillfen::context {\nnamespace {\n";
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        out << "const unsigned char blob_" << i << "[] = {\n";
        write_bytes(out, reinterpret_cast<const uint8_t*>(blobs[i].data()), blobs[i].size());
        out << "};\n";
    }
    out << "const AssetEntry entries[] = {\n";
    for (const auto& [path, blob] : entries) {
        out << "    {" << cpp_string(path) << ", blob_" << blob << ", sizeof blob_" << blob << "},\n";
    }
    out << "};\n}  // namespace\n\n"
        << "const AssetTable& embedded_assets() {\n"
        << "    static const AssetTable table{entries, " << entries.size() << ", " << cpp_string(main_script) << ", "
        << cpp_string(hash) << "};\n    return table;\n}\n\n"
        << "const unsigned char k_default_icon_rgba[4096] = {\n";
    write_bytes(out, icon.data(), icon.size());
    out << "};\n\n}  // namespace quillfen::context\n";
    if (!out) {
        std::cerr << "embed_assets: cannot write " << argv[3] << "\n";
        return 1;
    }
    std::cout << "embed_assets: " << entries.size() << " files, " << blobs.size() << " stored streams\n";
    return 0;
}
