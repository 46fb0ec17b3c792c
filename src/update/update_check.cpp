/*
 * Finds the first release in the list that is newer than the running version and builds the answer
 * the command returns. check_for_updates makes a client and the releases address from the
 * settings, then check_releases sends one request and turns a send failure, a status outside 2xx
 * or an unreadable body into an error text. It reads the body twice through read_release_list:
 * first to count the releases and keep the first newer one, then to print the releases up to that
 * one. The kept release supplies the version, download address and notes, which
 * update_info_to_json and update_info_debug_text render.
 */
#include "update/update_check.hpp"

#include <array>
#include <cstdio>

#include "core/diag.hpp"
#include "core/system_info.hpp"
#include "update/api_client.hpp"
#include "update/installation.hpp"
#include "update/release_list.hpp"
#include "update/version.hpp"

namespace quillfen {
namespace {

// Each asset name is tried against these in this order, and the match is case-sensitive, so
// "setup.EXE" matches none.
constexpr std::array<std::string_view, 6> kInstallerExtensions = {".msi", ".exe", ".dmg", ".AppImage", ".zip", ".msix"};

// Nothing when the value is no object, the key is absent, or the member is not text; a numeric tag
// such as 2 gives nothing.
std::optional<std::string> text_member(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string debug_optional(const std::optional<std::string>& v) {
    return v ? "Some(" + debug_quoted(*v) + ")" : "None";
}

// A release's version text: its tag, else its name, without leading "v"s.
std::optional<std::string> release_version(const Json& release) {
    // The name is used only when tag_name is missing or not text. Every leading "v" goes, so
    // "vv1.2" becomes "1.2", and a tag of only "v"s becomes empty text, which parses as version 0.
    auto version = text_member(release, "tag_name");
    if (!version) version = text_member(release, "name");
    if (!version) return std::nullopt;
    std::size_t vs = 0;
    while (vs < version->size() && (*version)[vs] == 'v') ++vs;
    version->erase(0, vs);
    return version;
}

std::string unreadable_body(const HttpFailure& failure) {
    return "解析 GitHub API 响应失败: " + failure.describe() + "。请稍后再试。";
}

}  // namespace

Json update_info_to_json(const UpdateInfo& info) {
    Json out = Json::object();
    out["hasUpdate"] = info.has_update;
    out["currentVersion"] = info.current_version;
    out["latestVersion"] = info.latest_version;
    if (info.download_url) out["downloadUrl"] = *info.download_url;
    if (info.release_notes) out["releaseNotes"] = *info.release_notes;
    return out;
}

std::string update_info_debug_text(const UpdateInfo& info) {
    return std::string("UpdateInfo { has_update: ") + (info.has_update ? "true" : "false") +
           ", current_version: " + debug_quoted(info.current_version) +
           ", latest_version: " + debug_quoted(info.latest_version) +
           ", download_url: " + debug_optional(info.download_url) +
           ", release_notes: " + debug_optional(info.release_notes) + " }";
}

// The first asset with an installer name decides even when it has no text browser_download_url:
// the result is then nothing, and later assets are not looked at.
std::optional<std::string> select_download_asset(const Json& release) {
    if (!release.is_object()) return std::nullopt;
    auto assets = release.find("assets");
    if (assets == release.end() || !assets->is_array()) return std::nullopt;
    for (const Json& asset : *assets) {
        auto name = text_member(asset, "name");
        if (!name) continue;
        for (std::string_view ext : kInstallerExtensions) {
            if (name->ends_with(ext)) return text_member(asset, "browser_download_url");
        }
    }
    return std::nullopt;
}

// The flags are tested in this order, so a failure with both connect and timeout set gets the
// connection hint.
std::string_view send_failure_hint(const HttpFailure& failure) {
    if (failure.connect) return "请检查网络连接或配置代理服务器。如果您在中国大陆，可能需要设置代理才能访问GitHub。";
    if (failure.timeout) return "连接超时，请检查网络状况或尝试稍后再试。";
    if (failure.status) return "服务器返回错误状态码，请稍后再试。";
    return "请检查网络设置或稍后重试。";
}

Result<UpdateInfo> check_releases(const HttpClient& client, const std::string& releases_url) {
    const std::string current = APP_VERSION;
    diag_out("当前版本: " + current);
    diag_out("请求 API: " + releases_url);

    HttpRequest request;
    request.url = releases_url;
    request.headers = {{"User-Agent", APP_USER_AGENT}};
    auto response = client.send(request);
    if (!response) {
        return fail("请求 GitHub API 失败: " + response.error().describe() + "。 " +
                    std::string(send_failure_hint(response.error())));
    }
    // Only 2xx passes; a 304 or a redirect left unfollowed ends the check here.
    if (response->status < 200 || response->status > 299) {
        return fail("GitHub API 返回错误: " + status_with_reason(response->status) + "。请稍后再试或检查网络连接。");
    }
    if (response->body_failure) {
        return fail(unreadable_body(*response->body_failure));
    }
    // The count is printed before any release, so the list is read twice: once
    // to check it whole, count it and keep the first newer release, once more
    // to print the releases up to that one. Neither reading keeps more than
    // one release at a time.
    std::size_t index = 0;
    // Position of the kept release in list order; empty when no release is newer.
    std::optional<std::size_t> update_index;
    Json update;
    auto count = read_release_list(response->body, [&](Json& release) {
        const std::size_t at = index++;
        auto version = release_version(release);
        // After the first newer release the reader only counts, so a later and even higher release
        // is never picked: list order decides, not the highest version.
        if (!version || !is_newer_version(current, *version)) return ReleaseStep::more;
        update_index = at;
        // Moved out so the release outlives the callback after the reader goes on to the next
        // element.
        update = std::move(release);
        return ReleaseStep::count_only;
    });
    // A malformed body fails here, before any release line is printed.
    if (!count) return fail(unreadable_body(HttpFailure::decode(count.error())));

    diag_out("GitHub API 返回了 " + std::to_string(*count) + " 个发布版本");
    // An empty array gives an error rather than a no-update answer.
    if (*count == 0) return fail("GitHub 仓库中没有发布版本");

    // Reset so the second pass numbers the elements as the first did.
    index = 0;
    (void)read_release_list(response->body, [&](Json& release) {
        auto tag = text_member(release, "tag_name");
        diag_out("检查发布版本: " + (tag ? *tag : std::string("未知")));
        if (auto version = release_version(release)) diag_out("解析的版本号: " + *version);
        // Stops right after printing the kept release; with no update_index nothing matches, so
        // every release is printed.
        return index++ == update_index ? ReleaseStep::stop : ReleaseStep::more;
    });

    if (update_index) {
        const std::string version = release_version(update).value_or("");
        diag_out("发现更新版本: " + version);
        UpdateInfo info;
        info.has_update = true;
        info.current_version = current;
        info.latest_version = version;
        info.download_url = select_download_asset(update);
        diag_out("下载链接: " + debug_optional(info.download_url));
        info.release_notes = text_member(update, "body");
        diag_out("更新信息: " + update_info_debug_text(info));
        diag_out(std::string("最终更新信息: has_update=") + (info.has_update ? "true" : "false") +
                 ", current_version=" + info.current_version + ", latest_version=" + info.latest_version);
        diag_out("序列化后的 JSON: " + to_compact_text(update_info_to_json(info)));
        return info;
    }
    diag_out("没有发现更新版本");
    // latest_version repeats the current version; there is no download address or notes.
    return UpdateInfo{false, current, current, std::nullopt, std::nullopt};
}

Result<UpdateInfo> check_for_updates(const std::optional<std::string>& proxy_setting, UnusableProxy unusable) {
    auto client = build_api_client(UPDATE_HTTP_TIMEOUT, "使用自定义代理: ", proxy_setting, unusable);
    if (!client) return fail(client.error());
    auto url = releases_api_url(load_installation_settings());
    if (!url) return fail(url.error());
    return check_releases(*client, *url);
}

}  // namespace quillfen
