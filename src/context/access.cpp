#include "context/access.hpp"

namespace morvex::context {

// Until the manifests and the capability table are compiled in, every call is refused.
host::AccessAuthority build_access_authority() {
    return host::AccessAuthority();
}

}  // namespace morvex::context
