/*
 * Assembles the fixed shell configuration: one undecorated main window, the security settings,
 * build and bundle options, and updater plugin settings taken from two build-time macros, which
 * the #error checks require before anything compiles. build_shell_config is the only function the
 * namespace exports, and it calls each helper once.
 */
#include "context/context.hpp"

#ifndef MORVEX_UPDATER_ENDPOINT
#error "MORVEX_UPDATER_ENDPOINT must name the release-manifest address"
#endif
#ifndef MORVEX_UPDATER_PUBKEY
#error "MORVEX_UPDATER_PUBKEY must hold the updater's public key"
#endif

namespace morvex::context {

namespace {

// The window opens at 1320 by 880, and the minimums of 900 by 600 stop it from being resized below
// that.
host::WindowSettings main_window() {
    host::WindowSettings w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Morvex";
    w.width = 1320;
    w.height = 880;
    w.min_width = 900;
    w.min_height = 600;
    // The service's pages draw their own title bar and call the window commands.
    w.decorations = false;
    return w;
}

// The endpoint macro becomes the only element of the endpoints array, and the key text goes in as
// given. ordered_json keeps the keys in the order they are inserted.
nlohmann::ordered_json updater_settings() {
    nlohmann::ordered_json u = nlohmann::ordered_json::object();
    u["endpoints"] = nlohmann::ordered_json::array({MORVEX_UPDATER_ENDPOINT});
    u["pubkey"] = MORVEX_UPDATER_PUBKEY;
    u["windows"] = nlohmann::ordered_json{{"installMode", "passive"}};
    return u;
}

}  // namespace

host::ShellConfig build_shell_config() {
    host::ShellConfig c;
    c.schema = std::nullopt;
    c.product_name = "Morvex";
    c.main_binary_name = std::nullopt;
    // This is the same literal as kPackageVersionText in the header, which
    // build_package_descriptor parses; the two are separate, so keeping them equal means editing
    // both.
    c.version = "0.27.1";
    c.identifier = "com.morvex.desktop";

    c.app.windows.push_back(main_window());
    c.app.security = host::SecuritySettings{};
    c.app.security.csp = std::nullopt;
    c.app.security.dev_csp = std::nullopt;
    c.app.security.freeze_prototype = false;
    c.app.security.dangerous_disable_asset_csp_modification = false;
    c.app.security.asset_protocol_enabled = false;
    c.app.security.pattern = host::SecurityPattern::Brownfield;
    c.app.tray_icon = std::nullopt;
    c.app.macos_private_api = false;
    c.app.with_global_page_api = true;
    c.app.enable_gtk_app_id = false;

    c.build.frontend_dist = "ui";
    c.build.dev_url = std::nullopt;

    c.bundle.active = true;
    c.bundle.targets = "all";
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
    c.bundle.external_bin = {"binaries/morvex-node"};
    c.bundle.windows.runtime_install_mode = host::RuntimeInstallMode::DownloadBootstrapper;
    c.bundle.windows.runtime_install_silent = true;
    c.bundle.windows.fixed_runtime_path = std::nullopt;
    c.bundle.windows.timestamp_rfc3161 = false;
    c.bundle.windows.allow_downgrades = true;

    c.plugins["updater"] = updater_settings();
    return c;
}

}  // namespace morvex::context
