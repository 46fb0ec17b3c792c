/*
 * Reads the settings that address the code-hosting service and builds its two endpoints from them.
 * `installation.json` is read first from the folder that holds the running executable, found
 * through `/proc/self/exe`. Each `QUILLFEN_` environment variable is applied afterwards, so a
 * variable wins over the file. `releases_api_url` and `issues_api_url` join the base address,
 * owner and name into one repository address.
 */
#include "update/installation.hpp"

#include <unistd.h>

#include <cstdlib>

#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/sys_io.hpp"

namespace quillfen {
namespace {

constexpr const char* kFileName = "installation.json";

std::optional<std::string> non_empty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

std::optional<std::string> from_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return non_empty(std::string(v));
}

std::optional<std::string> executable_folder() {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // `readlink` writes no terminating NUL, and a result that fills the whole buffer may be cut
    // short, so either case counts as an unknown folder.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    auto slash = buffer.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // For "/usr/bin/quillfen" this gives "/usr/bin"; for "/quillfen" the slash is at 0 and the
    // folder is "/", not "".
    return buffer.substr(0, slash == 0 ? 1 : slash);
}

void read_file_into(const std::string& folder, InstallationSettings& out) {
    auto text = sys::read_text_file(folder + "/" + kFileName);
    // A missing file, unreadable text or nesting deeper than 16 leaves every field unset.
    if (!text || !json_nesting_within(*text, 16)) return;
    // With exceptions off, malformed text parses to a discarded value, which fails the object test
    // below.
    Json doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object()) return;
    // A key that is absent, is not a string, or holds "" reads as unset.
    auto take = [&](const char* key) -> std::optional<std::string> {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return non_empty(it->get<std::string>());
    };
    out.api_base_url = take("api_base_url");
    out.repository_owner = take("repository_owner");
    out.repository_name = take("repository_name");
    out.feedback_api_token = take("feedback_api_token");
}

void apply_env(const char* name, std::optional<std::string>& field) {
    // An unset or empty variable keeps the file's value, so a variable cannot clear a setting.
    if (auto v = from_env(name)) field = std::move(v);
}

Result<std::string> repo_url(const InstallationSettings& s, const char* tail) {
    if (!s.api_base_url) return fail("安装配置缺失: API_BASE_URL");
    if (!s.repository_owner) return fail("安装配置缺失: REPOSITORY_OWNER");
    if (!s.repository_name) return fail("安装配置缺失: REPOSITORY_NAME");
    std::string base = *s.api_base_url;
    // The address is meant without a trailing "/"; tolerate one so that a
    // hand-edited file does not produce "//repos".
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/repos/" + *s.repository_owner + "/" + *s.repository_name + tail;
}

}  // namespace

InstallationSettings load_installation_settings_from(const std::optional<std::string>& folder) {
    InstallationSettings out;
    if (folder) read_file_into(*folder, out);
    apply_env("QUILLFEN_API_BASE_URL", out.api_base_url);
    apply_env("QUILLFEN_REPOSITORY_OWNER", out.repository_owner);
    apply_env("QUILLFEN_REPOSITORY_NAME", out.repository_name);
    apply_env("QUILLFEN_FEEDBACK_API_TOKEN", out.feedback_api_token);
    return out;
}

InstallationSettings load_installation_settings() {
    if (auto folder = executable_folder()) return load_installation_settings_from(*folder);
    return load_installation_settings_from(std::nullopt);
}

Result<std::string> releases_api_url(const InstallationSettings& settings) { return repo_url(settings, "/releases"); }
Result<std::string> issues_api_url(const InstallationSettings& settings) { return repo_url(settings, "/issues"); }

}  // namespace quillfen
