/*
 * Builds the program's permission manifests and its two capabilities, and resolves them into the
 * command access table. The manifest map holds an application entry with two command groups, a
 * core entry whose default set names the core defaults, and one entry per declared command set
 * with an allow and a deny permission for each command. resolve_access_data checks the
 * capabilities against those manifests and then moves both into AuthorityData.
 * build_access_authority passes that function itself rather than its result, so resolution runs
 * whenever AccessAuthority calls it.
 */
#include "context/access.hpp"

#include "host/access/command_sets.hpp"

#include <string_view>

namespace morvex::context {
namespace {

using host::AccessPermission;
using host::DefaultPermissionSet;
using host::PermissionManifest;

// Turns a command name into a permission suffix: open_url becomes open-url.
std::string kebab(std::string_view command) {
    std::string out(command);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

// The identifier is copied before p is moved, so the key never comes from a moved-from object; the
// order in which emplace's arguments are evaluated is unspecified.
void add(PermissionManifest& m, AccessPermission p) {
    std::string id = p.identifier;
    m.permissions.emplace(std::move(id), std::move(p));
}

// The set is named default and lists its members in the given order.
DefaultPermissionSet default_set(const std::vector<std::string_view>& members) {
    DefaultPermissionSet set{"default", "", {}};
    for (auto m : members) set.permissions.emplace_back(m);
    return set;
}

}  // namespace

host::ManifestMap build_permission_manifests() {
    host::ManifestMap manifests;

    PermissionManifest app;
    add(app, {"allow-daemon-commands",
              std::nullopt,
              {"restart_daemon", "close_app"},
              {},
              {},
              std::nullopt,
              std::nullopt});
    add(app, {"allow-updater-commands",
              std::nullopt,
              {"updater_version", "updater_state", "updater_relaunch", "kill_daemon_for_update"},
              {},
              {},
              std::nullopt,
              std::nullopt});
    // The application's own commands sit under the key __app-acl__, which both capabilities below
    // name.
    manifests.emplace("__app-acl__", std::move(app));

    PermissionManifest core;
    core.default_set =
        default_set({"core:path:default", "core:event:default", "core:window:default",
                     "core:webview:default", "core:app:default", "core:image:default",
                     "core:resources:default", "core:menu:default", "core:tray:default"});
    manifests.emplace("core", std::move(core));

    // A set holding a command open_url would get allow-open-url, with the command in the allowed
    // list, and deny-open-url, with it in the denied list. Capabilities refer to them by set key
    // and identifier, as the opener entry below does.
    for (const auto& set : host::declared_command_sets()) {
        PermissionManifest m;
        for (auto cmd : set.commands) {
            add(m, {"allow-" + kebab(cmd),
                    std::nullopt,
                    {std::string(cmd)},
                    {},
                    {},
                    std::nullopt,
                    std::nullopt});
            add(m, {"deny-" + kebab(cmd),
                    std::nullopt,
                    {},
                    {std::string(cmd)},
                    {},
                    std::nullopt,
                    std::nullopt});
        }
        if (set.key == "opener") {
            // The link opener's default addresses: a scope, no command.
            host::PermissionScope scope;
            // Each entry is a JSON object with a single url field; the four patterns admit mail,
            // phone and web links.
            scope.allow = std::vector<nlohmann::json>{{{"url", "mailto:*"}},
                                                      {{"url", "tel:*"}},
                                                      {{"url", "http://*"}},
                                                      {{"url", "https://*"}}};
            add(m, {"allow-default-urls", std::nullopt, {}, {}, scope, std::nullopt, std::nullopt});
        }
        // The set's defaults become its default permission set, added after the per-command
        // permissions.
        m.default_set = default_set(set.defaults);
        manifests.emplace(std::string(set.key), std::move(m));
    }
    return manifests;
}

std::vector<host::AccessCapability> build_capabilities() {
    // error-page serves the main window for local pages and three error-page addresses. It may
    // only use the daemon group, restart_daemon and close_app.
    host::AccessCapability error_page;
    error_page.identifier = "error-page";
    error_page.windows = {"main"};
    error_page.local = true;
    error_page.remote_urls = {"http://morvex-error.localhost/*", "https://morvex-error.localhost/*",
                              "morvex-error://localhost/*"};
    error_page.permissions = {{"__app-acl__", "allow-daemon-commands"}};

    host::AccessCapability workspace;
    workspace.identifier = "workspace-ui";
    workspace.windows = {"main"};
    workspace.local = true;
    workspace.remote_urls = {"http://localhost:*/*", "http://localhost:*/**",
                             "http://127.0.0.1:*/*", "http://127.0.0.1:*/**"};
    // Grants the core defaults, seven window actions, opening a link, the updater's default set
    // and the application's updater commands.
    workspace.permissions = {{"core", "default"},
                             {"core:window", "allow-close"},
                             {"core:window", "allow-minimize"},
                             {"core:window", "allow-maximize"},
                             {"core:window", "allow-unmaximize"},
                             {"core:window", "allow-toggle-maximize"},
                             {"core:window", "allow-start-dragging"},
                             {"core:window", "allow-is-maximized"},
                             {"opener", "allow-open-url"},
                             {"updater", "default"},
                             {"__app-acl__", "allow-updater-commands"}};
    return {error_page, workspace};
}

host::AuthorityData resolve_access_data() {
    host::ManifestMap manifests = build_permission_manifests();
    // Resolution reads manifests, so moving them into the result must come after this call.
    host::CommandAccessTable table = host::resolve_capabilities(build_capabilities(), manifests);
    // The application's own commands are tested for local pages too.
    table.app_commands_checked = true;
    return host::AuthorityData{std::move(manifests), std::move(table)};
}

host::AccessAuthority build_access_authority() {
    return host::AccessAuthority(resolve_access_data);
}

}  // namespace morvex::context
