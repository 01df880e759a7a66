// The access authority of the compiled-in context: permission manifests and capability table.
#pragma once

#include <vector>

#include "host/access/authority.hpp"

namespace morvex::context {

// The fifteen permission manifests by key.
host::ManifestMap build_permission_manifests();

// The two capabilities, error-page and workspace-ui.
std::vector<host::AccessCapability> build_capabilities();

// The manifests and the table resolved from the capabilities. Throws when a pattern does not
// compile.
host::AuthorityData resolve_access_data();

// The authority of the program: it resolves its table only when the instance that will use it
// asks for it (a later start, which only hands over, never does).
host::AccessAuthority build_access_authority();

}  // namespace morvex::context
