// Start-up feedback on the splash page.
#pragma once

#include <string_view>

#include "host/app.hpp"

namespace morvex::shell {

// Shows `status` in the splash page's status line; a page without the splash object ignores it.
void set_splash_status(const host::Window& window, std::string_view status);

}  // namespace morvex::shell
