// The run-time access authority: decides, for every page call, whether the command may run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/access/acl.hpp"

namespace morvex::host {

class AccessAuthority {
  public:
    // Makes the manifests and the table; may throw.
    using Resolver = std::function<AuthorityData()>;

    // An authority without a table: refuses every call.
    AccessAuthority();
    explicit AccessAuthority(std::shared_ptr<const AuthorityData> data);
    AccessAuthority(ManifestMap manifests, CommandAccessTable table);
    // An authority whose table is made only when it is needed: on the thread `prepare` starts,
    // or else by the first check. A resolver that fails leaves every call refused.
    explicit AccessAuthority(Resolver resolver);

    // Starts making the table on a thread of its own, alongside whatever the caller does next.
    void prepare() const;
    // Waits until the table is made (making it here when no thread does): why it could not be,
    // or nothing (also for an authority that has no table to make).
    std::optional<std::string> settle() const;
    // Whether the table was made and could not be; neither waits for the table nor makes it.
    bool failed() const;

    // Takes the authority's lock and tests the call as check_command_access does, from the
    // decision kept for the page's window and address (made anew when either changes). A
    // decision that cannot be made refuses the call and is not kept.
    AccessResult check(std::string_view key, std::string_view window_label,
                       std::string_view webview_label, std::string_view page_url,
                       const OriginContext& origins) const;

    // The manifests and the table, once made (waits for them); null when there are none.
    const AuthorityData* data() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace morvex::host
