// Application context: everything about the application that is not code,
// fixed at build time and assembled once at start-up: identity, package
// information, build settings, the declared window and tray, the native
// services' settings, the security policy, the page's assets and the icon.
// The platform reads from it what it acts on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "core/json.hpp"

namespace quillfen::context {

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build_metadata;
};

// The label of the application's one window, by which everything finds it.
inline constexpr const char* k_main_window_label = "main";

// The declared window: what the platform reads of it to build the window.
struct WindowConfig {
    std::string label = k_main_window_label;
    bool create = true;
    std::string url = "index.html";
    bool center = false;
    std::optional<double> x, y;
    double width = 1000;
    double height = 700;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool resizable = true;
    bool closable = true;
    std::string title;
    bool focus = true;
    bool transparent = true;
    bool maximized = false;
    bool visible = true;
    bool decorations = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
    std::optional<std::string> parent;
    bool javascript_disabled = false;
};

struct TrayConfig {
    std::string id = "tray-1";
    std::string icon_path = "icons/icon.ico";
    bool icon_as_template = false;
    bool menu_on_left_click = true;        // the older flag
    bool show_menu_on_left_click = true;   // the newer flag
    std::optional<std::string> title;
    std::optional<std::string> tooltip;
};

struct DevUrl {
    std::string scheme, host;
    unsigned port = 0;
    std::string path;
};

struct AppContext {
    // Identity.
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> schema;
    std::optional<std::string> main_binary_name;
    // Package information.
    struct {
        std::string name;
        SemVer version;
        std::string authors;
        std::string description;
        std::string crate_name;
    } package;
    // Build settings.
    struct {
        DevUrl dev_url;
        std::string frontend_dist;
        std::vector<std::string> before_commands;  // none
        std::vector<std::string> features;  // none
        bool with_global_api = false;
    } build;
    std::vector<std::string> bundle_icons;
    std::vector<WindowConfig> windows;
    std::optional<TrayConfig> tray;
    std::map<std::string, Json> plugins;  // service name -> its settings
    // Security policy.
    struct {
        std::optional<std::string> csp;
        std::optional<std::string> dev_csp;
        bool freeze_prototype = false;
        bool dangerous_disable_asset_csp_modification = false;
        bool asset_protocol_enabled = false;
        std::vector<std::string> asset_protocol_scope;
        std::string pattern = "brownfield";  // no isolation
        std::vector<std::string> capabilities;
        std::map<std::string, std::string> headers;
    } security;
    // Images: the 32 x 32 straight RGBA picture, for the window and the tray.
    const unsigned char* default_window_icon = nullptr;
    unsigned icon_width = 32, icon_height = 32;
    const AssetTable* assets = nullptr;
};

// The shell service's open pattern that its "open": true setting selects.
inline constexpr const char* k_shell_open_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Builds the record from the program's constants; start-up calls it once, on
// a thread of its own. `assets` is the embedded table (or a test table).
AppContext build_app_context(const AssetTable* assets, const unsigned char* icon_rgba);

// Parsers the builder uses; their failure is a programming error.
std::optional<SemVer> parse_semver(const std::string& text);
std::optional<DevUrl> parse_dev_url(const std::string& text);

}  // namespace quillfen::context
