// The capability table resolved from the two capabilities and the manifests.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "context/access.hpp"

namespace {

using morvex::host::CommandAccessTable;
using morvex::host::ExecutionOrigin;

// The authority is a function-local static, so the returned table reference stays valid for the
// whole test run.
const CommandAccessTable& table() {
    static const morvex::host::AccessAuthority authority =
        morvex::context::build_access_authority();
    return authority.data()->table;
}

// The keys each grant gives, written out in full rather than derived by the rule.
std::set<std::string> workspace_keys() {
    // App commands are keyed by their bare name; plugin commands are keyed
    // "plugin:<set>|<command>", and the opener grant gives only open_url.
    std::set<std::string> keys = {"kill_daemon_for_update", "updater_relaunch", "updater_state",
                                  "updater_version", "plugin:opener|open_url"};
    // Each listed command gets the plugin prefix, e.g. add("path", {"join"}) inserts
    // "plugin:path|join".
    auto add = [&](const std::string& set, std::initializer_list<const char*> cmds) {
        for (const char* c : cmds) keys.insert("plugin:" + set + "|" + c);
    };
    add("updater", {"check", "download", "download_and_install", "install"});
    // The second "window" group repeats is_maximized; the set keeps it once, which is why the 108
    // listed keys give 107.
    add("window", {"close", "maximize", "minimize", "start_dragging", "toggle_maximize",
                   "unmaximize", "is_maximized"});
    add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                 "resolve_directory"});
    add("event", {"emit", "emit_to", "listen", "unlisten"});
    add("window",
        {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
         "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
         "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
         "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
         "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
         "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
         "scale_factor",       "scene_identifier",   "theme",           "title"});
    add("webview",
        {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                "supports_multiple_windows", "version", "toolkit_version"});
    add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add("resources", {"close"});
    add("menu", {"append",
                 "create_default",
                 "get",
                 "insert",
                 "is_checked",
                 "is_enabled",
                 "items",
                 "new",
                 "popup",
                 "prepend",
                 "remove",
                 "remove_at",
                 "set_accelerator",
                 "set_as_app_menu",
                 "set_as_help_menu_for_nsapp",
                 "set_as_window_menu",
                 "set_as_windows_menu_for_nsapp",
                 "set_checked",
                 "set_enabled",
                 "set_icon",
                 "set_text",
                 "text"});
    add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                 "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                 "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
    return keys;
}

// The 107 workspace keys plus close_app and restart_daemon make 109; resolution must leave no
// denials, command scopes or global scopes, and must set app_commands_checked.
TEST(AccessTable, KeysAreExactlyTheGrantedCommands) {
    std::set<std::string> want = workspace_keys();
    EXPECT_EQ(want.size(), 107u);
    want.insert("close_app");
    want.insert("restart_daemon");
    std::set<std::string> got;
    for (const auto& [k, _] : table().allowed) got.insert(k);
    EXPECT_EQ(got, want);
    EXPECT_EQ(table().allowed.size(), 109u);
    EXPECT_TRUE(table().denied.empty());
    EXPECT_TRUE(table().command_scopes.empty());
    EXPECT_TRUE(table().global_scopes.empty());
    EXPECT_TRUE(table().app_commands_checked);
}

TEST(AccessTable, EntryCountsPerKeyAndOrigin) {
    const std::vector<std::string> workspace = {"http://localhost:*/*", "http://localhost:*/**",
                                                "http://127.0.0.1:*/*", "http://127.0.0.1:*/**"};
    const std::vector<std::string> error = {"http://morvex-error.localhost/*",
                                            "https://morvex-error.localhost/*",
                                            "morvex-error://localhost/*"};
    std::size_t entries = 0, local = 0;
    std::map<std::string, std::size_t> remote;
    for (const auto& [key, list] : table().allowed) {
        SCOPED_TRACE(key);
        entries += list.size();
        // One run: Local, then the capability's patterns in order.
        const auto& patterns = (key == "close_app" || key == "restart_daemon") ? error : workspace;
        // is_maximized is granted twice, so its list holds two runs.
        std::size_t runs = key == "plugin:window|is_maximized" ? 2 : 1;
        // e.g. updater_version holds 1 + 4 = 5 entries, close_app 1 + 3 = 4, is_maximized 2 × 5 =
        // 10.
        ASSERT_EQ(list.size(), runs * (1 + patterns.size()));
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& e = list[i];
            // Position inside the current run: 0 is the Local entry, k > 0 is pattern k - 1.
            std::size_t at = i % (1 + patterns.size());
            if (at == 0) {
                EXPECT_EQ(e.origin.kind(), ExecutionOrigin::Kind::Local);
                ++local;
            } else {
                EXPECT_EQ(e.origin.kind(), ExecutionOrigin::Kind::Remote);
                EXPECT_EQ(e.origin.pattern_text(), patterns[at - 1]);
                ++remote[e.origin.pattern_text()];
            }
            ASSERT_EQ(e.windows.size(), 1u);
            EXPECT_EQ(e.windows[0].text(), "main");
            EXPECT_TRUE(e.webviews.empty());
            EXPECT_FALSE(e.scope_id.has_value());
        }
    }
    // 106 single-run workspace keys × 5 = 530, plus is_maximized's 10 and the two daemon keys' 4
    // each, gives 548; local entries are 106 + 2 + 2 = 110 runs.
    EXPECT_EQ(entries, 548u);
    EXPECT_EQ(local, 110u);
    // Each workspace pattern appears once per run: 106 keys plus is_maximized's two runs make 108;
    // each error pattern appears once for each of the two daemon keys.
    for (const auto& p : workspace) EXPECT_EQ(remote[p], 108u) << p;
    for (const auto& p : error) EXPECT_EQ(remote[p], 2u) << p;
}

TEST(AccessTable, IsMaximizedHoldsTwoEqualRuns) {
    const auto& list = table().allowed.at("plugin:window|is_maximized");
    ASSERT_EQ(list.size(), 10u);
    // The second run must repeat the first one entry for entry, while entries within a run differ
    // (Local versus the first remote pattern).
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(list[i] == list[i + 5]) << i;
    EXPECT_FALSE(list[0] == list[1]);
}

// These commands exist in the manifests, but no capability grants them, so resolution gives them
// no key at all.
TEST(AccessTable, UngrantedCommandsHaveNoKey) {
    for (const char* key :
         {"plugin:log|log", "plugin:shell|execute", "plugin:shell|open", "plugin:window|set_title",
          "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir", "plugin:webview|print",
          "plugin:app|app_hide", "plugin:window|destroy"})
        EXPECT_EQ(table().allowed.count(key), 0u) << key;
}

// resolve_capabilities throws runtime_error for an unknown permission, an unparsable remote URL
// pattern and an unparsable window pattern; each step first restores the earlier field so only one
// thing is wrong at a time.
TEST(AccessTable, UnknownReferenceStopsTheResolution) {
    auto manifests = morvex::context::build_permission_manifests();
    morvex::host::AccessCapability cap;
    cap.windows = {"main"};
    cap.local = true;
    cap.permissions = {{"core:window", "allow-fly"}};
    EXPECT_THROW(morvex::host::resolve_capabilities({cap}, manifests), std::runtime_error);
    cap.permissions = {{"core:window", "allow-close"}};
    cap.remote_urls = {"http://localhost:(/"};
    EXPECT_THROW(morvex::host::resolve_capabilities({cap}, manifests), std::runtime_error);
    cap.remote_urls = {};
    cap.windows = {"ma[in"};
    EXPECT_THROW(morvex::host::resolve_capabilities({cap}, manifests), std::runtime_error);
}

}  // namespace
