// The run-time access authority: decides, for every page call, whether the command may run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvex::host {

// What the check needs to know about the application's own addresses.
struct OriginContext {
    std::string content_scheme;  // scheme of the application content, e.g. "morvex-app"
    std::string content_host;    // its host, never localhost or 127.0.0.1
    std::vector<std::string> custom_schemes;  // URL schemes the application registered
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

struct AuthorityData;

class AccessAuthority {
  public:
    // An authority without a table: refuses every call.
    AccessAuthority();
    explicit AccessAuthority(std::shared_ptr<const AuthorityData> data);

    AccessResult check(std::string_view key, std::string_view window_label,
                       std::string_view webview_label, std::string_view page_url,
                       const OriginContext& origins) const;

    const AuthorityData* data() const { return data_.get(); }

  private:
    std::shared_ptr<const AuthorityData> data_;
};

}  // namespace morvex::host
