#include "host/access/acl.hpp"

#include <stdexcept>

#include "support/url.hpp"

namespace morvex::host {

support::UrlPattern compile_remote_url_pattern(std::string_view text) {
    support::UrlPatternInit init = support::parse_constructor_string(text);
    if (!init.protocol) throw support::UrlPatternError("a remote address pattern needs a scheme");
    if (!init.search || init.search->empty()) init.search = "*";
    if (!init.hash || init.hash->empty()) init.hash = "*";
    if (!init.pathname || init.pathname->empty() || *init.pathname == "/") init.pathname = "*";
    return support::UrlPattern::create(init);
}

ExecutionOrigin ExecutionOrigin::remote(std::string pattern_text) {
    ExecutionOrigin o;
    o.kind_ = Kind::Remote;
    o.pattern_ =
        std::make_shared<const support::UrlPattern>(compile_remote_url_pattern(pattern_text));
    o.text_ = std::move(pattern_text);
    return o;
}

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
    if (id == "default" && m->second.default_set) return &*m->second.default_set;
    auto s = m->second.permission_sets.find(id);
    return s == m->second.permission_sets.end() ? nullptr : &s->second;
}

// Expands a reference into the permissions it stands for, in order.
void expand(const ManifestMap& manifests, const std::string& manifest, const std::string& id,
            std::vector<std::pair<std::string, const AccessPermission*>>& out, int depth) {
    if (depth > 16) throw std::runtime_error("permission sets nest too deeply at " + manifest);
    if (const AccessPermission* p = find_permission(manifests, manifest, id)) {
        out.emplace_back(manifest, p);
        return;
    }
    const DefaultPermissionSet* set = find_set(manifests, manifest, id);
    if (!set) throw std::runtime_error("unknown permission " + manifest + ":" + id);
    for (const std::string& ref : set->permissions) {
        auto colon = ref.rfind(':');
        if (colon == std::string::npos)
            expand(manifests, manifest, ref, out, depth + 1);
        else
            expand(manifests, ref.substr(0, colon), ref.substr(colon + 1), out, depth + 1);
    }
}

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

bool is_http(const support::Url& u) {
    return u.scheme == "http" || u.scheme == "https";
}

bool page_is_local(const std::optional<support::Url>& url, const OriginContext& origins) {
    if (!url || !url->host) return false;
    const std::string& host = *url->host;
    if (is_http(*url) && host == origins.content_host) return true;
    if (url->scheme == origins.content_scheme && host == origins.content_host && !url->port)
        return true;
    if (is_http(*url))
        for (const auto& scheme : origins.custom_schemes)
            if (host == scheme + ".localhost") return true;
    return false;
}

bool entry_matches(const AllowedCommandEntry& e, bool local, const std::optional<support::Url>& url,
                   std::string_view window, std::string_view webview) {
    if (e.origin.kind() == ExecutionOrigin::Kind::Local) {
        if (!local) return false;
    } else {
        if (local || !url || !e.origin.pattern()->test(*url)) return false;
    }
    for (const auto& g : e.webviews)
        if (g.matches(webview)) return true;
    for (const auto& g : e.windows)
        if (g.matches(window)) return true;
    return false;
}

}  // namespace

CommandAccessTable resolve_capabilities(const std::vector<AccessCapability>& capabilities,
                                        const ManifestMap& manifests) {
    CommandAccessTable table;
    for (const auto& cap : capabilities) {
        for (const auto& ref : cap.permissions) {
            std::vector<std::pair<std::string, const AccessPermission*>> perms;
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
    AccessResult refused;
    refused.error = "Command " + std::string(key) + " not allowed by ACL";

    std::optional<support::Url> url = support::parse_url(page_url);
    bool local = page_is_local(url, origins);
    bool plugin = key.substr(0, 7) == "plugin:";
    if (!plugin && local && !table.app_commands_checked) return AccessResult{true, {}, {}};

    const std::string k(key);
    if (auto d = table.denied.find(k); d != table.denied.end())
        for (const auto& e : d->second)
            if (entry_matches(e, local, url, window_label, webview_label)) return refused;

    auto a = table.allowed.find(k);
    if (a == table.allowed.end()) return refused;
    AccessResult result{true, {}, {}};
    bool any = false;
    for (const auto& e : a->second) {
        if (!entry_matches(e, local, url, window_label, webview_label)) continue;
        any = true;
        if (e.scope_id)
            if (auto s = table.command_scopes.find(*e.scope_id); s != table.command_scopes.end())
                result.scopes.push_back(s->second);
    }
    if (!any) return refused;
    // The global scope of the command's set, under its manifest key.
    if (plugin) {
        auto bar = key.find('|');
        std::string set(key.substr(7, bar == std::string_view::npos ? 0 : bar - 7));
        for (const std::string& m : {set, "core:" + set})
            if (auto g = table.global_scopes.find(m); g != table.global_scopes.end())
                result.scopes.push_back(g->second);
    } else if (auto g = table.global_scopes.find("__app-acl__"); g != table.global_scopes.end()) {
        result.scopes.push_back(g->second);
    }
    return result;
}

}  // namespace morvex::host
