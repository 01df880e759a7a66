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

struct WindowSettings {
    std::string label = "main";
    std::string url = "index.html";  // application path, served from the embedded assets
    std::string title = "Morvex";
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool decorations = true;
    bool create = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool visible = true;
    bool center = false;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool use_https_scheme = false;
    bool incognito = false;
    bool devtools = false;
};

struct SecuritySettings {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool dangerous_disable_asset_csp_modification = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    std::vector<std::string> capabilities;  // empty: capabilities are compiled into the table
};

struct AppSettings {
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    bool macos_private_api = false;
    bool with_global_page_api = true;
    bool enable_gtk_app_id = false;
};

struct BuildSettings {
    std::string frontend_dist = "ui";  // folder form: pages come from the embedded assets
    std::optional<std::string> dev_url;
};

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
};

struct BundleSettings {
    bool active = true;
    std::string targets = "all";
    std::vector<std::string> icons;
    std::vector<std::string> external_bin;
    WindowsInstallerSettings windows;
};

struct ShellConfig {
    std::optional<std::string> schema;
    std::string product_name;
    std::optional<std::string> main_binary_name;
    std::string version;
    std::string identifier;
    AppSettings app;
    BuildSettings build;
    BundleSettings bundle;
    // Facility name -> its JSON settings ("updater" -> the updater's settings object).
    std::map<std::string, nlohmann::ordered_json> plugins;
};

}  // namespace morvex::host
