/*
 * Builds the application's fixed context from constants. The version is checked by a
 * semantic-version parser and the development address by a URL splitter. Either failure throws.
 * The context also gets the package, build, bundle icon, window, tray and plugin settings, with
 * the caller's icon and asset pointers stored as given.
 */
#include "context/app_context.hpp"

#include <charconv>
#include <stdexcept>

#include "core/system_info.hpp"

namespace quillfen::context {

std::optional<SemVer> parse_semver(const std::string& text) {
    SemVer v;
    std::string core = text;
    if (auto plus = core.find('+'); plus != std::string::npos) {
        v.build_metadata = core.substr(plus + 1);
        core.resize(plus);
    }
    if (auto dash = core.find('-'); dash != std::string::npos) {
        v.pre_release = core.substr(dash + 1);
        core.resize(dash);
    }
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = core.data();
    const char* end = core.data() + core.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc{} || next == p) return std::nullopt;
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
    }
    if (p != end) return std::nullopt;
    return v;
}

std::optional<DevUrl> parse_dev_url(const std::string& text) {
    DevUrl u;
    auto sep = text.find("://");
    if (sep == std::string::npos || sep == 0) return std::nullopt;
    u.scheme = text.substr(0, sep);
    std::string rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    u.path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string authority = rest.substr(0, slash);
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), u.port);
        if (ec != std::errc{} || p != port.data() + port.size()) return std::nullopt;
        authority.resize(colon);
    }
    if (authority.empty()) return std::nullopt;
    u.host = authority;
    return u;
}

AppContext build_app_context(const AssetTable* assets, const unsigned char* icon_rgba) {
    AppContext c;
    c.product_name = "砚禾工具箱";
    c.version = APP_VERSION;
    c.identifier = "com.quillfen.toolbox";

    auto semver = parse_semver(c.version);
    // Both parses are of constants; a failure is a broken build and ends the
    // context thread, which start-up turns into its fatal exit.
    if (!semver) throw std::logic_error("the application version is not a semantic version");
    c.package.name = c.product_name;
    c.package.version = *semver;
    c.package.authors = "Quillfen developers";
    c.package.description = c.product_name;
    c.package.crate_name = "quillfen";

    auto dev = parse_dev_url("http://localhost:1420/");
    if (!dev) throw std::logic_error("the development server address is not a URL");
    c.build.dev_url = *dev;
    c.build.frontend_dist = "../dist";

    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};

    WindowConfig main;
    main.title = c.product_name;
    // The page's layout holds down to this size; below it, parts overlap.
    main.min_width = 480;
    main.min_height = 360;
    c.windows.push_back(std::move(main));

    TrayConfig tray;
    tray.tooltip = c.product_name;
    c.tray = std::move(tray);

    // A null entry enables a plugin with no configuration; only shell gets {"open": true}.
    c.plugins["opener"] = nullptr;
    c.plugins["global-shortcut"] = nullptr;
    Json shell = Json::object();
    shell["open"] = true;
    c.plugins["shell"] = shell;
    c.plugins["dialog"] = nullptr;

    // Both pointers are stored as given, so what they point to must outlive the context.
    c.default_window_icon = icon_rgba;
    c.assets = assets;
    return c;
}

}  // namespace quillfen::context
