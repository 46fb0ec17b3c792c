// Small texts that must hold whatever they are fed: control characters in the
// decoder's quoted strings and the update check's lines, and the proxy secret
// in every text that can carry it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "bridge/args.hpp"
#include "core/decode_text.hpp"
#include "test_support.hpp"
#include "update/http_client.hpp"
#include "update/http_parts.hpp"
#include "update/update_check.hpp"

namespace quillfen {
namespace {

TEST(DecodeText, EveryControlCharacterIsEscapedC1Included) {
    const struct {
        std::string text;
        const char* quoted;
    } cases[] = {
        {"\xC2\x85z", "\"\\u{85}z\""},          // U+0085, next line
        {"\xC2\x80", "\"\\u{80}\""},            // the first of the C1 range
        {"a\xC2\x9F", "\"a\\u{9f}\""},          // the last of it
        {"\x01\x7F", "\"\\u{1}\\u{7f}\""},      // C0 and DEL, as before
        {"\xC2\xA0\xC3\xA9", "\"\xC2\xA0\xC3\xA9\""},  // no-break space and "é" stay
        {"\xE2\x80\x85", "\"\xE2\x80\x85\""},  // a character whose last byte is 0x85 stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(debug_quoted(c.text), c.quoted);
    }
    // The argument errors and the update check's line show strings this way.
    const Payload payload = Payload::from_json(Json{{"enabled", "\xC2\x85z"}});
    auto enabled = Args("set_auto_start", payload).truth("enabled");
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), "invalid args `enabled` for command `set_auto_start`: "
                               "invalid type: string \"\\u{85}z\", expected a boolean");
    UpdateInfo info{true, "0.1.2", "0.2.0", std::nullopt, "notes\xC2\x9B"};
    EXPECT_NE(update_info_debug_text(info).find("release_notes: Some(\"notes\\u{9b}\")"), std::string::npos)
        << update_info_debug_text(info);
}

TEST(ProxyMask, TheSecretIsMaskedWhereverItShowsTheHostIncluded) {
    // The host is the password: the line that announces the proxy hides it
    // as the failure texts do.
    auto p = read_proxy_address("http://u:PWhost@PWhost:1").value();
    EXPECT_EQ(p.display, "http://u:***@***:1");
    EXPECT_EQ(p.mask("Could not resolve proxy: PWhost"), "Could not resolve proxy: ***");
    auto bare = read_proxy_address("t0k@t0k:1").value();
    EXPECT_EQ(bare.display, "***@***:1");
}

TEST(ProxyMask, ASystemProxyVariableIsMaskedByTheSameRule) {
    const struct {
        const char* value;
        const char* text;
        const char* masked;
    } cases[] = {
        {"http://u:envhost9@envhost9:1", "Could not resolve proxy: envhost9",
         "Could not resolve proxy: ***"},
        {"http://u:p%40ss@host:1", "p@ss and p%40ss", "*** and ***"},
        {"http://t0ken@host:1", "proxy t0ken@host", "proxy ***@host"},
        {"u:pw7@host:1", "pw7 in 'u:pw7@host:1'", "*** in '***@host:1'"},
    };
    test::ScopedEnv https("https_proxy", std::nullopt), https_upper("HTTPS_PROXY", std::nullopt),
        all("all_proxy", std::nullopt), all_upper("ALL_PROXY", std::nullopt),
        upper("HTTP_PROXY", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        test::ScopedEnv proxy("http_proxy", c.value);
        EXPECT_EQ(http_detail::apply_masks(c.text, http_detail::system_proxy_masks()), c.masked);
    }
}

}  // namespace
}  // namespace quillfen
