// Application configuration as the host layer understands it: identity, windows, security,
// build and bundle settings, and per-facility settings. The context layer fills it with the
// program's compiled-in values; the host reads it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvex::host {

// Settings of one window. Any field the configuration leaves unset keeps these defaults: a
// visible, decorated, resizable 800 by 600 window labelled "main" that loads index.html.
struct WindowSettings {
    std::string label = "main";
    std::string url = "index.html";  // application path, served from the embedded assets
    std::string title = "Morvex";
    double width = 800;
    double height = 600;
    // Size bounds are optional; absent means no bound was configured. The 800 by 600 defaults
    // carry none.
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool decorations = true;
    // Flags default to true up to here and to false from `center` on, so a configuration only
    // needs to name the flags it changes.
    bool create = true;
    bool drag_drop_enabled = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool shadow = true;
    bool allow_link_preview = true;
    bool general_autofill_enabled = true;
    bool center = false;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    bool use_https_scheme = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool javascript_disabled = false;
    bool disable_input_accessory_view = false;
    bool devtools = false;
    // Absent coordinates mean no position was configured; `center` is a separate flag.
    std::optional<double> x;
    std::optional<double> y;
    // Optional texts stay absent unless configured; an empty string is a configured value,
    // distinct from absent.
    std::optional<std::string> user_agent;
    std::optional<std::string> background_color;
    std::optional<std::string> data_directory;
    std::optional<std::string> proxy_url;
    std::optional<std::string> parent;
};

// How pages talk to the host: directly, or through an isolation page.
enum class SecurityPattern { Brownfield, Isolation };

// Security settings. The content-security policy for normal running and its development form are
// held separately, and either may be absent.
struct SecuritySettings {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool dangerous_disable_asset_csp_modification = false;
    bool asset_protocol_enabled = false;
    // Scope entries of the asset protocol; empty by default, like the protocol flag.
    std::vector<std::string> asset_protocol_scope;
    SecurityPattern pattern = SecurityPattern::Brownfield;
    std::vector<std::string> capabilities;  // empty: capabilities are compiled into the table
    std::optional<nlohmann::json> headers;  // response-header settings
};

// Optional tray icon. AppSettings holds it in an optional, so no tray icon exists unless
// configured.
struct TrayIconSettings {
    std::string id;
    std::string icon_path;
};

struct AppSettings {
    // One entry per configured window; the list may be empty.
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    std::optional<TrayIconSettings> tray_icon;
    bool macos_private_api = false;
    bool with_global_page_api = true;
    bool enable_gtk_app_id = false;
};

struct BuildSettings {
    std::string frontend_dist = "ui";  // folder form: pages come from the embedded assets
    std::optional<std::string> dev_url;
    std::optional<std::string> runner;
    std::optional<std::string> before_dev_command;
    std::optional<std::string> before_build_command;
    std::optional<std::string> before_bundle_command;
    // Absent features differ from an empty list: absent means none were given.
    std::optional<std::vector<std::string>> features;
    std::vector<std::string> additional_watch_folders;
    bool remove_unused_commands = false;
};

// How the Windows installer provides the web runtime; DownloadBootstrapper is the default.
enum class RuntimeInstallMode {
    DownloadBootstrapper,
    EmbedBootstrapper,
    OfflineInstaller,
    FixedRuntime
};

struct WindowsInstallerSettings {
    RuntimeInstallMode runtime_install_mode = RuntimeInstallMode::DownloadBootstrapper;
    bool runtime_install_silent = true;
    std::optional<std::string> fixed_runtime_path;  // only with FixedRuntime
    bool timestamp_rfc3161 = false;
    bool allow_downgrades = true;
    std::optional<std::string> certificate_thumbprint;
    std::optional<std::string> digest_algorithm;
    std::optional<std::string> timestamp_url;
    std::optional<std::string> sign_command;
};

struct BundleSettings {
    bool active = true;
    // Bundle targets are one text, "all" by default, not a list.
    std::string targets = "all";
    bool create_updater_artifacts = false;
    bool use_local_tools_dir = false;
    std::vector<std::string> icons;
    std::vector<std::string> external_bin;
    WindowsInstallerSettings windows;
    std::optional<std::string> publisher;
    std::optional<std::string> homepage;
    std::optional<std::string> copyright;
    std::optional<std::string> license;
    std::optional<std::string> category;
    std::optional<std::string> short_description;
    std::optional<std::string> long_description;
};

struct ShellConfig {
    std::optional<std::string> schema;
    // product_name, version and identifier have no defaults and start empty.
    std::string product_name;
    std::optional<std::string> main_binary_name;
    // The app `version` command answers the package descriptor's version, not this field.
    std::string version;
    // The path commands append the identifier as a folder name under the config and cache bases
    // (resolve_directory 13 and 16).
    std::string identifier;
    AppSettings app;
    BuildSettings build;
    BundleSettings bundle;
    // Facility name -> its JSON settings ("updater" -> the updater's settings object).
    std::map<std::string, nlohmann::ordered_json> plugins;
};

}  // namespace morvex::host
