// The compiled-in permission manifests.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "context/access.hpp"

namespace {

using morvex::host::ManifestMap;

// Builds the manifests once, on first call, and hands every test the same map through a
// function-local static.
const ManifestMap& manifests() {
    static const ManifestMap m = morvex::context::build_permission_manifests();
    return m;
}

// Keys come out in byte order: "__app-acl__" leads because '_' sorts before lowercase letters, and
// "core" precedes "core:app" because a prefix sorts first.
TEST(AccessManifests, FifteenKeysInByteOrder) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : manifests()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event",
                                              "core:image", "core:menu", "core:path",
                                              "core:resources", "core:tray", "core:webview",
                                              "core:window", "log", "opener", "shell", "updater"}));
}

// Plugin manifests hold one allow and one deny permission per command, so permissions are twice
// the allowed commands (core:window: 156 for 78); __app-acl__ (2 for 6) and opener (7 for 3, from
// allow-default-urls) break that ratio.
TEST(AccessManifests, PermissionAndDefaultSetSizesPerManifest) {
    // key -> (permissions, commands allowed, default set members or -1 for none)
    const std::map<std::string, std::array<int, 3>> expected = {
        {"__app-acl__", {2, 6, -1}},    {"core", {0, 0, 9}},
        {"core:app", {30, 15, 8}},      {"core:event", {8, 4, 4}},
        {"core:image", {10, 5, 5}},     {"core:menu", {44, 22, 22}},
        {"core:path", {16, 8, 8}},      {"core:resources", {2, 1, 1}},
        {"core:tray", {24, 12, 12}},    {"core:webview", {36, 18, 4}},
        {"core:window", {156, 78, 28}}, {"log", {2, 1, 1}},
        {"opener", {7, 3, 3}},          {"shell", {10, 5, 1}},
        {"updater", {8, 4, 4}},
    };
    // Permission counts are summed across all fifteen manifests; the rows above add up to 355.
    std::size_t total = 0;
    for (const auto& [key, m] : manifests()) {
        SCOPED_TRACE(key);
        const auto& want = expected.at(key);
        EXPECT_EQ(static_cast<int>(m.permissions.size()), want[0]);
        int allowed = 0;
        for (const auto& [_, p] : m.permissions)
            allowed += static_cast<int>(p.allowed_commands.size());
        EXPECT_EQ(allowed, want[1]);
        // A manifest with no default set reports -1, which only __app-acl__ expects.
        EXPECT_EQ(m.default_set ? static_cast<int>(m.default_set->permissions.size()) : -1,
                  want[2]);
        EXPECT_TRUE(m.permission_sets.empty());
        EXPECT_FALSE(m.global_scope_schema.has_value());
        total += m.permissions.size();
    }
    EXPECT_EQ(total, 355u);
}

// Checks that allow-X allows exactly command X and deny-X denies exactly X, with dashes turned to
// underscores, and that every command has one of each.
TEST(AccessManifests, EveryPermissionFollowsTheNamingRule) {
    std::size_t commands = 0;
    for (const auto& [key, m] : manifests()) {
        // The app manifest is skipped because its permission names group several commands; its own
        // test covers it.
        if (key == "__app-acl__") continue;
        SCOPED_TRACE(key);
        std::map<std::string, int> allowed_by, denied_by;
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(id, p.identifier);
            EXPECT_FALSE(p.description.has_value());
            EXPECT_FALSE(p.platforms.has_value());
            EXPECT_FALSE(p.version.has_value());
            // allow-default-urls carries a URL scope instead of commands, so the naming rule and
            // the empty-scope checks do not apply to it.
            if (id == "allow-default-urls") continue;
            EXPECT_FALSE(p.scope.allow.has_value()) << id;
            EXPECT_FALSE(p.scope.deny.has_value()) << id;
            // rfind at position 0 is a prefix test; any id not starting with "allow-" is taken to
            // start with "deny-", so five characters are cut, e.g. "deny-open-url" becomes
            // "open_url".
            bool allow = id.rfind("allow-", 0) == 0;
            std::string name = id.substr(allow ? 6 : 5);
            for (char& c : name)
                if (c == '-') c = '_';
            const auto& list = allow ? p.allowed_commands : p.denied_commands;
            const auto& other = allow ? p.denied_commands : p.allowed_commands;
            // ASSERT ends the test at the first permission that names the wrong command, because
            // the counts below would then be meaningless.
            ASSERT_EQ(list, std::vector<std::string>{name}) << id;
            EXPECT_TRUE(other.empty()) << id;
            (allow ? allowed_by : denied_by)[name]++;
        }
        // Matching map sizes plus one-per-command counts on both sides prove an exact allow/deny
        // pairing.
        EXPECT_EQ(allowed_by.size(), denied_by.size());
        for (const auto& [cmd, n] : allowed_by) {
            EXPECT_EQ(n, 1) << cmd;
            // operator[] inserts a zero for a command with no deny permission, so such a command
            // fails here.
            EXPECT_EQ(denied_by[cmd], 1) << cmd;
        }
        // Plugin commands are totalled across manifests; the allowed counts above, without
        // __app-acl__, add up to 176.
        commands += allowed_by.size();
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->description, "");
        // Every member of a default set names an existing permission or set.
        for (const auto& ref : m.default_set->permissions) {
            // A reference with a colon, e.g. "core:path:default", must name a manifest
            // ("core:path", the part before the last colon) that has a default set; a reference
            // without one must be a permission of this manifest.
            auto colon = ref.rfind(':');
            if (colon == std::string::npos)
                EXPECT_TRUE(m.permissions.count(ref)) << ref;
            else
                EXPECT_TRUE(manifests().at(ref.substr(0, colon)).default_set) << ref;
        }
    }
    EXPECT_EQ(commands, 176u);
}

// Permissions iterate in key order, so allow-daemon-commands comes before allow-updater-commands;
// the command lists keep their declared order.
TEST(AccessManifests, AppManifestHoldsTheShellCommands) {
    const auto& app = manifests().at("__app-acl__");
    EXPECT_FALSE(app.default_set.has_value());
    ASSERT_EQ(app.permissions.size(), 2u);
    auto it = app.permissions.begin();
    EXPECT_EQ(it->first, "allow-daemon-commands");
    EXPECT_EQ(it->second.allowed_commands,
              (std::vector<std::string>{"restart_daemon", "close_app"}));
    EXPECT_TRUE(it->second.denied_commands.empty());
    ++it;
    EXPECT_EQ(it->first, "allow-updater-commands");
    EXPECT_EQ(it->second.allowed_commands,
              (std::vector<std::string>{"updater_version", "updater_state", "updater_relaunch",
                                        "kill_daemon_for_update"}));
}

// core has no permissions of its own; its default set lists the nine core sub-manifests' defaults
// in a fixed order that is not sorted.
TEST(AccessManifests, CoreDefaultSetNamesTheNineCoreSets) {
    const auto& core = manifests().at("core");
    EXPECT_TRUE(core.permissions.empty());
    EXPECT_EQ(core.default_set->permissions,
              (std::vector<std::string>{
                  "core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"}));
}

// In byte order, "allow-supports-multiple-windows" < "allow-toolkit-version" < "allow-version";
// the default set keeps its own order, with toolkit-version third.
TEST(AccessManifests, ToolkitVersionSortsBetweenItsNeighbours) {
    const auto& app = manifests().at("core:app");
    std::vector<std::string> allows;
    for (const auto& [id, _] : app.permissions)
        if (id.rfind("allow-", 0) == 0) allows.push_back(id);
    auto at = std::find(allows.begin(), allows.end(), "allow-toolkit-version");
    ASSERT_NE(at, allows.end());
    EXPECT_EQ(*(at - 1), "allow-supports-multiple-windows");
    EXPECT_EQ(*(at + 1), "allow-version");
    EXPECT_EQ(app.default_set->permissions[2], "allow-toolkit-version");
}

// opener's ids come out sorted, and allow-default-urls is the only permission in any manifest that
// carries a scope.
TEST(AccessManifests, OpenerDefaultUrlsCarryTheOnlyScope) {
    const auto& opener = manifests().at("opener");
    std::vector<std::string> ids;
    for (const auto& [id, _] : opener.permissions) ids.push_back(id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"allow-default-urls", "allow-open-path", "allow-open-url",
                                        "allow-reveal-item-in-dir", "deny-open-path",
                                        "deny-open-url", "deny-reveal-item-in-dir"}));
    const auto& p = opener.permissions.at("allow-default-urls");
    EXPECT_TRUE(p.allowed_commands.empty());
    EXPECT_TRUE(p.denied_commands.empty());
    ASSERT_TRUE(p.scope.allow.has_value());
    EXPECT_FALSE(p.scope.deny.has_value());
    std::vector<std::string> urls;
    // Each scope entry must be an object holding only a "url" key.
    for (const auto& v : *p.scope.allow) {
        EXPECT_EQ(v.size(), 1u);
        urls.push_back(v.at("url").get<std::string>());
    }
    EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    // The default set keeps its declared order, with allow-default-urls last rather than in sorted
    // position.
    EXPECT_EQ(opener.default_set->permissions,
              (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                        "allow-default-urls"}));
}

}  // namespace
