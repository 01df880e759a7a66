// Access-control records: permission manifests, capabilities, the resolved command access table
// and the test of one page call against it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/glob.hpp"
#include "support/urlpattern.hpp"

namespace morvex::host {

// What the check needs to know about the application's own addresses.
struct OriginContext {
    std::string content_scheme;  // scheme of the application content, e.g. "morvex-app"
    std::string content_host;    // its host, never localhost or 127.0.0.1
    std::vector<std::string> custom_schemes;  // URL schemes the application registered
    bool operator==(const OriginContext&) const = default;
};

// A granted scope: allow and deny value lists.
struct ResolvedScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct AccessResult {
    bool allowed = false;
    std::string error;                  // the refusal text when not allowed
    std::vector<ResolvedScope> scopes;  // scopes of the matching entries (command and global)
};

// The allow and deny value lists a permission may carry.
struct PermissionScope {
    std::optional<std::vector<nlohmann::json>> allow;
    std::optional<std::vector<nlohmann::json>> deny;
    bool operator==(const PermissionScope&) const = default;
};

struct AccessPermission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    PermissionScope scope;
    std::optional<std::vector<std::uint8_t>> platforms;
    std::optional<std::uint64_t> version;
    bool operator==(const AccessPermission&) const = default;
};

// A named set of permission references: an identifier of the same manifest, or
// "<manifest key>:<set identifier>" for another manifest's set.
struct DefaultPermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
    bool operator==(const DefaultPermissionSet&) const = default;
};

struct PermissionManifest {
    std::optional<DefaultPermissionSet> default_set;
    std::map<std::string, AccessPermission> permissions;
    std::map<std::string, DefaultPermissionSet> permission_sets;
    std::optional<nlohmann::json> global_scope_schema;
    bool operator==(const PermissionManifest&) const = default;
};

using ManifestMap = std::map<std::string, PermissionManifest>;

// A permission or set granted by a capability: manifest key and identifier ("default" for the
// manifest's default set).
struct PermissionRef {
    std::string manifest;
    std::string identifier;
};

struct AccessCapability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = false;
    std::vector<std::string> remote_urls;
    std::vector<PermissionRef> permissions;
};

// Compiles a capability's remote address: a constructor string whose missing or empty search and
// hash, and whose missing, empty or "/" pathname, match anything. Throws UrlPatternError.
support::UrlPattern compile_remote_url_pattern(std::string_view text);

class ExecutionOrigin {
  public:
    enum class Kind { Local, Remote };

    static ExecutionOrigin local() { return ExecutionOrigin(); }
    static ExecutionOrigin remote(std::string pattern_text);

    Kind kind() const { return kind_; }
    const std::string& pattern_text() const { return text_; }
    const support::UrlPattern* pattern() const { return pattern_.get(); }
    bool operator==(const ExecutionOrigin& o) const { return kind_ == o.kind_ && text_ == o.text_; }

  private:
    ExecutionOrigin() = default;
    Kind kind_ = Kind::Local;
    std::string text_;
    std::shared_ptr<const support::UrlPattern> pattern_;
};

struct AllowedCommandEntry {
    ExecutionOrigin origin = ExecutionOrigin::local();
    std::vector<support::Glob> windows;
    std::vector<support::Glob> webviews;
    std::optional<std::uint64_t> scope_id;
    bool operator==(const AllowedCommandEntry&) const = default;
};

struct CommandAccessTable {
    std::map<std::string, std::vector<AllowedCommandEntry>> allowed;
    std::map<std::string, std::vector<AllowedCommandEntry>> denied;
    std::map<std::uint64_t, ResolvedScope> command_scopes;
    std::map<std::string, ResolvedScope> global_scopes;
    bool app_commands_checked = false;
};

// The key a page sends for `command` of the manifest `manifest_key`.
std::string command_key(std::string_view manifest_key, std::string_view command);

// Turns capabilities and the manifests they name into the table. Throws std::runtime_error for
// a reference to an unknown manifest, permission or set, and the matchers' errors for a pattern
// that does not compile.
CommandAccessTable resolve_capabilities(const std::vector<AccessCapability>& capabilities,
                                        const ManifestMap& manifests);

// The test of one page call against the table. An authority makes the same test, deciding
// once per page what this one decides on every call.
AccessResult check_command_access(const CommandAccessTable& table, std::string_view key,
                                  std::string_view window_label, std::string_view webview_label,
                                  std::string_view page_url, const OriginContext& origins);

// What an authority holds.
struct AuthorityData {
    ManifestMap manifests;
    CommandAccessTable table;
};

}  // namespace morvex::host
