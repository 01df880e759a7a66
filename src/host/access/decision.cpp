/*
 * Precomputes command access per page. AccessIndex flattens a table once: each command key gets a
 * slot that refers to the key's allowed and denied entries, shared remote patterns and globs, and
 * its set's global scopes. PageDecision tests each pattern and glob once for a page and fills an
 * allowed flag and a scope list per slot. answer must receive the index the decision was built
 * from, because slot numbers are positions in it.
 */
#include "host/access/decision.hpp"

#include "support/url.hpp"

namespace morvex::host {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool is_plugin_key(std::string_view key) {
    return key.substr(0, kPluginPrefix.size()) == kPluginPrefix;
}

bool is_http(const support::Url& u) {
    return u.scheme == "http" || u.scheme == "https";
}

std::string refusal(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace

// --- AccessIndex -------------------------------------------------------------------------------

AccessIndex::AccessIndex(const CommandAccessTable& table) : table_(table) {
    // A key found in both maps shares one slot: its first sighting fixes the slot number and
    // scopes, and the other map only fills in its list.
    auto add = [&](const std::string& key) -> Slot& {
        auto [it, fresh] = keys_.emplace(key, static_cast<std::int32_t>(slots_.size()));
        if (fresh) {
            Slot s;
            s.plugin = is_plugin_key(key);
            // The global scope of the command's set, under its manifest key.
            std::vector<std::string> scope_keys;
            if (s.plugin) {
                // Example: "plugin:window|close" gives set "window" and looks for global scopes
                // under "window" and "core:window". A plugin key without '|' looks under an empty
                // name and "core:".
                std::string_view rest = std::string_view(key).substr(kPluginPrefix.size());
                std::string set(rest.substr(0, rest.find('|')));
                if (rest.find('|') == std::string_view::npos) set.clear();
                scope_keys = {set, "core:" + set};
            } else {
                scope_keys = {"__app-acl__"};
            }
            for (const auto& m : scope_keys)
                if (auto g = table_.global_scopes.find(m); g != table_.global_scopes.end())
                    s.global_scopes.push_back(&g->second);
            slots_.push_back(std::move(s));
        }
        return slots_[static_cast<std::size_t>(it->second)];
    };
    for (const auto& [key, entries] : table_.allowed) {
        auto r = refs(entries);
        add(key).allowed = std::move(r);
    }
    for (const auto& [key, entries] : table_.denied) {
        auto r = refs(entries);
        add(key).denied = std::move(r);
    }
}

std::vector<AccessIndex::EntryRef> AccessIndex::refs(
    const std::vector<AllowedCommandEntry>& entries) {
    // Globs are deduplicated by text with a linear search, so entries repeating a window pattern
    // share one id, and that glob is matched once per page.
    auto glob_id = [&](const support::Glob& g) {
        for (std::size_t i = 0; i < globs_.size(); ++i)
            if (globs_[i]->text() == g.text()) return static_cast<std::uint32_t>(i);
        globs_.push_back(&g);
        return static_cast<std::uint32_t>(globs_.size() - 1);
    };
    std::vector<EntryRef> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        EntryRef r{-1, {}, {}, &e.scope_id};
        if (e.origin.kind() == ExecutionOrigin::Kind::Remote) {
            // Equal texts compile to equal patterns: each is tested once per page.
            std::size_t i = 0;
            while (i < pattern_texts_.size() && pattern_texts_[i] != e.origin.pattern_text()) ++i;
            if (i == pattern_texts_.size()) {
                pattern_texts_.push_back(e.origin.pattern_text());
                patterns_.push_back(e.origin.pattern());
            }
            r.origin = static_cast<std::int32_t>(i);
        }
        for (const auto& g : e.windows) r.windows.push_back(glob_id(g));
        for (const auto& g : e.webviews) r.webviews.push_back(glob_id(g));
        out.push_back(std::move(r));
    }
    return out;
}

std::int32_t AccessIndex::slot(std::string_view key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? -1 : it->second;
}

// --- PageDecision ------------------------------------------------------------------------------

PageOrigin classify_page(const std::optional<support::Url>& url, const OriginContext& origins) {
    // An address that does not parse, or that has no host, counts as remote. One that does not
    // parse has no pattern tested against it, so it matches nothing.
    if (!url || !url->host) return PageOrigin::Remote;
    const std::string& host = *url->host;
    // A local page needs the content scheme, the content host and no explicit port; the same host
    // with a port falls through to the checks below.
    if (url->scheme == origins.content_scheme && host == origins.content_host && !url->port)
        return PageOrigin::Local;
    // This host serves its content and its custom schemes' pages only under their own schemes.
    // The same names over http or https are plain requests to whatever listens there.
    if (is_http(*url)) {
        // Example: with content host "h" and custom scheme "foo", an http or https page at "h" or
        // "foo.localhost" is Foreign, and Foreign pages match no entry.
        if (host == origins.content_host) return PageOrigin::Foreign;
        for (const auto& scheme : origins.custom_schemes)
            if (host == scheme + ".localhost") return PageOrigin::Foreign;
    }
    return PageOrigin::Remote;
}

PageDecision::PageDecision(const AccessIndex& index, std::string_view window_label,
                           std::string_view webview_label, std::string_view page_url,
                           const OriginContext& origins)
    : window_(window_label), webview_(webview_label), url_(page_url), origins_(origins) {
    const std::optional<support::Url> url = support::parse_url(page_url);
    origin_ = classify_page(url, origins);
    // For local pages, application commands skip the table unless the table marks them as checked.
    app_commands_free_ = origin_ == PageOrigin::Local && !index.table_.app_commands_checked;

    std::vector<std::uint8_t> pattern_match(index.patterns_.size(), 0);
    if (origin_ == PageOrigin::Remote && url)
        for (std::size_t i = 0; i < index.patterns_.size(); ++i)
            pattern_match[i] = index.patterns_[i]->test(*url) ? 1 : 0;
    std::vector<std::uint8_t> window_match(index.globs_.size()), webview_match(index.globs_.size());
    for (std::size_t i = 0; i < index.globs_.size(); ++i) {
        window_match[i] = index.globs_[i]->matches(window_label) ? 1 : 0;
        webview_match[i] = index.globs_[i]->matches(webview_label) ? 1 : 0;
    }
    // An entry matches when its origin fits the page and a web view glob or a window glob matches
    // the labels. Local entries fit only local pages, and remote entries fit only when their
    // pattern matched.
    auto matches = [&](const AccessIndex::EntryRef& e) {
        if (origin_ == PageOrigin::Foreign) return false;
        if (e.origin < 0) {
            if (origin_ != PageOrigin::Local) return false;
        } else if (!pattern_match[static_cast<std::size_t>(e.origin)]) {
            return false;
        }
        for (auto g : e.webviews)
            if (webview_match[g]) return true;
        for (auto g : e.windows)
            if (window_match[g]) return true;
        return false;
    };

    allowed_.assign(index.slots_.size(), 0);
    scopes_.resize(index.slots_.size());
    for (std::size_t s = 0; s < index.slots_.size(); ++s) {
        const auto& slot = index.slots_[s];
        // This also skips the deny lists: on such pages, every listed application command is
        // allowed.
        if (!slot.plugin && app_commands_free_) {
            allowed_[s] = 1;
            continue;
        }
        bool denied = false;
        // Any matching denial outweighs every allowance, and the slot then keeps no scopes.
        for (const auto& e : slot.denied)
            if (matches(e)) denied = true;
        if (denied) continue;
        bool any = false;
        for (const auto& e : slot.allowed) {
            if (!matches(e)) continue;
            any = true;
            // scope_id points to the entry's optional. A matched entry adds a scope only when it
            // carries an id present in command_scopes, and that scope is copied into the decision.
            if (*e.scope_id)
                if (auto sc = index.table_.command_scopes.find(**e.scope_id);
                    sc != index.table_.command_scopes.end())
                    scopes_[s].push_back(sc->second);
        }
        if (!any) {
            scopes_[s].clear();
            continue;
        }
        allowed_[s] = 1;
        // Global scopes follow the command scopes of the matched entries.
        for (const ResolvedScope* g : slot.global_scopes) scopes_[s].push_back(*g);
    }
}

bool PageDecision::is_for(std::string_view window_label, std::string_view webview_label,
                          std::string_view page_url, const OriginContext& origins) const {
    // A decision is reused only when the labels, the address text and the origin context all equal
    // those it was made for.
    return url_ == page_url && window_ == window_label && webview_ == webview_label &&
           origins_ == origins;
}

AccessResult PageDecision::answer(const AccessIndex& index, std::string_view key) const {
    const std::int32_t s = index.slot(key);
    if (s < 0) {
        // A key with no slot is either an unlisted application command or an unlisted plugin
        // command. Only the first passes, and only on a local page whose application commands are
        // unchecked.
        if (!is_plugin_key(key) && app_commands_free_) return AccessResult{true, {}, {}};
        return AccessResult{false, refusal(key), {}};
    }
    const auto i = static_cast<std::size_t>(s);
    if (!allowed_[i]) return AccessResult{false, refusal(key), {}};
    return AccessResult{true, {}, scopes_[i]};
}

}  // namespace morvex::host
