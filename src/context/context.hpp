// The compiled-in application context.
#pragma once

#include "host/context.hpp"

namespace morvex::context {

// The embedded assets: asset path -> Brotli-compressed bytes in the program image.
class EmbeddedAssetTable;

host::ShellConfig build_shell_config();

}  // namespace morvex::context
