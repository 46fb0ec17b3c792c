// The asset table: exact lookup, the fallback to the start document, content
// types, and (in the desktop build) the real embedded table.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "context/assets.hpp"

using namespace quillfen::context;

namespace {

std::string compress(const std::string& plain) {
    // The compressed size is in and out: it starts at the worst-case bound plus a small margin and
    // comes back as the bytes written.
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
    std::string out(size, '\0');
    // Quality 5 with a 22-bit window, in generic mode.
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    // Trims the buffer to the length the encoder reported.
    out.resize(size);
    return out;
}

// A small table of the same shape as the page's.
struct TestTable {
    // The blobs own the compressed bytes, and the entries hold pointers into them.
    std::vector<std::string> blobs;
    std::vector<AssetEntry> entries;
    AssetTable table{};

    TestTable(std::initializer_list<std::pair<const char*, std::string>> files) {
        // Reserving first keeps push_back from reallocating, which would move short strings' bytes
        // and leave the entries pointing at freed storage.
        blobs.reserve(files.size());
        for (const auto& [path, plain] : files) {
            blobs.push_back(compress(plain));
            entries.push_back({path, reinterpret_cast<const unsigned char*>(blobs.back().data()), blobs.back().size()});
        }
        // The table refers to the entry vector's storage, so it stays valid only as long as this
        // object stays where it is.
        table = AssetTable{entries.data(), entries.size(), "/assets/index.js", ""};
    }
};

const std::string kIndex = "<!doctype html><title>start</title>";

}  // namespace

TEST(Assets, LookupIsExactAndFallsBackToTheStartDocument) {
    // Four files are enough for the table: the start document, a script, a page and a folder's
    // index page.
    TestTable t{{"/index.html", kIndex},
                {"/assets/index.js", "export {}"},
                {"/about.html", "<p>about</p>"},
                {"/docs/index.html", "<p>docs</p>"}};
    // Expected resolutions: "/" and "" serve the start document, "/about" finds "/about.html",
    // "/docs" finds "/docs/index.html", and any unknown path falls back to "/index.html".
    struct Case {
        const char* request;
        const char* served;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/index.js", "/assets/index.js"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/Index.html", "/index.html"},  // exact: only through the fallback
        {"/settings", "/index.html"},
        {"/file-tools/file-converter", "/index.html"},
        {"/assets/missing.js", "/index.html"},
    };
    for (const auto& c : cases) {
        auto served = serve_asset(t.table, c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
    }
    // The fallback returns the start document's decompressed bytes, not only its path.
    EXPECT_EQ(serve_asset(t.table, "/settings")->bytes, kIndex);
    // asset_get is an exact lookup with no fallback, so "/Index.html" finds nothing at the next
    // line.
    EXPECT_EQ(asset_get(t.table, "/assets/index.js"), "export {}");
    EXPECT_FALSE(asset_get(t.table, "/Index.html"));
}

TEST(Assets, WithoutAStartDocumentNothingIsServed) {
    TestTable t{{"/assets/index.js", "export {}"}};
    // With no "/index.html" in the table an unknown route has nothing to fall back to, while an
    // exact path still resolves.
    EXPECT_FALSE(serve_asset(t.table, "/settings"));
    EXPECT_TRUE(serve_asset(t.table, "/assets/index.js"));
}

TEST(Assets, DamagedStreamIsNotServed) {
    const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
    // These four bytes do not decode as a Brotli stream, so no content comes back.
    AssetEntry e{"/index.html", junk, sizeof junk};
    AssetTable t{&e, 1, "", ""};
    EXPECT_FALSE(asset_get(t, "/index.html"));
}

TEST(Assets, ContentTypes) {
    struct Case {
        const char* path;
        std::string data;
        const char* type;
    } cases[] = {
        {"/index.html", "<!doctype html>", "text/html"},
        {"/assets/index-x.js", "export {}", "text/javascript"},
        {"/assets/index-x.css", "body{}", "text/css"},
        {"/icon.svg", "<svg/>", "image/svg+xml"},
        {"/icon.ico", std::string("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
        {"/support/alipay.png", "\x89PNG\r\n\x1a\n....", "image/png"},
        {"/support/wechat-pay.png", "\xff\xd8\xff\xe0....", "image/jpeg"},  // JPEG data under a .png name
        {"/blob", "plain", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.data), c.type) << c.path;
}

#ifdef QUILLFEN_HAVE_EMBEDDED_ASSETS
TEST(EmbeddedAssets, HoldThePageAndItsScriptHash) {
    const AssetTable& t = embedded_assets();
    auto index = asset_get(t, "/index.html");
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("lang=\"zh-CN\""), std::string::npos);
    EXPECT_NE(index->find("<title>砚禾工具箱</title>"), std::string::npos);
    EXPECT_NE(index->find("<div id=\"app\"></div>"), std::string::npos);
    // The start document must load the script that the table names as its main script.
    EXPECT_NE(index->find("src=\"" + std::string(t.main_script) + "\""), std::string::npos);
    EXPECT_EQ(serve_asset(t, "")->bytes, *index);
    EXPECT_EQ(serve_asset(t, "/file-tools/file-splitter")->bytes, *index);

    auto script = asset_get(t, t.main_script);
    ASSERT_TRUE(script);
    EXPECT_EQ(serve_asset(t, t.main_script)->content_type, "text/javascript");
    // The script hash is the SHA-256 of the decompressed script, base64-encoded and quoted as
    // "'sha256-…'".
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script->data()), script->size(), digest);
    // 32 digest bytes need 44 base64 characters plus the NUL that EVP_EncodeBlock writes, which
    // fits in 64.
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    EXPECT_EQ(t.script_hash, "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'");
    // 8 characters of "'sha256-", 44 of base64 and the closing quote make 53.
    EXPECT_EQ(t.script_hash.size(), 53u);

    // Both donation pictures and the icon the page shows.
    for (const char* path : {"/icon.ico", "/support/alipay.png", "/support/wechat-pay.png"}) {
        auto served = serve_asset(t, path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->path, path);
    }
    // Every entry decodes completely; identical files share one stream.
    for (std::size_t i = 0; i < t.count; ++i) {
        EXPECT_TRUE(asset_get(t, t.entries[i].path)) << t.entries[i].path;
        for (std::size_t j = 0; j < i; ++j) {
            if (*asset_get(t, t.entries[i].path) == *asset_get(t, t.entries[j].path)) {
                EXPECT_EQ(t.entries[i].data, t.entries[j].data);
            }
        }
    }
}

TEST(EmbeddedAssets, WindowIconIsTheIconFilesFirstPicture) {
    // The .ico's first entry is a 32x32 32-bit bitmap stored bottom-up BGRA.
    auto ico = asset_get(embedded_assets(), "/icon.ico");
    ASSERT_TRUE(ico);
    // The 6-byte file header plus one 16-byte directory entry come to 22 bytes, and more must
    // follow.
    ASSERT_GT(ico->size(), 22u);
    // Byte 6 is the first directory entry's width, which must be 32.
    EXPECT_EQ(static_cast<unsigned char>((*ico)[6]), 32);
    auto le32 = [&](std::size_t at) {
        return uint32_t(uint8_t((*ico)[at])) | uint32_t(uint8_t((*ico)[at + 1])) << 8 |
               uint32_t(uint8_t((*ico)[at + 2])) << 16 | uint32_t(uint8_t((*ico)[at + 3])) << 24;
    };
    // The entry's image offset sits 12 bytes into it, at byte 18; adding the 40-byte bitmap header
    // reaches the first pixel.
    const std::size_t pixels = le32(6 + 12) + 40;
    int opaque = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Rows are stored bottom-up, so output row y comes from stored row 31 − y.
            const std::size_t src = pixels + ((31 - y) * 32 + x) * 4;
            const unsigned char* dst = &k_default_icon_rgba[(y * 32 + x) * 4];
            // The file holds BGRA and the icon table RGBA, so red and blue trade places.
            ASSERT_EQ(dst[0], uint8_t((*ico)[src + 2]));
            ASSERT_EQ(dst[1], uint8_t((*ico)[src + 1]));
            ASSERT_EQ(dst[2], uint8_t((*ico)[src + 0]));
            ASSERT_EQ(dst[3], uint8_t((*ico)[src + 3]));
            opaque += dst[3] == 255;
        }
    }
    // More than 100 of the 1024 pixels must be fully opaque.
    EXPECT_GT(opaque, 100);  // a picture, not an empty square
}
#endif
