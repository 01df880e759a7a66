#include "host/access/authority.hpp"

namespace morvex::host {

AccessAuthority::AccessAuthority() = default;

AccessAuthority::AccessAuthority(std::shared_ptr<const AuthorityData> data)
    : data_(std::move(data)) {}

AccessAuthority::AccessAuthority(ManifestMap manifests, CommandAccessTable table) {
    auto data = std::make_shared<AuthorityData>();
    data->manifests = std::move(manifests);
    data->table = std::move(table);
    data_ = std::move(data);
}

AccessResult AccessAuthority::check(std::string_view key, std::string_view window_label,
                                    std::string_view webview_label, std::string_view page_url,
                                    const OriginContext& origins) const {
    if (!data_) {
        AccessResult r;
        r.error = "Command " + std::string(key) + " not allowed by ACL";
        return r;
    }
    std::lock_guard<std::mutex> guard(data_->lock);
    return check_command_access(data_->table, key, window_label, webview_label, page_url, origins);
}

}  // namespace morvex::host
