// The access authority of the compiled-in context: permission manifests and capability table.
#pragma once

#include <vector>

#include "host/access/authority.hpp"

namespace morvex::context {

// The fifteen permission manifests by key.
host::ManifestMap build_permission_manifests();

// The two capabilities, error-page and workspace-ui.
std::vector<host::AccessCapability> build_capabilities();

// Manifests and the table resolved from the capabilities, as one authority. Runs on the context
// thread; throws when a pattern does not compile.
host::AccessAuthority build_access_authority();

}  // namespace morvex::context
