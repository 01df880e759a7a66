#include "host/access/authority.hpp"

namespace morvex::host {

struct AuthorityData {};

AccessAuthority::AccessAuthority() = default;
AccessAuthority::AccessAuthority(std::shared_ptr<const AuthorityData> data)
    : data_(std::move(data)) {}

AccessResult AccessAuthority::check(std::string_view key, std::string_view, std::string_view,
                                    std::string_view, const OriginContext&) const {
    AccessResult r;
    r.error = "Command " + std::string(key) + " not allowed by ACL";
    return r;
}

}  // namespace morvex::host
