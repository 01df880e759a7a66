/*
 * Turns capabilities and permission manifests into a command access table, and tests single page
 * calls against it. resolve_capabilities expands each permission reference through expand and keys
 * each command with command_key. It then appends entries for the capability's origins to that
 * key's allowed or denied list. check_command_access builds a throwaway AccessIndex and
 * PageDecision for one call, which is the same work the authority caches per page.
 */
#include "host/access/acl.hpp"

#include <stdexcept>

#include "host/access/decision.hpp"

namespace morvex::host {

// Example: a text with only a scheme and a host gets "*" for pathname, search and hash, so every
// path and query under that host matches. A text without a scheme throws before create is reached.
support::UrlPattern compile_remote_url_pattern(std::string_view text) {
    support::UrlPatternInit init = support::parse_constructor_string(text);
    if (!init.protocol) throw support::UrlPatternError("a remote address pattern needs a scheme");
    if (!init.search || init.search->empty()) init.search = "*";
    if (!init.hash || init.hash->empty()) init.hash = "*";
    if (!init.pathname || init.pathname->empty() || *init.pathname == "/") init.pathname = "*";
    return support::UrlPattern::create(init);
}

// The pattern is compiled before the text is moved in, so a throw leaves no half-made origin.
// Through the shared pointer, copies of the origin share one compiled pattern.
ExecutionOrigin ExecutionOrigin::remote(std::string pattern_text) {
    ExecutionOrigin o;
    o.kind_ = Kind::Remote;
    o.pattern_ =
        std::make_shared<const support::UrlPattern>(compile_remote_url_pattern(pattern_text));
    o.text_ = std::move(pattern_text);
    return o;
}

// Examples: ("__app-acl__", "ping") gives "ping"; ("core:window", "close") gives
// "plugin:window|close"; ("updater", "check") gives "plugin:updater|check".
std::string command_key(std::string_view manifest_key, std::string_view command) {
    constexpr std::string_view kApp = "__app-acl__";
    constexpr std::string_view kCore = "core:";
    if (manifest_key == kApp) return std::string(command);
    if (manifest_key.substr(0, kCore.size()) == kCore) manifest_key.remove_prefix(kCore.size());
    return "plugin:" + std::string(manifest_key) + "|" + std::string(command);
}

namespace {

const AccessPermission* find_permission(const ManifestMap& manifests, const std::string& manifest,
                                        const std::string& id) {
    auto m = manifests.find(manifest);
    if (m == manifests.end()) return nullptr;
    auto p = m->second.permissions.find(id);
    return p == m->second.permissions.end() ? nullptr : &p->second;
}

const DefaultPermissionSet* find_set(const ManifestMap& manifests, const std::string& manifest,
                                     const std::string& id) {
    auto m = manifests.find(manifest);
    if (m == manifests.end()) return nullptr;
    // "default" names the manifest's default set when it has one, ahead of any set stored under
    // that name.
    if (id == "default" && m->second.default_set) return &*m->second.default_set;
    auto s = m->second.permission_sets.find(id);
    return s == m->second.permission_sets.end() ? nullptr : &s->second;
}

// Expands a reference into the permissions it stands for, in order.
void expand(const ManifestMap& manifests, const std::string& manifest, const std::string& id,
            std::vector<std::pair<std::string, const AccessPermission*>>& out, int depth) {
    // Depth counts nested set references. A set that lists itself recurses until it passes 16 and
    // stops here with an error.
    if (depth > 16) throw std::runtime_error("permission sets nest too deeply at " + manifest);
    if (const AccessPermission* p = find_permission(manifests, manifest, id)) {
        out.emplace_back(manifest, p);
        return;
    }
    const DefaultPermissionSet* set = find_set(manifests, manifest, id);
    if (!set) throw std::runtime_error("unknown permission " + manifest + ":" + id);
    for (const std::string& ref : set->permissions) {
        // The last colon splits a reference, so "core:window:default" expands set "default" of
        // manifest "core:window". A reference with no colon stays in the current manifest.
        auto colon = ref.rfind(':');
        if (colon == std::string::npos)
            expand(manifests, manifest, ref, out, depth + 1);
        else
            expand(manifests, ref.substr(0, colon), ref.substr(colon + 1), out, depth + 1);
    }
}

// Adds one entry for the local origin when the capability grants it, and one per remote address,
// each with no scope. A capability with neither origin contributes no entries.
void append_entries(std::vector<AllowedCommandEntry>& list, const AccessCapability& cap) {
    auto globs = [](const std::vector<std::string>& patterns) {
        std::vector<support::Glob> out;
        for (const auto& p : patterns) out.emplace_back(p);
        return out;
    };
    // Each entry compiles its own patterns: entries share nothing.
    if (cap.local)
        list.push_back(
            {ExecutionOrigin::local(), globs(cap.windows), globs(cap.webviews), std::nullopt});
    for (const auto& url : cap.remote_urls)
        list.push_back(
            {ExecutionOrigin::remote(url), globs(cap.windows), globs(cap.webviews), std::nullopt});
}

}  // namespace

CommandAccessTable resolve_capabilities(const std::vector<AccessCapability>& capabilities,
                                        const ManifestMap& manifests) {
    CommandAccessTable table;
    for (const auto& cap : capabilities) {
        for (const auto& ref : cap.permissions) {
            std::vector<std::pair<std::string, const AccessPermission*>> perms;
            // Expansion errors propagate, so one bad reference fails the whole table instead of
            // dropping one capability.
            expand(manifests, ref.manifest, ref.identifier, perms, 0);
            for (const auto& [manifest, perm] : perms) {
                for (const auto& cmd : perm->allowed_commands)
                    append_entries(table.allowed[command_key(manifest, cmd)], cap);
                for (const auto& cmd : perm->denied_commands)
                    append_entries(table.denied[command_key(manifest, cmd)], cap);
            }
        }
    }
    return table;
}

AccessResult check_command_access(const CommandAccessTable& table, std::string_view key,
                                  std::string_view window_label, std::string_view webview_label,
                                  std::string_view page_url, const OriginContext& origins) {
    const AccessIndex index(table);
    return PageDecision(index, window_label, webview_label, page_url, origins).answer(index, key);
}

}  // namespace morvex::host
