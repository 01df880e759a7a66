// The run-time access authority: decides, for every page call, whether the command may run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/access/acl.hpp"

namespace morvex::host {

class AccessAuthority {
  public:
    // An authority without a table: refuses every call.
    AccessAuthority();
    explicit AccessAuthority(std::shared_ptr<const AuthorityData> data);
    AccessAuthority(ManifestMap manifests, CommandAccessTable table);

    // Takes the authority's lock and tests the call with check_command_access.
    AccessResult check(std::string_view key, std::string_view window_label,
                       std::string_view webview_label, std::string_view page_url,
                       const OriginContext& origins) const;

    const AuthorityData* data() const { return data_.get(); }

  private:
    std::shared_ptr<const AuthorityData> data_;
};

}  // namespace morvex::host
