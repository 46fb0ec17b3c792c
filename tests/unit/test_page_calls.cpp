// Which frames count as our page: the check every page call passes before
// anything runs.
#include <gtest/gtest.h>

#include <string>

#include "bridge/engine.hpp"

namespace {

// Which frames count as our page, for every transport of page calls.
TEST(PageCallOrigin, OnlyTheMainFrameOfOurOwnOriginIsOurPage) {
    using quillfen::context::CallOrigin;
    const std::string ours = "quillfen://localhost/";
    const struct {
        const char* uri;
        bool main_frame;
        std::string origin;
        CallOrigin want;
    } cases[] = {
        {"quillfen://localhost/", true, ours, CallOrigin::local},
        {"quillfen://localhost/file-tools/file-splitter?x=1", true, ours, CallOrigin::local},
        {"quillfen://localhost/", false, ours, CallOrigin::remote},
        {"quillfen://localhost.example/", true, ours, CallOrigin::remote},
        {"quillfen://localhost", true, ours, CallOrigin::remote},
        {"http://127.0.0.1/", true, ours, CallOrigin::remote},
        {"about:blank", true, ours, CallOrigin::remote},
        {"", true, ours, CallOrigin::remote},
        {"quillfen://localhost/", true, "", CallOrigin::remote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + (c.main_frame ? " main" : " child"));
        EXPECT_EQ(quillfen::page_call_origin(c.uri, c.main_frame, c.origin), c.want);
    }
}

}  // namespace
