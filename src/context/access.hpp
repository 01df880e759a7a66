// The access authority of the compiled-in context: permission manifests and capability table.
#pragma once

#include "host/access/authority.hpp"

namespace morvex::context {

host::AccessAuthority build_access_authority();

}  // namespace morvex::context
