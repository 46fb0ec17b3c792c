#include <gtest/gtest.h>

#include "update/repository_page.hpp"

namespace quillfen {
namespace {

struct Case {
    const char* base;
    const char* owner;
    const char* name;
    std::optional<std::string> page;
};

TEST(RepositoryPage, FollowsTheInstallation) {
    const Case cases[] = {
        {"https://api.github.com", "acme", "toolbox-fork", "https://github.com/acme/toolbox-fork"},
        {"https://api.github.com/", "quillfen", "quillfen-toolbox", "https://github.com/quillfen/quillfen-toolbox"},
        {"https://git.example.org/api/v3", "team", "tool.box_2", "https://git.example.org/team/tool.box_2"},
        {"http://127.0.0.1:8123", "acme", "toolbox-fork", "http://127.0.0.1:8123/acme/toolbox-fork"},
        // Nothing that would not be a plain web address of that repository.
        {"file:///etc", "acme", "toolbox", std::nullopt},
        {"javascript:alert(1)//", "acme", "toolbox", std::nullopt},
        {"https://api.github.com", "acme/../evil", "toolbox", std::nullopt},
        {"https://api.github.com", "acme", "tool box", std::nullopt},
        {"https://api.github.com", "acme", "..", std::nullopt},
        {"https://user@evil.example", "acme", "toolbox", std::nullopt},
        {"https://", "acme", "toolbox", std::nullopt},
    };
    for (const auto& c : cases) {
        InstallationSettings s{c.base, c.owner, c.name, std::nullopt};
        EXPECT_EQ(repository_page_url(s), c.page) << c.base << " " << c.owner << " " << c.name;
    }
}

TEST(RepositoryPage, NeedsEveryAddressSetting) {
    const InstallationSettings full{"https://api.github.com", "acme", "toolbox", std::nullopt};
    for (auto field : {&InstallationSettings::api_base_url, &InstallationSettings::repository_owner,
                       &InstallationSettings::repository_name}) {
        InstallationSettings s = full;
        s.*field = std::nullopt;
        EXPECT_EQ(repository_page_url(s), std::nullopt);
    }
}

}  // namespace
}  // namespace quillfen
